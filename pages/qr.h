// QR codes of configurations: encoded once into packed modules, drawn as compact SVG.
#pragma once

#include <string>
#include <string_view>

#include "server/records.h"

namespace pages {

// Encodes `text` as a QR code (byte mode, error correction M); size 0 when it does not fit.
server::QrModules encodeQr(std::string_view text);

// One <svg> with a single <path> of run-length rows; empty for a size-0 code.
std::string qrSvg(const server::QrModules& qr);

}  // namespace pages
