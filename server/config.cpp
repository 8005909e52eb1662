// Reading and normalising the settings.
#include "server/config.h"

#include <charconv>
#include <cstdlib>

#include "http/text.h"

namespace server {

// Turns environment text into checked values. Each typed reader fetches its text through
// setting(), which trims it and treats a blank value as unset, then parses it and returns either
// the value or a message that names the variable. Numeric fallbacks are turned into text and
// parsed like input, so they must pass the same range checks. The normalizers work on text handed
// to them and read no environment.
std::string setting(const char* name, std::string_view fallback) {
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

// "//v1/buy" becomes "/v1/buy", and an empty path becomes "/".
std::string normalizeBuyPath(std::string_view path) {
  while (!path.empty() && path.front() == '/') {
    path.remove_prefix(1);
  }
  return "/" + std::string(path);
}

std::expected<int, std::string> limitSetting(const char* name, int fallback) {
  const std::string text = setting(name, std::to_string(fallback));
  int value = 0;
  // from_chars stops at the first character that is not part of the number, so "10x" is caught by
  // comparing `end`; a number too large for int comes back in `ec`.
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value < 0) {
    return std::unexpected(std::string(name) + ": not a whole number from 0 up: " + text);
  }
  return value;
}

std::expected<std::chrono::seconds, std::string> secondsSetting(const char* name,
                                                                std::chrono::seconds fallback) {
  const std::string text = setting(name, std::to_string(fallback.count()));
  std::string_view digits = text;
  // Only one "s" is dropped: "20s" parses as 20, while "20ss" leaves "20s" and is refused.
  if (digits.ends_with('s')) {
    digits.remove_suffix(1);
  }
  int value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || value < 0 ||
      value > 3600) {
    return std::unexpected(std::string(name) + ": whole seconds from 0 to 3600: " + text);
  }
  return std::chrono::seconds(value);
}

std::expected<bool, std::string> switchSetting(const char* name) {
  const std::string text = setting(name, "");
  if (text.empty() || text == "0" || text == "false" || text == "no") {
    return false;
  }
  if (text == "1" || text == "true" || text == "yes") {
    return true;
  }
  return std::unexpected(std::string(name) + ": 1 or 0: " + text);
}

std::expected<std::string, std::string> normalizePublicUrl(std::string_view url) {
  std::string out = normalizeBaseURL(url);
  std::string_view rest = out;
  if (rest.starts_with("https://")) {
    rest.remove_prefix(8);
  } else if (rest.starts_with("http://")) {
    rest.remove_prefix(7);
  } else {
    return std::unexpected("PUBLIC_URL: must begin with https:// or http://: " + out);
  }
  if (rest.empty() || rest.front() == '/' || rest.find_first_of("?#") != std::string_view::npos) {
    return std::unexpected("PUBLIC_URL: must name a host and no query: " + out);
  }
  return out;
}

}  // namespace server
