// QR encoding with libqrencode, and drawing of the packed modules as SVG.
#include "pages/qr.h"

#include <qrencode.h>

#include <memory>

namespace pages {

server::QrModules encodeQr(std::string_view text) {
  server::QrModules out;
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

std::string qrSvg(const server::QrModules& qr) {
  if (qr.size <= 0) {
    return {};
  }
  const int n = qr.size;
  const int quiet = 4;
  auto dark = [&](int x, int y) {
    std::size_t i = static_cast<std::size_t>(y) * n + x;
    return (static_cast<unsigned char>(qr.bits[i / 8]) & (0x80 >> (i % 8))) != 0;
  };
  const std::string side = std::to_string(n + 2 * quiet);
  std::string svg;
  svg.reserve(static_cast<std::size_t>(n) * n / 2 + 200);
  svg += "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 " + side + " " + side +
         "\" shape-rendering=\"crispEdges\" role=\"img\" aria-label=\"QR code\">"
         "<rect width=\"100%\" height=\"100%\" fill=\"#fff\"/><path fill=\"#000\" d=\"";
  for (int y = 0; y < n; ++y) {
    int x = 0;
    while (x < n) {
      if (!dark(x, y)) {
        ++x;
        continue;
      }
      int start = x;
      while (x < n && dark(x, y)) {
        ++x;
      }
      svg += 'M';
      svg += std::to_string(start + quiet);
      svg += ' ';
      svg += std::to_string(y + quiet);
      svg += 'h';
      svg += std::to_string(x - start);
      svg += "v1h-";
      svg += std::to_string(x - start);
      svg += 'z';
    }
  }
  svg += "\"/></svg>";
  return svg;
}

}  // namespace pages
