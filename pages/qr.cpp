// QR encoding (byte mode, level M, mask by the lowest penalty) into packed modules, and
// the code kept with each purchase.
#include "pages/qr.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <mutex>

#include "pages/qr_codewords.h"
#include "pages/qr_grid.h"
#include "pages/qr_penalty.h"

namespace pages {

namespace {

using qrcode::Grid;
using qrcode::Line;

// The smallest version whose data codewords hold `text` in byte mode; 0 when none does.
int versionFor(std::string_view text) {
  int version = 1;
  while (version <= qrcode::kMaxVersion &&
         4 + (version <= 9 ? 8 : 16) + 8 * text.size() >
             static_cast<std::size_t>(qrcode::dataCodewords(version)) * 8) {
    ++version;
  }
  return version > qrcode::kMaxVersion ? 0 : version;
}

// The data modules of a symbol as rows and columns: the only modules a mask flips.
struct DataArea {
  std::array<Line, kMaxModules> rows{};
  std::array<Line, kMaxModules> cols{};
};

DataArea dataAreaOf(const Grid& function) {
  const int n = function.size;
  const Line inside = qrcode::firstBits(n);
  DataArea area;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    for (std::size_t w = 0; w < inside.size(); ++w) {
      area.rows[i][w] = ~function.rows[i][w] & inside[w];
      area.cols[i][w] = ~function.cols[i][w] & inside[w];
    }
  }
  return area;
}

// `g` becomes `base` with mask `k` applied to the data area and that mask's format bits.
void applyMask(const Grid& base, const DataArea& data, int k, Grid& g) {
  const int n = base.size;
  const auto& lines = qrcode::maskLines();
  g.size = n;
  for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
    const auto& rowMask = lines.row[static_cast<std::size_t>(k)][i % 12];
    const auto& colMask = lines.col[static_cast<std::size_t>(k)][i % 12];
    for (std::size_t w = 0; w < Line{}.size(); ++w) {
      g.rows[i][w] = base.rows[i][w] ^ (rowMask[w] & data.rows[i][w]);
      g.cols[i][w] = base.cols[i][w] ^ (colMask[w] & data.cols[i][w]);
    }
  }
  qrcode::drawFormat(g, k);
}

// The mask with the lowest penalty (the first of equals), drawn into `out`.
void drawBestMask(const Grid& base, const Grid& function, Grid& out) {
  const DataArea data = dataAreaOf(function);
  int best = 0, bestPenalty = 0;
  for (int k = 0; k < 8; ++k) {
    applyMask(base, data, k, out);
    const int penalty = qrcode::penaltyOf(out);
    if (k == 0 || penalty < bestPenalty) {
      best = k;
      bestPenalty = penalty;
    }
  }
  applyMask(base, data, best, out);
}

// Rows hold module x at bit x; the packed form is row after row, first module in
// the most significant bit. Eight modules at a time, reversed into that order.
store::QrModules packed(const Grid& g) {
  static const std::array<std::uint8_t, 256> reversed = [] {
    std::array<std::uint8_t, 256> t{};
    for (int b = 0; b < 256; ++b) {
      for (int k = 0; k < 8; ++k) {
        t[static_cast<std::size_t>(b)] |= static_cast<std::uint8_t>(((b >> k) & 1) << (7 - k));
      }
    }
    return t;
  }();
  const int n = g.size;
  store::QrModules out;
  out.size = n;
  out.bits.assign((static_cast<std::size_t>(n) * n + 7) / 8 + 1, '\0');
  auto* bytes = reinterpret_cast<std::uint8_t*>(out.bits.data());
  for (int y = 0; y < n; ++y) {
    const Line& row = g.rows[static_cast<std::size_t>(y)];
    for (int x = 0; x < n; x += 8) {
      const auto eight =
          static_cast<unsigned>((row[static_cast<std::size_t>(x >> 6)] >> (x & 63)) & 0xff);
      const unsigned msbFirst = reversed[eight] & (0xff00u >> std::min(8, n - x));
      const std::size_t at = static_cast<std::size_t>(y) * n + x;
      bytes[at / 8] |= static_cast<std::uint8_t>(msbFirst >> (at % 8));
      bytes[at / 8 + 1] |= static_cast<std::uint8_t>(msbFirst << (8 - at % 8));
    }
  }
  out.bits.pop_back();  // the spare byte the last row's straddling write may touch
  return out;
}

}  // namespace

store::QrModules encodeQr(std::string_view text) {
  if (text.empty()) {
    return {};
  }
  const int version = versionFor(text);
  if (version == 0) {
    return {};
  }
  Grid base, function;
  base.size = function.size = version * 4 + 17;
  qrcode::drawFunctionPatterns(base, function, version);
  qrcode::placeCodewords(
      base, function, version,
      qrcode::withErrorCorrection(qrcode::dataCodewordsOf(text, version), version));
  Grid symbol;
  drawBestMask(base, function, symbol);
  return packed(symbol);
}

const store::QrModules& qrOf(const store::Purchase& p) {
  std::call_once(p.qrOnce, [&p] { p.qr = encodeQr(p.ConfigRaw); });
  return p.qr;
}

}  // namespace pages
