// Rendering pages into replies, sessions and the signed-in user, and the home page.
#include "http/cookies.h"
#include "http/replies.h"
#include "pages/shop.h"

namespace pages {

std::string signInCookie(std::string_view token) {
  std::string v(kSessionCookie);
  v.push_back('=');
  v.append(token);
  v.append("; Path=/; Max-Age=");
  v.append(std::to_string(store::kSessionSeconds));
  v.append("; HttpOnly; SameSite=Lax");
  return v;
}

std::optional<std::string> findSessionToken(const http::Request& r) {
  return http::findCookie(r.headers, kSessionCookie);
}

namespace {

// The buy forms' MAC key: the Store's, so every instance and restart agrees on it.
PurchaseTokens::Secret secretFrom(const std::string& key) {
  PurchaseTokens::Secret secret{};
  for (std::size_t i = 0; i < secret.size() && i < key.size(); ++i) {
    secret[i] = static_cast<unsigned char>(key[i]);
  }
  return secret;
}

}  // namespace

Server::Server(store::Store& state, TemplateSet templates,
               std::unique_ptr<remote::APIClient> client, AccountSettings settings, Logger log)
    : tpls(std::move(templates)),
      apiClient(std::move(client)),
      store_(state),
      settings_(std::move(settings)),
      log_(log ? std::move(log) : Logger([](std::string_view) {})),
      signInFailures_(settings_.limits.signInFailures, std::chrono::minutes(15)),
      signInFailuresPerAddress_(settings_.limits.signInFailuresPerAddress,
                                std::chrono::minutes(15)),
      registrations_(settings_.limits.registrationsPerHour, std::chrono::hours(1)),
      purchases_(settings_.limits.purchasesPerHour, std::chrono::hours(1)),
      purchaseTokens_(secretFrom(state.tokenKey())),
      cabinetPages_(kKeptCabinetBytes),
      homePages_(kKeptHomeBytes),
      publicHome_(kKeptHomeBytes),
      busyPage_(renderBusyPage()) {}

std::string Server::clientAddress(const http::Request& r) const {
  return http::clientAddress(r.remoteAddr, r.headers, settings_.trustedProxies);
}

std::optional<std::string> Server::currentUser(const http::Request& r) {
  auto token = findSessionToken(r);
  if (!token) {
    return std::nullopt;  // the store is not touched
  }
  return store_.userOfToken(*token);
}

bool Server::render(http::Response& w, std::string_view page, const PageData& data) const {
  auto html = tpls.execute(page, data);
  if (!html) {
    // The engine's own text is neither logged nor shown.
    http::error(w, 500, "template error");
    return false;
  }
  w.body = std::move(*html);
  return true;
}

void Server::homeHandler(http::Response& w, http::Request& r) {
  auto email = currentUser(r);
  // The page shows nothing but who is signed in, so it is rendered once per visitor.
  RenderedPages& kept = email ? homePages_ : publicHome_;
  const std::string_view who = email ? std::string_view(*email) : std::string_view();
  if (auto page = kept.find(who, {}, {})) {
    w.body = std::move(*page);
  } else {
    PageData data;
    data.Title = "Vintrosel VPN";
    // Nobody signed in shows as an empty e-mail.
    data.Email = email.value_or(std::string());
    if (!render(w, "home.html", data)) {
      return;
    }
    kept.keep(std::string(who), {}, w.body, {});
  }
  if (email) {
    markPrivate(w);
  }
}

std::string Server::renderBusyPage() const {
  PageData data;
  data.Title = "The shop is busy";
  data.Error = std::string(kBusyText);
  return tpls.execute("busy.html", data).value_or(std::string());
}

void Server::busyHandler(http::Response& w, http::Request&) {
  // The same page for everyone, rendered once: a flood of refusals costs a copy each.
  if (busyPage_.empty()) {
    http::error(w, 503, kBusyText);
  } else {
    w.status = 503;
    w.body = busyPage_;
  }
  w.headers.set("Retry-After", kBusyRetryAfter);
  w.headers.set("Cache-Control", "no-store");
}

}  // namespace pages
