// Random bytes from the kernel's CSPRNG (getrandom(2)), with its failure reported.
#include "common/random.h"

#include <sys/random.h>

#include <cerrno>

namespace common {

std::expected<void, std::error_code> randomBytes(std::span<unsigned char> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(std::error_code(errno, std::generic_category()));
    }
    got += static_cast<std::size_t>(n);
  }
  return {};
}

}  // namespace common
