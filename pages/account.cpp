// The account page: a new password, the open sessions and signing out everywhere else, and
// deleting the account.
#include <chrono>

#include "http/replies.h"
#include "http/text.h"
#include "pages/form_rules.h"
#include "pages/purchase_rows.h"
#include "pages/shop.h"
#include "remote/failure.h"
#include "store/emails.h"
#include "store/passwords.h"

namespace pages {

namespace text {
constexpr std::string_view kTitle = "Your account";
constexpr std::string_view kOneSession = "You are signed in on 1 device or browser.";
constexpr std::string_view kSessionsBefore = "You are signed in on ";
constexpr std::string_view kSessionsAfter = " devices or browsers.";
constexpr std::string_view kWrongPassword = "The password you entered is not your current one.";
constexpr std::string_view kFillAll = "Fill all fields.";
constexpr std::string_view kPasswordChanged =
    "Your password was changed. Every other session of your account was signed out.";
constexpr std::string_view kOthersSignedOut = "Every other session of your account was signed out.";
constexpr std::string_view kNotSaved =
    "This change could not be saved just now. Please try again in a moment.";
constexpr std::string_view kTooManyFailures =
    "Too many wrong passwords were entered from your address.";
constexpr std::string_view kDeletedTitle = "Account deleted";
constexpr std::string_view kDeleted =
    "Your account, its sessions and its configurations were deleted. Thank you for using "
    "Vintrosel VPN.";
constexpr std::string_view kHome = "Back to the home page";
}  // namespace text

// Reads the sessions from the store on each call, so handlers that change them call it after the
// change to show the new state. Without a session token in the request, an empty one is passed on.
PageData Server::accountPage(const std::string& email, const http::Request& r) {
  PageData data;
  data.Title = std::string(text::kTitle);
  data.Email = email;
  data.PasswordRule = std::string(kPasswordRuleText);
  const std::string token = findSessionToken(r).value_or(std::string());
  for (const auto& session : store_.sessionsOf(email, token)) {
    auto [shown, iso] =
        shownTimes(std::chrono::system_clock::time_point(std::chrono::seconds(session.createdAt)));
    data.Sessions.push_back(SessionLine{std::move(shown), std::move(iso), session.current});
  }
  // One session has its own sentence; any other count is put between the two halves, as in "You
  // are signed in on 3 devices or browsers."
  data.SessionCount = data.Sessions.size() == 1 ? std::string(text::kOneSession)
                                                : std::string(text::kSessionsBefore) +
                                                      std::to_string(data.Sessions.size()) +
                                                      std::string(text::kSessionsAfter);
  return data;
}

void Server::accountHandler(http::Response& w, http::Request& r) {
  if (r.method != "GET") {
    methodNotAllowed(w, "GET");
    return;
  }
  auto email = currentUser(r);
  if (!email) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  renderPrivate(w, "account.html", accountPage(*email, r));
}

// The common start of the account's form handlers. On nullopt the reply (405 or the redirect to
// sign-in) is already written, and the caller must return without touching it.
std::optional<std::string> Server::accountFormUser(http::Response& w, http::Request& r) {
  if (r.method != "POST") {
    methodNotAllowed(w, "POST");
    return std::nullopt;
  }
  auto email = currentUser(r);
  if (!email) {
    http::redirect(w, r, "/login", 303);
  }
  return email;
}

// True lets the caller go on. False means that the reply is complete: 429 while blocked, 500 when
// the check itself failed, or the account page with an error. The limits are asked first, so a
// blocked request costs no password hashing.
bool Server::checkAccountPassword(http::Response& w, http::Request& r, const std::string& email,
                                  std::string_view password) {
  // Guessing here is guessing at sign-in: the same limits count it.
  const std::string address = clientAddress(r);
  // Two counters apply: one for this account from this address, and one for the address across
  // accounts. The canonical e-mail is used so that its spellings share a counter, as in
  // loginHandler.
  const std::string pairKey = accountAtAddress(store::canonicalEmail(email), address);
  auto wait = signInFailures_.blocked(pairKey);
  if (auto perAddress = signInFailuresPerAddress_.blocked(address)) {
    // The longer wait wins: 30 s for the pair and 120 s for the address give 120 s. If just one of
    // them blocks, its wait is used.
    wait = std::max(wait.value_or(std::chrono::seconds(0)), *perAddress);
  }
  if (wait) {
    tooMany(w, *wait, text::kTooManyFailures);
    markPrivate(w);
    return false;
  }
  auto hash = store_.passwordHashOf(email);
  // An over-long password is not hashed. Like a missing hash, it falls through to the
  // wrong-password answer below and counts as a failure.
  if (password.size() <= kMaxPasswordBytes && hash) {
    auto checked = store::verifyPassword(password, *hash);
    if (!checked) {
      // Not a wrong password: neither counted as a failure nor answered as one.
      log_("password check: " + checked.error());
      http::error(w, 500, "password check error");
      return false;
    }
    if (*checked) {
      // The address's own count stays, so knowing one account's password does not wipe out
      // failures made against others.
      signInFailures_.clear(pairKey);
      return true;
    }
  }
  signInFailures_.count(pairKey);
  signInFailuresPerAddress_.count(address);
  PageData data = accountPage(email, r);
  data.Error = std::string(text::kWrongPassword);
  renderPrivate(w, "account.html", data);
  return false;
}

// The form's own rules are checked before the current password, so an empty field or an unfit new
// password neither adds to the failure counts nor costs a hash.
void Server::changePasswordHandler(http::Response& w, http::Request& r) {
  auto email = accountFormUser(w, r);
  if (!email) {
    return;
  }
  // Both are views into the request's form values. Trimming matches registration and sign-in,
  // which trim the password too; without it, a stray space would make a right password wrong.
  const std::string_view current = http::trimmed(r.formValue("current_password"));
  const std::string_view next = http::trimmed(r.formValue("new_password"));
  // Shows the form again with the reason. The status stays 200 for a mistake in the form; a failed
  // save passes 503.
  auto refuse = [&](std::string_view error, int status = 200) {
    PageData data = accountPage(*email, r);
    data.Error = std::string(error);
    w.status = status;
    renderPrivate(w, "account.html", data);
  };
  if (current.empty() || next.empty()) {
    refuse(text::kFillAll);
    return;
  }
  if (auto problem = newPasswordProblem(next)) {
    refuse(*problem);
    return;
  }
  if (!checkAccountPassword(w, r, *email, current)) {
    return;
  }
  auto hash = store::hashPassword(next);
  if (!hash) {
    http::error(w, 500, "hash error");
    return;
  }
  // Tells the store which session is the one making the change, as the others are signed out with
  // it.
  const std::string token = findSessionToken(r).value_or(std::string());
  if (!store_.changePassword(*email, std::move(*hash), token)) {
    refuse(text::kNotSaved, 503);
    return;
  }
  PageData data = accountPage(*email, r);
  data.Notice = std::string(text::kPasswordChanged);
  renderPrivate(w, "account.html", data);
}

void Server::signOutOthersHandler(http::Response& w, http::Request& r) {
  auto email = accountFormUser(w, r);
  if (!email) {
    return;
  }
  const std::string token = findSessionToken(r).value_or(std::string());
  PageData data;
  // The page is built after this call in both branches, so the sessions it lists are those left
  // once the attempt is over.
  if (!store_.endOtherSessions(*email, token)) {
    w.status = 503;
    data = accountPage(*email, r);
    data.Error = std::string(text::kNotSaved);
  } else {
    data = accountPage(*email, r);
    data.Notice = std::string(text::kOthersSignedOut);
  }
  renderPrivate(w, "account.html", data);
}

// Asks for the password again, through the same limits as a password change; being signed in is
// not enough.
void Server::deleteAccountHandler(http::Response& w, http::Request& r) {
  auto email = accountFormUser(w, r);
  if (!email) {
    return;
  }
  const std::string_view password = http::trimmed(r.formValue("password"));
  if (!checkAccountPassword(w, r, *email, password)) {
    return;
  }
  // On failure the cookie is left alone, so the customer stays signed in and can try again. It is
  // cleared further down, after the store has reported success.
  if (!store_.deleteAccount(*email)) {
    PageData data = accountPage(*email, r);
    data.Error = std::string(text::kNotSaved);
    w.status = 503;
    renderPrivate(w, "account.html", data);
    return;
  }
  log_("account deleted at its owner's request: " + remote::quoteText(*email));
  w.headers.add("Set-Cookie", kSignOutCookie);
  // Starts from an empty page rather than accountPage, since there is no longer an account to
  // describe.
  PageData data;
  data.Title = std::string(text::kDeletedTitle);
  data.Message = std::string(text::kDeleted);
  data.LinkHref = "/";
  data.LinkText = std::string(text::kHome);
  renderPrivate(w, "message.html", data);
}

}  // namespace pages
