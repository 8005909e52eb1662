// Tokens that prove a console form was served by the console itself: a browser sends the
// admin credentials with any request, also one another site makes it send, but that site
// cannot read the page to learn a form's token.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace admin {

class FormTokens {
 public:
  // Tokens are a MAC keyed by a digest of `secret` (the admin token): stable across
  // restarts and instances that share it, and worthless without it.
  explicit FormTokens(std::string_view secret);

  // The token for the form `form` acting on `subject` (the customer it changes).
  std::string issue(std::string_view form, std::string_view subject) const;
  // True when `token` is that form's token for that subject; compared in constant time.
  bool check(std::string_view form, std::string_view subject, std::string_view token) const;

 private:
  std::array<unsigned char, 32> key_{};
};

}  // namespace admin
