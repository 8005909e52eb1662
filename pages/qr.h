// QR codes of configurations: encoded once into packed modules, drawn as compact SVG.
#pragma once

#include <string>
#include <string_view>

#include "store/records.h"

namespace pages {

// Encodes `text` as a QR code (byte mode, error correction M); size 0 when it does not fit.
store::QrModules encodeQr(std::string_view text);

// The purchase's code, encoded on first use and kept with it.
const store::QrModules& qrOf(const store::Purchase& p);

// One <svg> with a single <path> of run-length rows; empty for a size-0 code.
std::string qrSvg(const store::QrModules& qr);

}  // namespace pages
