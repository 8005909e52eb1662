// Reply storage helpers.
#include "http/response.h"

#include <unistd.h>

namespace http {

std::size_t FileBody::size() const {
  std::size_t n = after.size();
  for (const auto& s : segments) {
    n += s.before.size() + s.length;
  }
  return n;
}

}  // namespace http
