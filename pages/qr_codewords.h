// The codewords of a QR symbol at level M: the data bit stream in byte mode and its
// Reed-Solomon error correction, interleaved over the version's blocks.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace pages::qrcode {

inline constexpr int kMaxVersion = 40;

// How many data codewords a symbol of `version` holds.
int dataCodewords(int version);

// Modules left for data and error correction once the function patterns are drawn.
int rawDataModules(int version);

// The data codewords: mode, length, the bytes, terminator and padding.
std::vector<std::uint8_t> dataCodewordsOf(std::string_view text, int version);

// The data split into blocks, each followed by its error correction, interleaved.
std::vector<std::uint8_t> withErrorCorrection(const std::vector<std::uint8_t>& data, int version);

}  // namespace pages::qrcode
