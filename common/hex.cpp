// Hexadecimal digits: the digit tables, reading one digit, and writing bytes.
#include "common/hex.h"

namespace common {

std::string toLowerHex(std::span<const unsigned char> bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kLowerHexDigits[b >> 4];
    out += kLowerHexDigits[b & 15];
  }
  return out;
}

}  // namespace common
