// The shop's Server: the page handlers, bound at start-up to the Store, the template set and the
// configuration service client they use.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "pages/purchase_tokens.h"
#include "pages/rendered_pages.h"
#include "pages/templates.h"
#include "remote/config_client.h"
#include "store/store.h"

namespace pages {

// Name of the session cookie.
inline constexpr std::string_view kSessionCookie = "session_token";

// The Set-Cookie value that signs in with `token`.
std::string signInCookie(std::string_view token);

// The Set-Cookie value that signs out.
inline constexpr std::string_view kSignOutCookie = "session_token=; Path=/; Max-Age=0; HttpOnly";

// The session token the request presents, if any.
std::optional<std::string> findSessionToken(const http::Request& r);

// Longest accepted values; longer ones are refused before any hashing, storing or remote call.
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxPlanBytes = 64;

// What a visitor reads when the shop has no room for a request now.
inline constexpr std::string_view kBusyText =
    "The shop is busy; please try again in a few seconds.";
// Seconds a client is asked to wait before trying again.
inline constexpr std::string_view kBusyRetryAfter = "5";

// Rendered cabinet pages kept at most, all users together (a cabinet of 100 purchases
// is about 320 KB).
inline constexpr std::size_t kKeptCabinetBytes = 16 << 20;
// Rendered home pages kept at most, for the signed-in and apart for nobody (about 1.4 KB
// a page).
inline constexpr std::size_t kKeptHomeBytes = 1 << 20;

class Server {
 public:
  Server(store::Store& state, TemplateSet templates, std::unique_ptr<remote::APIClient> client);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Set before serving, only read afterwards.
  const TemplateSet tpls;
  const std::unique_ptr<remote::APIClient> apiClient;

  // The signed-in user's e-mail, if the request presents a live session.
  std::optional<std::string> currentUser(const http::Request& r);

  // Fills `w` with the named page and gives true; on failure the 500 "template error"
  // reply and false.
  bool render(http::Response& w, std::string_view page, const PageData& data) const;

  void homeHandler(http::Response& w, http::Request& r);
  void registerHandler(http::Response& w, http::Request& r);
  void loginHandler(http::Response& w, http::Request& r);
  void logoutHandler(http::Response& w, http::Request& r);
  void cabinetHandler(http::Response& w, http::Request& r);
  void buyHandler(http::Response& w, http::Request& r);
  // The reply when the shop has no room for a request now: 503 with Retry-After.
  void busyHandler(http::Response& w, http::Request& r);

 private:
  // The cabinet's page data for a signed-in user: purchases and a fresh buy-form token.
  PageData cabinetPage(std::string email);
  // Marks a page for a signed-in visitor as one no cache may keep.
  static void markPrivate(http::Response& w);
  // Renders a page for a signed-in visitor, marked private.
  void renderPrivate(http::Response& w, std::string_view page, const PageData& data) const;
  // Renders the cabinet, or copies the one kept for the same purchases.
  void renderCabinet(http::Response& w, PageData& data);

  // Users, sessions and purchases; it takes its lock itself.
  store::Store& store_;
  // Single-use tokens of the buy forms, and the purchase each session has just made.
  PurchaseTokens purchaseTokens_;
  JustBought justBought_;
  // Cabinet pages as last rendered, by user.
  RenderedPages cabinetPages_;
  // Home pages as last rendered, by signed-in user; and the one for nobody signed in.
  RenderedPages homePages_;
  RenderedPages publicHome_;
  // The busy page as rendered at start; empty when no template makes it.
  std::string renderBusyPage() const;
  const std::string busyPage_;
};

}  // namespace pages
