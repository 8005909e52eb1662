// The admin token check and the site that puts it in front of the admin routes.
#include "server/admin.h"

#include <sodium.h>

#include <optional>

#include "common/ascii.h"
#include "http/replies.h"
#include "http/text.h"

namespace server {

std::expected<void, std::string> checkAdminSettings(std::string_view addr, std::string_view token) {
  if (addr.empty()) {
    return {};
  }
  if (token.empty()) {
    return std::unexpected("ADMIN_ADDR is set but ADMIN_TOKEN is not; set a token of at least " +
                           std::to_string(kMinAdminTokenLength) + " characters");
  }
  if (token.size() < kMinAdminTokenLength) {
    return std::unexpected("ADMIN_TOKEN is shorter than " + std::to_string(kMinAdminTokenLength) +
                           " characters");
  }
  return {};
}

namespace {

std::array<unsigned char, 32> digestOf(std::string_view text) {
  static const bool ready = sodium_init() >= 0;
  (void)ready;
  std::array<unsigned char, 32> out{};
  crypto_generichash(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return out;
}

// The credentials after `scheme` and a space in an Authorization value, or nothing.
std::optional<std::string_view> credentials(std::string_view value, std::string_view scheme) {
  if (value.size() <= scheme.size() || value[scheme.size()] != ' ' ||
      !common::equalsIgnoreCase(value.substr(0, scheme.size()), scheme)) {
    return std::nullopt;
  }
  return http::trimmed(value.substr(scheme.size() + 1));
}

}  // namespace

AdminToken::AdminToken(std::string_view token) : digest_(digestOf(token)) {}

bool AdminToken::accepts(const http::Request& r) const {
  std::string_view value = http::trimmed(r.headers.get("Authorization"));
  std::string candidate;
  bool given = false;
  if (auto bearer = credentials(value, "Bearer")) {
    candidate.assign(*bearer);
    given = true;
  } else if (auto basic = credentials(value, "Basic")) {
    std::string decoded(basic->size(), '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(decoded.data()), decoded.size(),
                          basic->data(), basic->size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) == 0) {
      decoded.resize(length);
      if (std::size_t colon = decoded.find(':'); colon != std::string::npos) {
        candidate = decoded.substr(colon + 1);
        given = true;
      }
    }
  }
  // The digest is compared even when nothing usable came, so that the time taken does not
  // tell a malformed header from a wrong token.
  auto digest = digestOf(candidate);
  bool same = sodium_memcmp(digest.data(), digest_.data(), digest.size()) == 0;
  return given && !candidate.empty() && same;
}

bool isOpenAdminPath(std::string_view path) { return path == "/healthz" || path == "/readyz"; }

void unauthorized(http::Response& w) {
  http::error(w, 401, "the admin token is needed");
  w.headers.add("WWW-Authenticate", "Basic realm=\"storefront admin\", charset=\"UTF-8\"");
  w.headers.add("WWW-Authenticate", "Bearer realm=\"storefront admin\"");
  w.headers.set("Cache-Control", "no-store");
}

bool AdminSite::allowed(const http::Request& r) const {
  return isOpenAdminPath(r.rawPath) || token_.accepts(r);
}

std::size_t AdminSite::bodyLimit(const http::Request& head) const {
  // A request without the token is answered without reading what it sends.
  return allowed(head) ? routes_.bodyLimit(head) : 0;
}

http::Lane AdminSite::lane(http::Request& r) const {
  return allowed(r) ? routes_.lane(r) : http::Lane{};
}

void AdminSite::serve(http::Response& w, http::Request& r) const {
  if (!allowed(r)) {
    unauthorized(w);
    return;
  }
  routes_.serve(w, r);
}

}  // namespace server
