// QR encoding with libqrencode, and drawing of the packed modules as SVG.
#include "pages/qr.h"

#include <qrencode.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace pages {

store::QrModules encodeQr(std::string_view text) {
  store::QrModules out;
  if (text.empty()) {
    return out;
  }
  std::unique_ptr<QRcode, decltype(&QRcode_free)> code(
      QRcode_encodeData(static_cast<int>(text.size()),
                        reinterpret_cast<const unsigned char*>(text.data()), 0, QR_ECLEVEL_M),
      &QRcode_free);
  if (!code) {
    return out;
  }
  const int n = code->width;
  out.size = n;
  out.bits.assign((static_cast<std::size_t>(n) * n + 7) / 8, '\0');
  for (int i = 0; i < n * n; ++i) {
    if (code->data[i] & 1) {
      out.bits[static_cast<std::size_t>(i) / 8] |= static_cast<char>(0x80 >> (i % 8));
    }
  }
  return out;
}

namespace {

// Writes the decimal digits of a number below 10,000 at `out`; returns the end.
inline char* putNumber(char* out, int n) {
  if (n >= 1000) {
    *out++ = static_cast<char>('0' + n / 1000);
  }
  if (n >= 100) {
    *out++ = static_cast<char>('0' + n / 100 % 10);
  }
  if (n >= 10) {
    *out++ = static_cast<char>('0' + n / 10 % 10);
  }
  *out++ = static_cast<char>('0' + n % 10);
  return out;
}

// The digits of every number a code of up to 1,000 modules can need, four bytes each.
struct Digits {
  char text[4];
  std::uint8_t length;
};
constexpr int kMaxNumber = 1024;
const std::array<Digits, kMaxNumber>& digitTable() {
  static const std::array<Digits, kMaxNumber> table = [] {
    std::array<Digits, kMaxNumber> t{};
    for (int n = 0; n < kMaxNumber; ++n) {
      char* end = putNumber(t[n].text, n);
      t[n].length = static_cast<std::uint8_t>(end - t[n].text);
    }
    return t;
  }();
  return table;
}

// Writes the digits of `n` (below kMaxNumber) with one 4-byte store; `out` must have
// 4 bytes of room.
inline char* putDigits(char* out, const Digits& d) {
  std::memcpy(out, d.text, 4);
  return out + d.length;
}

// The 64 modules from bit `i` on, the first in the most significant bit, with the
// modules at and after bit `end` cleared. `bits` has 9 readable bytes from i / 8 on.
inline std::uint64_t window(const unsigned char* bits, std::size_t i, std::size_t end) {
  const unsigned char* p = bits + i / 8;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  if constexpr (std::endian::native == std::endian::little) {
    w = __builtin_bswap64(w);
  }
  const unsigned shift = i % 8;
  if (shift != 0) {
    w = (w << shift) | (p[8] >> (8 - shift));
  }
  const std::size_t left = end - i;
  if (left == 0) {
    return 0;
  }
  if (left < 64) {
    w &= ~std::uint64_t{0} << (64 - left);
  }
  return w;
}

}  // namespace

const store::QrModules& qrOf(const store::Purchase& p) {
  std::call_once(p.qrOnce, [&p] { p.qr = encodeQr(p.ConfigRaw); });
  return p.qr;
}

std::string qrSvg(const store::QrModules& qr) {
  if (qr.size <= 0 || qr.size > kMaxNumber - 8) {
    return {};
  }
  const int n = qr.size;
  const int quiet = 4;
  // The modules with zero bytes after them, so that a window never reads past the end.
  std::vector<unsigned char> padded(qr.bits.size() + 16, 0);
  std::memcpy(padded.data(), qr.bits.data(), std::min(qr.bits.size(), padded.size()));
  const unsigned char* bits = padded.data();
  constexpr std::string_view kHead = "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 ";
  constexpr std::string_view kMiddle =
      "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
      "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  constexpr std::string_view kTail = "\"/></svg>";
  std::string svg;
  svg.reserve(kHead.size() + kMiddle.size() + kTail.size() + static_cast<std::size_t>(n) * n * 4);
  svg.append(kHead);
  char number[32];
  char* numberEnd = putNumber(number, n + 2 * quiet);
  *numberEnd++ = ' ';
  numberEnd = putNumber(numberEnd, n + 2 * quiet);
  svg.append(number, numberEnd);
  svg.append(kMiddle);
  // A row has at most one run per two modules, each "Mx yhwv1h-wz" of at most 21 bytes,
  // plus room for the last 4-byte store.
  std::vector<char> line(static_cast<std::size_t>((n + 1) / 2) * 21 + 8);
  const auto& digits = digitTable();
  for (int y = 0; y < n; ++y) {
    const std::size_t rowStart = static_cast<std::size_t>(y) * n;
    const std::size_t rowEnd = rowStart + n;
    const Digits& row = digits[static_cast<std::size_t>(y + quiet)];
    char* out = line.data();
    std::size_t i = rowStart;
    // Runs are found 64 modules at a time: light ones skipped, dark ones measured.
    while (i < rowEnd) {
      std::uint64_t w = window(bits, i, rowEnd);
      if (w == 0) {
        i += std::min<std::size_t>(64, rowEnd - i);
        continue;
      }
      i += static_cast<std::size_t>(std::countl_zero(w));
      const std::size_t start = i;
      while (true) {
        const int ones = std::countl_one(window(bits, i, rowEnd));
        i += static_cast<std::size_t>(ones);
        if (ones < 64) {
          break;
        }
      }
      const Digits& x = digits[start - rowStart + quiet];
      const Digits& length = digits[i - start];
      *out++ = 'M';
      out = putDigits(out, x);
      *out++ = ' ';
      out = putDigits(out, row);
      *out++ = 'h';
      out = putDigits(out, length);
      std::memcpy(out, "v1h-", 4);
      out += 4;
      out = putDigits(out, length);
      *out++ = 'z';
    }
    svg.append(line.data(), out);
  }
  svg.append(kTail);
  return svg;
}

}  // namespace pages
