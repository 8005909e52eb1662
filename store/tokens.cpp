// Session tokens from getrandom(2).
#include "store/tokens.h"

#include "common/hex.h"
#include "common/random.h"

namespace store {

// Writes bytes as hex text, two digits each, so 32 random bytes make a 64-digit token; when the
// random source fails, newToken returns the error and no token.
std::string hexBytes(const unsigned char* bytes, std::size_t n) {
  return common::toLowerHex({bytes, n});
}

std::expected<std::string, std::string> newToken() {
  unsigned char bytes[32];
  if (auto got = common::randomBytes(bytes); !got) {
    return std::unexpected("getrandom: " + got.error().message());
  }
  return hexToken(bytes);
}

}  // namespace store
