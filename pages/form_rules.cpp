// The rule for new passwords: at least 8 characters, at most 1024 bytes.
#include "pages/form_rules.h"

#include "http/replies.h"
#include "pages/shop.h"

namespace pages {

namespace text {
constexpr std::string_view kTooShort = "Password is too short: at least 8 characters.";
constexpr std::string_view kTooLong = "Password is too long: at most 1024 bytes.";
static_assert(texts::quotesNumber(kTooShort, kMinPasswordChars));
static_assert(texts::quotesNumber(kTooLong, kMaxPasswordBytes));
}  // namespace text

std::size_t characterCount(std::string_view text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    n += (c & 0xC0) != 0x80 ? 1 : 0;  // continuation bytes belong to the character before
  }
  return n;
}

std::optional<std::string> newPasswordProblem(std::string_view password) {
  if (password.size() > kMaxPasswordBytes) {
    return std::string(text::kTooLong);
  }
  if (characterCount(password) < kMinPasswordChars) {
    return std::string(text::kTooShort);
  }
  return std::nullopt;
}

void methodNotAllowed(http::Response& w, std::string_view allow) {
  w.headers.set("Allow", allow);
  http::error(w, 405, "method not allowed");
}

}  // namespace pages
