// The QR module grid: function patterns, format bits, codeword placement and masks.
#include "pages/qr_grid.h"

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "pages/qr_codewords.h"

namespace pages::qrcode {

namespace {

// Centres of the alignment patterns along one axis.
std::vector<int> alignmentCentres(int version) {
  if (version == 1) {
    return {};
  }
  const int count = version / 7 + 2;
  const int step = (version * 8 + count * 3 + 5) / (count * 4 - 4) * 2;
  std::vector<int> out(static_cast<std::size_t>(count));
  out[0] = 6;
  for (int i = count - 1, pos = version * 4 + 10; i >= 1; --i, pos -= step) {
    out[static_cast<std::size_t>(i)] = pos;
  }
  return out;
}

// Whether mask `k` flips the module at column x, row y.
bool maskFlips(int k, int x, int y) {
  switch (k) {
    case 0:
      return (x + y) % 2 == 0;
    case 1:
      return y % 2 == 0;
    case 2:
      return x % 3 == 0;
    case 3:
      return (x + y) % 3 == 0;
    case 4:
      return (x / 3 + y / 2) % 2 == 0;
    case 5:
      return x * y % 2 + x * y % 3 == 0;
    case 6:
      return (x * y % 2 + x * y % 3) % 2 == 0;
    default:
      return ((x + y) % 2 + x * y % 3) % 2 == 0;
  }
}

// Calls put(x, y, dark) for the 15 format bits (level M and `mask`, BCH-protected,
// XOR-masked) at both their places, and for the dark module beside them.
template <class Put>
void forFormat(int n, int mask, Put put) {
  int rem = mask;  // level M's two bits are 00
  for (int i = 0; i < 10; ++i) {
    rem = (rem << 1) ^ ((rem >> 9) * 0x537);
  }
  const int bits = (mask << 10 | rem) ^ 0x5412;
  auto bit = [bits](int i) { return ((bits >> i) & 1) != 0; };
  for (int i = 0; i <= 5; ++i) {
    put(8, i, bit(i));
  }
  put(8, 7, bit(6));
  put(8, 8, bit(7));
  put(7, 8, bit(8));
  for (int i = 9; i < 15; ++i) {
    put(14 - i, 8, bit(i));
  }
  for (int i = 0; i < 8; ++i) {
    put(n - 1 - i, 8, bit(i));
  }
  for (int i = 8; i < 15; ++i) {
    put(8, n - 15 + i, bit(i));
  }
  put(8, n - 8, true);  // the dark module
}

// The data modules of a version in the order the codewords' bits fill them: the
// two-column zigzag from the bottom right, skipping function modules.
using Placement = std::vector<std::pair<std::uint8_t, std::uint8_t>>;

Placement placementOf(const Grid& function) {
  const int n = function.size;
  Placement order;
  order.reserve(static_cast<std::size_t>(n) * n);
  for (int right = n - 1; right >= 1; right -= 2) {
    if (right == 6) {
      right = 5;  // the vertical timing pattern
    }
    const bool upward = ((right + 1) & 2) == 0;
    for (int vert = 0; vert < n; ++vert) {
      const int y = upward ? n - 1 - vert : vert;
      for (int x = right; x >= right - 1; --x) {
        if (!function.get(x, y)) {
          order.emplace_back(static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y));
        }
      }
    }
  }
  return order;
}

}  // namespace

MaskLines::MaskLines() {
  for (int k = 0; k < 8; ++k) {
    for (int r = 0; r < 12; ++r) {
      for (int i = 0; i < 192; ++i) {
        setBit(row[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)], i,
               maskFlips(k, i, r));
        setBit(col[static_cast<std::size_t>(k)][static_cast<std::size_t>(r)], i,
               maskFlips(k, r, i));
      }
    }
  }
}

const MaskLines& maskLines() {
  static const MaskLines lines;
  return lines;
}

void drawFormat(Grid& g, int mask) {
  forFormat(g.size, mask, [&g](int x, int y, bool dark) { g.set(x, y, dark); });
}

void drawFunctionPatterns(Grid& g, Grid& function, int version) {
  const int n = g.size;
  auto put = [&](int x, int y, bool dark) {
    g.set(x, y, dark);
    function.set(x, y, true);
  };
  for (int i = 0; i < n; ++i) {
    put(6, i, i % 2 == 0);
    put(i, 6, i % 2 == 0);
  }
  for (auto [cx, cy] : {std::pair{3, 3}, std::pair{n - 4, 3}, std::pair{3, n - 4}}) {
    for (int dy = -4; dy <= 4; ++dy) {
      for (int dx = -4; dx <= 4; ++dx) {
        const int x = cx + dx, y = cy + dy;
        if (x >= 0 && x < n && y >= 0 && y < n) {
          const int d = std::max(std::abs(dx), std::abs(dy));
          put(x, y, d != 2 && d != 4);
        }
      }
    }
  }
  const auto centres = alignmentCentres(version);
  const std::size_t last = centres.empty() ? 0 : centres.size() - 1;
  for (std::size_t i = 0; i < centres.size(); ++i) {
    for (std::size_t j = 0; j < centres.size(); ++j) {
      if ((i == 0 && j == 0) || (i == 0 && j == last) || (i == last && j == 0)) {
        continue;  // the corners hold finder patterns
      }
      for (int dy = -2; dy <= 2; ++dy) {
        for (int dx = -2; dx <= 2; ++dx) {
          put(centres[i] + dx, centres[j] + dy, std::max(std::abs(dx), std::abs(dy)) != 1);
        }
      }
    }
  }
  forFormat(n, 0, put);  // reserves the area; each mask draws its own bits
  if (version >= 7) {
    int rem = version;
    for (int i = 0; i < 12; ++i) {
      rem = (rem << 1) ^ ((rem >> 11) * 0x1f25);
    }
    const long bits = static_cast<long>(version) << 12 | rem;
    for (int i = 0; i < 18; ++i) {
      const bool dark = ((bits >> i) & 1) != 0;
      const int a = n - 11 + i % 3, b = i / 3;
      put(a, b, dark);
      put(b, a, dark);
    }
  }
}

void placeCodewords(Grid& g, const Grid& function, int version,
                    const std::vector<std::uint8_t>& codewords) {
  static std::array<std::once_flag, kMaxVersion + 1> once;
  static std::array<Placement, kMaxVersion + 1> orders;
  const auto v = static_cast<std::size_t>(version);
  std::call_once(once[v], [&] { orders[v] = placementOf(function); });
  const Placement& order = orders[v];
  const std::size_t total = std::min(codewords.size() * 8, order.size());
  for (std::size_t i = 0; i < total; ++i) {
    if ((codewords[i >> 3] >> (7 - (i & 7))) & 1) {
      g.set(order[i].first, order[i].second, true);
    }
  }
}

}  // namespace pages::qrcode
