// Session tokens: 64 lower-case hex digits from the kernel's random source.
#pragma once

#include <cstddef>
#include <expected>
#include <string>

namespace store {

// A new session token from 32 random bytes, or the random source's failure.
std::expected<std::string, std::string> newToken();

// Bytes as lower-case hex digits, high four bits first.
std::string hexBytes(const unsigned char* bytes, std::size_t n);

// The token for 32 given bytes (exposed for tests).
inline std::string hexToken(const unsigned char (&bytes)[32]) { return hexBytes(bytes, 32); }

}  // namespace store
