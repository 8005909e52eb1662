// Reading and normalising the four settings.
#include "server/config.h"

#include <cstdlib>

#include "http/text.h"

namespace server {

std::string getenv(const char* name, std::string_view fallback) {
  const char* raw = std::getenv(name);
  std::string_view value = raw ? http::trimmed(raw) : std::string_view();
  return std::string(value.empty() ? fallback : value);
}

std::string normalizeBaseURL(std::string_view url) {
  while (!url.empty() && url.back() == '/') {
    url.remove_suffix(1);
  }
  return std::string(url);
}

std::string normalizeBuyPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return "/" + std::string(path);
}

}  // namespace server
