// Registration, sign-in and sign-out, with the password rule and the limits on failed sign-ins
// and registrations.
#include <cmath>

#include "http/replies.h"
#include "http/text.h"
#include "pages/catalog.h"
#include "pages/form_rules.h"
#include "pages/shop.h"
#include "pages/texts.h"
#include "store/emails.h"
#include "store/passwords.h"
#include "store/tokens.h"

namespace pages {

namespace text {
constexpr std::string_view kRegisterTitle = "Registration";
constexpr std::string_view kLoginTitle = "Authorization";
constexpr std::string_view kFillAll = "Fill all fields.";
constexpr std::string_view kExists = "User already exists.";
constexpr std::string_view kInvalid = "Invalid credentials.";
constexpr std::string_view kEmailTooLong = "E-mail is too long: at most 254 bytes.";
// Ties the sentence to the limit: changing kMaxEmailBytes without rewording the text stops the
// build.
static_assert(texts::quotesNumber(kEmailTooLong, kMaxEmailBytes));
constexpr std::string_view kNotSaved =
    "Your account could not be saved. Please try again in a moment.";
constexpr std::string_view kNotSignedIn =
    "You could not be signed in just now. Please try again in a moment.";
constexpr std::string_view kTooManyTitle = "Too many attempts";
constexpr std::string_view kTooManySignIns = "Too many failed sign-ins from your address.";
constexpr std::string_view kTooManyRegistrations =
    "Too many accounts were registered from your address.";
constexpr std::string_view kTryAgainIn = "Please try again in ";
constexpr std::string_view kMinute = " minute.";
constexpr std::string_view kMinutes = " minutes.";
constexpr std::string_view kHome = "Back to the home page";
constexpr std::string_view kTryAgainInMinutes = "Please try again in {n} min.";
constexpr std::string_view kWelcome = "Your account {email} is ready. Sign in with your password.";
}  // namespace text

namespace {

// The register or login page: its title and, after a refusal, the reason.
PageData formPage(std::string_view title, std::optional<std::string_view> error = std::nullopt) {
  PageData data;
  data.Title = std::string(title);
  if (error) {
    data.Error = std::string(*error);
  }
  return data;
}

PageData registerPage(std::optional<std::string_view> error = std::nullopt) {
  PageData data = formPage(text::kRegisterTitle, error);
  data.PasswordRule = std::string(kPasswordRuleText);
  return data;
}

// The submitted e-mail and password, each trimmed.
struct Credentials {
  // The e-mail is a copy, but the password is a view into the request's form, so this must not
  // outlive the request.
  std::string email;
  std::string_view password;
};

// Registration and sign-in both read through here, so a password is trimmed the same way when it
// is set and when it is checked.
Credentials readCredentials(http::Request& r) {
  return {std::string(http::trimmed(r.formValue("email"))), http::trimmed(r.formValue("password"))};
}

}  // namespace

void Server::tooMany(http::Response& w, const http::Request& r, std::chrono::seconds retryAfter,
                     std::string_view reason) const {
  // Rounded up and at least 1: 60 s gives 1, 61 s gives 2, and 0 s is raised from 0 to 1. The
  // Retry-After header keeps the exact seconds.
  const auto minutes = std::max<long long>(1, (retryAfter.count() + 59) / 60);
  PageData data;
  data.Title = std::string(text::kTooManyTitle);
  // With a stated language, the sentence is translated and the number fills its "{n}"; "min."
  // spares it a singular and a plural. Otherwise the English text chooses between "minute" and
  // "minutes".
  if (auto lang = statedLanguage(r)) {
    data.Message = std::string(tr(*lang, reason)) + " " +
                   fill(tr(*lang, text::kTryAgainInMinutes), "n", std::to_string(minutes));
  } else {
    data.Message = std::string(reason) + " " + std::string(text::kTryAgainIn) +
                   std::to_string(minutes) +
                   std::string(minutes == 1 ? text::kMinute : text::kMinutes);
  }
  data.LinkHref = "/";
  data.LinkText = std::string(text::kHome);
  w.headers.set("Retry-After", std::to_string(retryAfter.count()));
  w.status = 429;
  render(w, r, "message.html", std::move(data));
}

// Checks run from cheap to costly: the form's rules, the address's limit, then the hash and the
// store. answeredWithoutHashing repeats the ones before the hash, so a change to them belongs in
// both places.
void Server::registerHandler(http::Response& w, http::Request& r) {
  if (r.method == "GET") {
    render(w, r, "register.html", registerPage());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w, "GET, POST");
    return;
  }
  auto [email, password] = readCredentials(r);
  // A refused form keeps the e-mail typed (never the password).
  auto refused = [&](std::string_view error) {
    PageData data = registerPage(error);
    data.TypedEmail = email;
    return data;
  };
  if (email.empty() || password.empty()) {
    render(w, r, "register.html", refused(text::kFillAll));
    return;
  }
  if (email.size() > kMaxEmailBytes) {
    render(w, r, "register.html", refused(text::kEmailTooLong));
    return;
  }
  if (auto problem = newPasswordProblem(password)) {
    render(w, r, "register.html", refused(*problem));
    return;
  }
  const std::string address = clientAddress(r);
  if (auto wait = registrations_.blocked(address)) {
    tooMany(w, r, *wait, text::kTooManyRegistrations);
    return;
  }
  auto hash = store::hashPassword(password);
  if (!hash) {
    http::error(w, 500, "hash error");
    return;
  }
  // Two kinds of refusal: no value means the account could not be saved and answers 503, while
  // kExists is a normal result and shows the form with its reason.
  auto added = store_.addUser(email, std::move(*hash));
  if (!added) {
    w.status = 503;
    render(w, r, "register.html", refused(text::kNotSaved));
    return;
  }
  if (*added == store::Insert::kExists) {
    render(w, r, "register.html", refused(text::kExists));
    return;
  }
  // Counted once the account exists, so a mistyped form or a taken e-mail uses up none of the
  // address's allowance.
  registrations_.count(address);
  if (observers_.registered) {
    observers_.registered();
  }
  if (statedLanguage(r)) {
    // The sign-in page greets the new account once, its e-mail filled in.
    w.headers.add("Set-Cookie", greetingCookie(email));
  }
  // Registering does not sign in: no session is started, and the new password is entered on the
  // sign-in page.
  http::redirect(w, r, "/login", 303);
}

