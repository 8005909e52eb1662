// Form tokens as HMAC-SHA-512-256 of the form's name and subject.
#include "admin/form_tokens.h"

#include <sodium.h>

#include "common/hex.h"

namespace admin {

namespace {

constexpr std::string_view kKeyContext = "storefront console form tokens";

}  // namespace

FormTokens::FormTokens(std::string_view secret) {
  static_assert(crypto_auth_KEYBYTES == 32);
  crypto_generichash(key_.data(), key_.size(),
                     reinterpret_cast<const unsigned char*>(secret.data()), secret.size(),
                     reinterpret_cast<const unsigned char*>(kKeyContext.data()),
                     kKeyContext.size());
}

std::string FormTokens::issue(std::string_view form, std::string_view subject) const {
  // The name's length first: ("ab", "c") and ("a", "bc") never share a token.
  std::string message = std::to_string(form.size()) + ":";
  message += form;
  message += subject;
  std::array<unsigned char, crypto_auth_BYTES> mac{};
  crypto_auth(mac.data(), reinterpret_cast<const unsigned char*>(message.data()), message.size(),
              key_.data());
  return common::toLowerHex(mac);
}

bool FormTokens::check(std::string_view form, std::string_view subject,
                       std::string_view token) const {
  const std::string want = issue(form, subject);
  if (token.size() != want.size()) {
    return false;  // the length of a token is no secret
  }
  return sodium_memcmp(want.data(), token.data(), want.size()) == 0;
}

}  // namespace admin
