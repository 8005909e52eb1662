// QR codes of configurations: encoded once into packed modules, drawn as a compact PNG.
#pragma once

#include <string>
#include <string_view>

#include "store/records.h"

namespace pages {

// Encodes `text` as a QR code (byte mode, error correction M, the mask with the lowest
// penalty score); size 0 when it does not fit.
store::QrModules encodeQr(std::string_view text);

// The purchase's code, encoded on first use and kept with it.
const store::QrModules& qrOf(const store::Purchase& p);

// The quiet zone around a drawn code, in modules, and the largest code drawn.
inline constexpr int kQuietZone = 4;
inline constexpr int kMaxModules = 177;

// The code as a PNG in base64 (for a data: URL): one pixel per module, black on white, with
// the quiet zone; empty for a size-0 or malformed code. About 1 KB for a configuration.
std::string qrPng(const store::QrModules& qr);

}  // namespace pages
