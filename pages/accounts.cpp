// Registration, sign-in and sign-out.
#include <mutex>

#include "http/replies.h"
#include "http/text.h"
#include "server/passwords.h"
#include "server/state.h"

namespace server {

namespace {

// The register or login page: its title and, after a refusal, the reason.
pages::PageData formPage(std::string title, std::optional<std::string> error = std::nullopt) {
  pages::PageData data;
  data.Title = std::move(title);
  data.Error = std::move(error);
  return data;
}

pages::PageData registerPage(std::optional<std::string> error = std::nullopt) {
  return formPage("Registration", std::move(error));
}

pages::PageData loginPage(std::optional<std::string> error = std::nullopt) {
  return formPage("Authorization", std::move(error));
}

// The submitted e-mail and password, each trimmed.
struct Credentials {
  std::string email;
  std::string_view password;
};

Credentials readCredentials(http::Request& r) {
  return {std::string(http::trimmed(r.formValue("email"))), http::trimmed(r.formValue("password"))};
}

}  // namespace

void Server::registerHandler(http::Response& w, http::Request& r) {
  if (r.method == "GET") {
    (void)render(w, "register.html", registerPage());
    return;
  }
  if (r.method != "POST") {
    http::error(w, 405, "method not allowed");
    return;
  }
  auto [email, password] = readCredentials(r);
  if (email.empty() || password.empty()) {
    (void)render(w, "register.html", registerPage("Fill all fields."));
    return;
  }
  auto hash = hashPassword(password);
  if (!hash) {
    http::error(w, 500, "hash error");
    return;
  }
  bool created = false;
  {
    // One hold for the existence check and the insertion, so two registrations
    // of one e-mail cannot both succeed; the reply is written after it.
    std::unique_lock lock(mu);
    created = users.try_emplace(email, User{email, std::move(*hash)}).second;
  }
  if (!created) {
    (void)render(w, "register.html", registerPage("User already exists."));
    return;
  }
  http::redirect(w, r, "/login", 303);
}

void Server::loginHandler(http::Response& w, http::Request& r) {
  if (r.method == "GET") {
    (void)render(w, "login.html", loginPage());
    return;
  }
  if (r.method != "POST") {
    http::error(w, 405, "method not allowed");
    return;
  }
  auto [email, password] = readCredentials(r);
  std::optional<std::string> stored;
  {
    std::shared_lock lock(mu);
    if (auto it = users.find(email); it != users.end()) {
      stored = it->second.PasswordHash;
    }
  }
  if (!stored || !verifyPassword(password, *stored)) {
    (void)render(w, "login.html", loginPage("Invalid credentials."));
    return;
  }
  auto token = newToken();
  if (!token) {
    http::error(w, 500, "token error");
    return;
  }
  {
    std::unique_lock lock(mu);
    sessions[*token] = email;
  }
  w.headers.add("Set-Cookie", signInCookie(*token));
  http::redirect(w, r, "/cabinet", 303);
}

void Server::logoutHandler(http::Response& w, http::Request& r) {
  if (auto token = findSessionToken(r)) {
    std::unique_lock lock(mu);
    sessions.erase(*token);
  }
  w.headers.add("Set-Cookie", kSignOutCookie);
  http::redirect(w, r, "/", 303);
}

}  // namespace server