// The longer of the two waits, or nullopt when neither limit blocks: 40 s for the pair and 300 s
// for the address give 300 s. It counts nothing, so it can be asked more than once for a request.
std::optional<std::chrono::seconds> Server::signInWait(const std::string& pairKey,
                                                       const std::string& address) {
  auto wait = signInFailures_.blocked(pairKey);
  if (auto perAddress = signInFailuresPerAddress_.blocked(address)) {
    wait = std::max(wait.value_or(std::chrono::seconds(0)), *perAddress);
  }
  return wait;
}

// Tells beforehand whether a submitted form will be refused before any password hashing, by the
// same tests as the handlers. A path other than "/login" is judged as a registration. False is no
// promise of a hash: a sign-in with an over-long e-mail gives false, yet loginHandler does not
// hash it.
bool Server::answeredWithoutHashing(http::Request& r) {
  auto [email, password] = readCredentials(r);
  const std::string address = clientAddress(r);
  if (r.path == "/login") {
    return signInWait(accountAtAddress(store::canonicalEmail(email), address), address).has_value();
  }
  return email.empty() || password.empty() || email.size() > kMaxEmailBytes ||
         newPasswordProblem(password) || registrations_.blocked(address);
}

void Server::loginHandler(http::Response& w, http::Request& r) {
  // Each form this handler shows is made here, so the password reset mark is there after a refusal
  // as well as on the first visit.
  auto loginPage = [&](std::optional<std::string_view> error = std::nullopt) {
    PageData data = formPage(text::kLoginTitle, error);
    if (resetOn()) {
      data.ResetOn = "yes";
    }
    return data;
  };
  if (r.method == "GET") {
    PageData data = loginPage();
    // The same condition under which registerHandler sets the greeting cookie.
    if (statedLanguage(r)) {
      if (auto greeted = takeGreeting(w, r)) {
        // The notice has to be filled in before the next line moves the e-mail out of `greeted`.
        data.Notice = fill(tr(*statedLanguage(r), text::kWelcome), "email", *greeted);
        data.TypedEmail = std::move(*greeted);
      }
    }
    render(w, r, "login.html", std::move(data));
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w, "GET, POST");
    return;
  }
  auto [email, password] = readCredentials(r);
  const std::string address = clientAddress(r);
  const std::string pairKey = accountAtAddress(store::canonicalEmail(email), address);
  // Checked before any hashing: a refused guess costs nothing.
  if (auto wait = signInWait(pairKey, address)) {
    tooMany(w, r, *wait, text::kTooManySignIns);
    return;
  }
  // Values no registration accepts match no account; they are not hashed.
  std::optional<store::Account> account;
  bool verified = false;
  // When either value is too long, `account` stays empty and `verified` false, so the request ends
  // in the common refusal below.
  if (email.size() <= kMaxEmailBytes && password.size() <= kMaxPasswordBytes) {
    account = store_.findAccount(email);
    if (account) {
      auto checked = store::verifyPassword(password, account->passwordHash);
      if (!checked) {
        // Not a wrong password: neither counted as a failure nor answered as one.
        log_("sign-in: " + checked.error());
        http::error(w, 500, "password check error");
        return;
      }
      verified = *checked;
    } else {
      store::verifyAgainstDummy(password);  // as long as for a registered e-mail
    }
  }
  // An unknown e-mail, an over-long value and a wrong password all arrive here and get the same
  // text, so the reply does not tell which it was. Past this block `account` is set, because
  // `verified` becomes true only with an account found.
  if (!verified) {
    signInFailures_.count(pairKey);
    signInFailuresPerAddress_.count(address);
    if (observers_.signInFailed) {
      observers_.signInFailed(address, email);
    }
    PageData data = loginPage(text::kInvalid);
    data.TypedEmail = email;
    render(w, r, "login.html", std::move(data));
    return;
  }
  // Clears the pair's count alone. The address's count remains, so signing in to one account does
  // not reset the limit on guesses at others.
  signInFailures_.clear(pairKey);
  // Said only to someone who knows the password: nobody else learns the account's state.
  if (account->disabled) {
    w.status = 403;
    PageData data = loginPage(texts::kAccountDisabled);
    data.TypedEmail = email;
    render(w, r, "login.html", std::move(data));
    return;
  }
  auto token = store::newToken();
  if (!token) {
    http::error(w, 500, "token error");
    return;
  }
  // The session is recorded before the cookie is sent; otherwise a failed save would leave the
  // browser with a token that the store does not know. It is started under the e-mail from the
  // account found, not the one typed.
  if (auto started = store_.startSession(*token, account->email); !started) {
    w.status = 503;
    PageData data = loginPage(text::kNotSignedIn);
    data.TypedEmail = email;
    render(w, r, "login.html", std::move(data));
    return;
  }
  // The browser's cookie is replaced: a session of another account it held ends here too.
  if (auto old = findSessionToken(r)) {
    // Ends the old session just when it belongs to someone else; an earlier session of the same
    // account stays open. A failure to end it is ignored, as the new sign-in has already
    // succeeded.
    if (auto who = store_.userOfToken(*old); who && *who != account->email) {
      (void)store_.endSession(*old);
    }
  }
  w.headers.add("Set-Cookie", signInCookie(*token));
  if (observers_.signedIn) {
    observers_.signedIn();
  }
  http::redirect(w, r, "/cabinet", 303);
}

void Server::logoutHandler(http::Response& w, http::Request& r) {
  // Stays true when the request has no session token: there is nothing to end, and the reply still
  // clears the cookie and goes to the home page.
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
