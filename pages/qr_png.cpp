// Drawing packed QR modules as a one-bit PNG (one stored deflate block), in base64.
#include <algorithm>
#include <array>
#include <cstdint>
#include <vector>

#include "pages/qr.h"

namespace pages {

namespace {

// CRC-32 as PNG chunks use it (ISO 3309, reflected, polynomial 0xedb88320), four bytes
// per step with four tables.
std::uint32_t crc32(const unsigned char* data, std::size_t n) {
  static const auto tables = [] {
    std::array<std::array<std::uint32_t, 256>, 4> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      }
      t[0][i] = c;
    }
    for (std::size_t k = 1; k < 4; ++k) {
      for (std::size_t i = 0; i < 256; ++i) {
        t[k][i] = (t[k - 1][i] >> 8) ^ t[0][t[k - 1][i] & 0xff];
      }
    }
    return t;
  }();
  std::uint32_t crc = ~std::uint32_t{0};
  std::size_t i = 0;
  for (; i + 4 <= n; i += 4) {
    crc ^= static_cast<std::uint32_t>(data[i]) | static_cast<std::uint32_t>(data[i + 1]) << 8 |
           static_cast<std::uint32_t>(data[i + 2]) << 16 |
           static_cast<std::uint32_t>(data[i + 3]) << 24;
    crc = tables[3][crc & 0xff] ^ tables[2][(crc >> 8) & 0xff] ^ tables[1][(crc >> 16) & 0xff] ^
          tables[0][crc >> 24];
  }
  for (; i < n; ++i) {
    crc = tables[0][(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

void putBig32(unsigned char* at, std::uint32_t v) {
  at[0] = static_cast<unsigned char>(v >> 24);
  at[1] = static_cast<unsigned char>(v >> 16);
  at[2] = static_cast<unsigned char>(v >> 8);
  at[3] = static_cast<unsigned char>(v);
}

std::string base64(const unsigned char* in, std::size_t n) {
  static constexpr char kDigits[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out((n + 2) / 3 * 4, '=');
  std::size_t o = 0, i = 0;
  for (; i + 3 <= n; i += 3) {
    const std::uint32_t v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out[o++] = kDigits[v >> 18];
    out[o++] = kDigits[(v >> 12) & 63];
    out[o++] = kDigits[(v >> 6) & 63];
    out[o++] = kDigits[v & 63];
  }
  if (i < n) {
    const bool two = i + 1 < n;
    const std::uint32_t v = in[i] << 16 | (two ? in[i + 1] << 8 : 0);
    out[o++] = kDigits[v >> 18];
    out[o++] = kDigits[(v >> 12) & 63];
    if (two) {
      out[o] = kDigits[(v >> 6) & 63];
    }
  }
  return out;
}

}  // namespace

std::string qrPng(const store::QrModules& qr) {
  if (qr.size <= 0 || qr.size > kMaxModules ||
      qr.bits.size() * 8 < static_cast<std::size_t>(qr.size) * qr.size) {
    return {};
  }
  const int n = qr.size;
  const std::size_t side = static_cast<std::size_t>(n + 2 * kQuietZone);
  const std::size_t stride = 1 + (side + 7) / 8;  // filter byte, then one bit per pixel
  const std::size_t rawSize = stride * side;      // at most 4,440 bytes: one stored block
  static_assert((1 + (kMaxModules + 2 * kQuietZone + 7) / 8) * (kMaxModules + 2 * kQuietZone) <=
                65535);

  // The whole file: signature; IHDR; IDAT holding a zlib stream of one stored
  // (uncompressed) deflate block, the modules being close to random; IEND.
  constexpr std::size_t kIhdr = 8, kIdat = kIhdr + 25;
  const std::size_t zSize = 2 + 5 + rawSize + 4;
  const std::size_t kIend = kIdat + 12 + zSize;
  std::vector<unsigned char> png(kIend + 12);
  std::copy_n("\x89PNG\r\n\x1a\n", 8, png.begin());

  putBig32(&png[kIhdr], 13);
  std::copy_n("IHDR", 4, &png[kIhdr + 4]);
  putBig32(&png[kIhdr + 8], static_cast<std::uint32_t>(side));
  putBig32(&png[kIhdr + 12], static_cast<std::uint32_t>(side));
  png[kIhdr + 16] = 1;  // bit depth 1, greyscale; deflate, adaptive filters, no interlace
  putBig32(&png[kIhdr + 21], crc32(&png[kIhdr + 4], 17));

  putBig32(&png[kIdat], static_cast<std::uint32_t>(zSize));
  std::copy_n("IDAT", 4, &png[kIdat + 4]);
  unsigned char* z = &png[kIdat + 8];
  z[0] = 0x78;
  z[1] = 0x01;
  z[2] = 1;  // the last block, stored
  z[3] = static_cast<unsigned char>(rawSize & 0xff);
  z[4] = static_cast<unsigned char>(rawSize >> 8);
  z[5] = static_cast<unsigned char>(~rawSize & 0xff);
  z[6] = static_cast<unsigned char>((~rawSize >> 8) & 0xff);
  unsigned char* raw = z + 7;

  // Pixels: 1 is white, 0 black; rows start with a filter byte (none) and the quiet zone.
  // Pixel byte j of a module row shows modules 8j - 4 .. 8j + 3, read eight at a time
  // from the packed bits (copied with a spare zero byte so a read may run one over).
  std::vector<unsigned char> bits(qr.bits.size() + 1, 0);
  std::copy(qr.bits.begin(), qr.bits.end(), bits.begin());
  auto eight = [&bits](std::size_t at) -> unsigned {
    const unsigned pair = static_cast<unsigned>(bits[at / 8]) << 8 | bits[at / 8 + 1];
    return (pair >> (8 - at % 8)) & 0xff;
  };
  std::fill(raw, raw + rawSize, 0xff);
  for (std::size_t y = 0; y < side; ++y) {
    unsigned char* row = raw + y * stride;
    row[0] = 0;
    const auto my = static_cast<long>(y) - kQuietZone;
    if (my < 0 || my >= n) {
      continue;
    }
    const std::size_t rowStart = static_cast<std::size_t>(my) * static_cast<std::size_t>(n);
    for (std::size_t j = 0; j + 1 < stride; ++j) {
      const long first =
          static_cast<long>(8 * j) - kQuietZone;  // module at this byte's first pixel
      if (first >= n) {
        break;
      }
      unsigned dark = first < 0 ? eight(rowStart) >> -first : eight(rowStart + first);
      const long past = first + 8 - n;  // pixels beyond the last module
      if (past > 0) {
        dark &= (0xffu << past) & 0xff;
      }
      row[1 + j] = static_cast<unsigned char>(~dark);
    }
  }
  // Adler-32 of the rows; short enough for the sums to be reduced once at the end.
  std::uint32_t a = 1, b = 0;
  for (std::size_t i = 0; i < rawSize; ++i) {
    a += raw[i];
    b += a;
  }
  putBig32(raw + rawSize, (b % 65521) << 16 | (a % 65521));
  putBig32(&png[kIdat + 8 + zSize], crc32(&png[kIdat + 4], 4 + zSize));

  std::copy_n("\0\0\0\0IEND\xae\x42\x60\x82", 12, &png[kIend]);
  return base64(png.data(), png.size());
}

}  // namespace pages
