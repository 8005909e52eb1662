// Registration, sign-in and sign-out.
#include "http/replies.h"
#include "http/text.h"
#include "pages/shop.h"
#include "pages/texts.h"
#include "store/passwords.h"
#include "store/tokens.h"

namespace pages {

namespace {

// The register or login page: its title and, after a refusal, the reason.
PageData formPage(std::string title, std::optional<std::string> error = std::nullopt) {
  PageData data;
  data.Title = std::move(title);
  data.Error = std::move(error);
  return data;
}

PageData registerPage(std::optional<std::string> error = std::nullopt) {
  return formPage("Registration", std::move(error));
}

PageData loginPage(std::optional<std::string> error = std::nullopt) {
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

// 405 naming the methods the route takes.
void methodNotAllowed(http::Response& w, std::string_view allow) {
  w.headers.set("Allow", allow);
  http::error(w, 405, "method not allowed");
}

}  // namespace

void Server::registerHandler(http::Response& w, http::Request& r) {
  if (r.method == "GET") {
    render(w, "register.html", registerPage());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w, "GET, POST");
    return;
  }
  auto [email, password] = readCredentials(r);
  if (email.empty() || password.empty()) {
    render(w, "register.html", registerPage("Fill all fields."));
    return;
  }
  if (email.size() > kMaxEmailBytes) {
    render(w, "register.html", registerPage("E-mail is too long: at most 254 bytes."));
    return;
  }
  if (password.size() > kMaxPasswordBytes) {
    render(w, "register.html", registerPage("Password is too long: at most 1024 bytes."));
    return;
  }
  auto hash = store::hashPassword(password);
  if (!hash) {
    http::error(w, 500, "hash error");
    return;
  }
  auto added = store_.addUser(email, std::move(*hash));
  if (!added) {
    w.status = 503;
    render(w, "register.html",
           registerPage("Your account could not be saved. Please try again in a moment."));
    return;
  }
  if (*added == store::Insert::Exists) {
    render(w, "register.html", registerPage("User already exists."));
    return;
  }
  http::redirect(w, r, "/login", 303);
}

void Server::loginHandler(http::Response& w, http::Request& r) {
  if (r.method == "GET") {
    render(w, "login.html", loginPage());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w, "GET, POST");
    return;
  }
  auto [email, password] = readCredentials(r);
  // Values no registration accepts match no account; they are not hashed.
  std::optional<std::string> stored;
  if (email.size() <= kMaxEmailBytes && password.size() <= kMaxPasswordBytes) {
    stored = store_.passwordHashOf(email);
  }
  if (!stored || !store::verifyPassword(password, *stored)) {
    render(w, "login.html", loginPage("Invalid credentials."));
    return;
  }
  auto token = store::newToken();
  if (!token) {
    http::error(w, 500, "token error");
    return;
  }
  if (auto started = store_.startSession(*token, email); !started) {
    w.status = 503;
    render(w, "login.html",
           loginPage("You could not be signed in just now. Please try again in a moment."));
    return;
  }
  w.headers.add("Set-Cookie", signInCookie(*token));
  http::redirect(w, r, "/cabinet", 303);
}

void Server::logoutHandler(http::Response& w, http::Request& r) {
  bool recorded = true;
  if (auto token = findSessionToken(r)) {
    recorded = store_.endSession(*token).has_value();
  }
  if (!recorded) {
    // The browser keeps its cookie, so that signing out again can still name the session.
    http::error(w, 503, texts::kSignOutNotSaved);
    return;
  }
  w.headers.add("Set-Cookie", kSignOutCookie);
  http::redirect(w, r, "/", 303);
}

}  // namespace pages
