// The one Server: users, sessions and purchases under one reader/writer lock,
// beside the template set and the configuration service client.
#pragma once

#include <expected>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "http/request.h"
#include "http/response.h"
#include "pages/purchase_tokens.h"
#include "pages/templates.h"
#include "remote/config_client.h"
#include "server/records.h"

namespace server {

// Name of the session cookie.
inline constexpr std::string_view kSessionCookie = "session_token";

// A new session token: 64 lower-case hex digits from 32 random bytes, or the
// random source's failure.
std::expected<std::string, std::string> newToken();

// The token as 64 hex digits (exposed for tests).
std::string hexToken(const unsigned char (&bytes)[32]);

// The Set-Cookie value that signs in with `token`.
std::string signInCookie(std::string_view token);

// The Set-Cookie value that signs out.
inline constexpr std::string_view kSignOutCookie = "session_token=; Path=/; Max-Age=0; HttpOnly";

// The session token the request presents, if any.
std::optional<std::string> findSessionToken(const http::Request& r);

class Server {
 public:
  Server(pages::TemplateSet templates, std::unique_ptr<remote::APIClient> client);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Guards users, sessions and purchases. Held only for one table operation and
  // the copy-out; never across I/O, hashing, the remote call or rendering.
  std::shared_mutex mu;
  std::unordered_map<std::string, User> users;
  std::unordered_map<std::string, std::string> sessions;  // token -> e-mail
  std::unordered_map<std::string, std::vector<PurchasePtr>> purchases;

  // Set before serving, only read afterwards (no lock).
  const pages::TemplateSet tpls;
  const std::unique_ptr<remote::APIClient> apiClient;

  // Single-use tokens of the buy forms, and the purchase each session has just made.
  pages::PurchaseTokens purchaseTokens;
  pages::JustBought justBought;

  // The signed-in user's e-mail and whether one was found.
  std::pair<std::string, bool> currentUser(const http::Request& r);

  // Fills `w` with the named page; on failure the 500 "template error" reply.
  std::expected<void, std::string> render(http::Response& w, std::string_view page,
                                          const pages::PageData& data) const;

  void homeHandler(http::Response& w, http::Request& r);
  void registerHandler(http::Response& w, http::Request& r);
  void loginHandler(http::Response& w, http::Request& r);
  void logoutHandler(http::Response& w, http::Request& r);
  void cabinetHandler(http::Response& w, http::Request& r);
  void buyHandler(http::Response& w, http::Request& r);

 private:
  std::vector<PurchasePtr> purchasesOf(const std::string& email);
};

}  // namespace server
