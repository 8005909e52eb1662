// Hexadecimal digits: the digit tables, reading one digit, and writing bytes.
#pragma once

#include <span>
#include <string>

namespace common {

inline constexpr char kLowerHexDigits[] = "0123456789abcdef";
inline constexpr char kUpperHexDigits[] = "0123456789ABCDEF";

// The value of a hexadecimal digit of either case, or -1 for any other byte.
constexpr int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// The one variant on purpose: the value of a lower-case hexadecimal digit, or -1 for any
// other byte (upper case included), for texts that must have exactly one spelling.
constexpr int lowerHexValue(char c) { return c >= 'A' && c <= 'F' ? -1 : hexValue(c); }

// `bytes` as lower-case hexadecimal, two digits a byte.
std::string toLowerHex(std::span<const unsigned char> bytes);

}  // namespace common
