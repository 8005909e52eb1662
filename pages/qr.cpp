// QR encoding with libqrencode, and drawing of the packed modules as a small PNG.
#include "pages/qr.h"

#include <qrencode.h>
#include <sodium.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <string_view>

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

// CRC-32 as PNG chunks use it (ISO 3309, reflected, polynomial 0xedb88320).
std::uint32_t crc32(const unsigned char* data, std::size_t n, std::uint32_t crc = 0) {
  static const std::array<std::uint32_t, 256> table = [] {
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
      std::uint32_t c = i;
      for (int k = 0; k < 8; ++k) {
        c = (c & 1) ? 0xedb88320u ^ (c >> 1) : c >> 1;
      }
      t[i] = c;
    }
    return t;
  }();
  crc = ~crc;
  for (std::size_t i = 0; i < n; ++i) {
    crc = table[(crc ^ data[i]) & 0xff] ^ (crc >> 8);
  }
  return ~crc;
}

void putBig32(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v >> 24);
  out += static_cast<char>(v >> 16);
  out += static_cast<char>(v >> 8);
  out += static_cast<char>(v);
}

// Appends one PNG chunk: length, type, data, CRC over type and data.
void putChunk(std::string& png, std::string_view type, std::string_view data) {
  putBig32(png, static_cast<std::uint32_t>(data.size()));
  const std::size_t from = png.size();
  png.append(type);
  png.append(data);
  putBig32(png,
           crc32(reinterpret_cast<const unsigned char*>(png.data() + from), png.size() - from));
}

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                    bytes.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

}  // namespace

const store::QrModules& qrOf(const store::Purchase& p) {
  std::call_once(p.qrOnce, [&p] { p.qr = encodeQr(p.ConfigRaw); });
  return p.qr;
}

std::string qrPng(const store::QrModules& qr) {
  if (qr.size <= 0 || qr.size > kMaxModules ||
      qr.bits.size() * 8 < static_cast<std::size_t>(qr.size) * qr.size) {
    return {};
  }
  const int n = qr.size;
  const int side = n + 2 * kQuietZone;
  const int stride = 1 + (side + 7) / 8;  // filter byte, then one bit per pixel
  // Pixels: 1 is white, 0 black; every row starts white for the quiet zone.
  std::string raw(static_cast<std::size_t>(stride) * side, '\xff');
  const auto* bits = reinterpret_cast<const unsigned char*>(qr.bits.data());
  for (int y = 0; y < side; ++y) {
    char* row = raw.data() + static_cast<std::size_t>(y) * stride;
    row[0] = 0;  // filter: none
    if (y < kQuietZone || y >= kQuietZone + n) {
      continue;
    }
    for (int x = 0; x < n; ++x) {
      const std::size_t i = static_cast<std::size_t>(y - kQuietZone) * n + x;
      if (bits[i / 8] & (0x80 >> (i % 8))) {
        const int px = x + kQuietZone;
        row[1 + px / 8] = static_cast<char>(row[1 + px / 8] & ~(0x80 >> (px % 8)));
      }
    }
  }

  // The zlib stream holds the rows in stored (uncompressed) deflate blocks: the modules
  // are close to random, so compressing them would save little.
  std::string z = "\x78\x01";
  for (std::size_t at = 0; at < raw.size();) {
    const std::size_t len = std::min<std::size_t>(65535, raw.size() - at);
    const bool last = at + len == raw.size();
    z += static_cast<char>(last ? 1 : 0);
    z += static_cast<char>(len & 0xff);
    z += static_cast<char>(len >> 8);
    z += static_cast<char>(~len & 0xff);
    z += static_cast<char>((~len >> 8) & 0xff);
    z.append(raw, at, len);
    at += len;
  }
  std::uint32_t a = 1, b = 0;  // Adler-32 of the uncompressed rows
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  putBig32(z, b << 16 | a);

  std::string header;
  putBig32(header, static_cast<std::uint32_t>(side));
  putBig32(header, static_cast<std::uint32_t>(side));
  header += '\x01';          // bit depth 1
  header += '\x00';          // greyscale
  header.append(3, '\x00');  // deflate, adaptive filtering, no interlace
  std::string png = "\x89PNG\r\n\x1a\n";
  putChunk(png, "IHDR", header);
  putChunk(png, "IDAT", z);
  putChunk(png, "IEND", {});
  return base64(png);
}

}  // namespace pages
