// The module grid of a QR symbol: packed lines of modules, the function patterns, the
// format bits, where the codewords' bits go, and the eight masks.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "pages/qr.h"

namespace pages::qrcode {

// One row or column of modules, bit i for module i; 192 bits hold the largest side (177).
using Line = std::array<std::uint64_t, 3>;

inline bool bitAt(const Line& l, int i) {
  return (l[static_cast<std::size_t>(i >> 6)] >> (i & 63)) & 1;
}

inline void setBit(Line& l, int i, bool v) {
  const std::uint64_t m = std::uint64_t{1} << (i & 63);
  auto& w = l[static_cast<std::size_t>(i >> 6)];
  w = v ? (w | m) : (w & ~m);
}

inline Line firstBits(int n) {  // bits 0 .. n-1
  Line l{};
  for (std::size_t w = 0; w < l.size(); ++w) {
    const int from = static_cast<int>(w) * 64;
    if (n >= from + 64) {
      l[w] = ~std::uint64_t{0};
    } else if (n > from) {
      l[w] = (std::uint64_t{1} << (n - from)) - 1;
    }
  }
  return l;
}

// The grid kept both as rows and as columns, so that both directions scan alike.
struct Grid {
  int size = 0;
  std::array<Line, kMaxModules> rows{};
  std::array<Line, kMaxModules> cols{};

  bool get(int x, int y) const { return bitAt(rows[static_cast<std::size_t>(y)], x); }
  void set(int x, int y, bool dark) {
    setBit(rows[static_cast<std::size_t>(y)], x, dark);
    setBit(cols[static_cast<std::size_t>(x)], y, dark);
  }
};

// Each mask repeats every 12 rows and every 12 columns: its bits along a row for
// y mod 12, and along a column for x mod 12.
struct MaskLines {
  std::array<std::array<Line, 12>, 8> row{};
  std::array<std::array<Line, 12>, 8> col{};
  MaskLines();
};

// The eight masks' lines, worked out once.
const MaskLines& maskLines();

// Draws the 15 format bits of level M and `mask` at both their places.
void drawFormat(Grid& g, int mask);

// Finder patterns, separators, timing, alignment, version information and the reserved
// format area; `function` marks every module they take.
void drawFunctionPatterns(Grid& g, Grid& function, int version);

// Puts the codewords' bits into the data modules; remainder modules stay light. The
// order is worked out once per version.
void placeCodewords(Grid& g, const Grid& function, int version,
                    const std::vector<std::uint8_t>& codewords);

}  // namespace pages::qrcode
