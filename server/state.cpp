// Sessions and the signed-in user: tokens, the session cookie, currentUser.
#include "server/state.h"

#include <sys/random.h>

#include <cerrno>
#include <cstring>

#include "http/cookies.h"

namespace server {

// Makes session tokens and resolves them to the signed-in user. newToken draws random bytes and
// hexToken spells them; signInCookie sends the token out, findSessionToken reads it from a later
// request, and currentUser looks it up in `sessions`. Lookups hold the lock shared and return
// copies, so their results stay valid after it is released.
std::string hexToken(const unsigned char (&bytes)[32]) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string token(64, '0');
  for (std::size_t i = 0; i < 32; ++i) {
    // High half first: the byte 0xa3 becomes "a3".
    token[2 * i] = kDigits[bytes[i] >> 4];
    token[2 * i + 1] = kDigits[bytes[i] & 15];
  }
  return token;
}

std::expected<std::string, std::string> newToken() {
  unsigned char bytes[32];
  std::size_t got = 0;
  while (got < sizeof bytes) {
    // getrandom may be interrupted or give fewer bytes than asked, so each pass fills only what is
    // left.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return std::unexpected(std::string("getrandom: ") + std::strerror(errno));
    }
    got += static_cast<std::size_t>(n);
  }
  return hexToken(bytes);
}

std::string signInCookie(std::string_view token) {
  // The name must stay equal to kSessionCookie, which findSessionToken looks for.
  std::string v = "session_token=";
  v.append(token);
  // 604800 seconds are seven days.
  v.append("; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  return v;
}

std::optional<std::string> findSessionToken(const http::Request& r) {
  return http::findCookie(r.headers, kSessionCookie);
}

Server::Server(pages::TemplateSet templates, std::unique_ptr<remote::APIClient> client)
    : tpls(std::move(templates)),
      apiClient(std::move(client)),
      purchaseTokens(pages::PurchaseTokens::randomSecret()) {}

std::pair<std::string, bool> Server::currentUser(const http::Request& r) {
  auto token = findSessionToken(r);
  if (!token) {
    return {std::string(), false};
  }
  std::shared_lock lock(mu);
  auto it = sessions.find(*token);
  if (it == sessions.end()) {
    return {std::string(), false};
  }
  return {it->second, true};
}

std::vector<PurchasePtr> Server::purchasesOf(const std::string& email) {
  std::shared_lock lock(mu);
  auto it = purchases.find(email);
  if (it == purchases.end()) {
    return {};
  }
  // Copies the pointers only; the purchases are shared and const.
  return it->second;
}

}  // namespace server
