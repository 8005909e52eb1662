// Password reset by e-mail: /forgot queues a mail (the same page whether the account exists
// or not), /reset takes the link's single-use token and sets a new password.
#include <sodium.h>

#include <array>

#include "common/hex.h"
#include "common/random.h"
#include "http/replies.h"
#include "http/text.h"
#include "pages/catalog.h"
#include "pages/form_rules.h"
#include "pages/shop.h"
#include "store/passwords.h"

namespace pages {

namespace text {
constexpr std::string_view kForgotTitle = "Forgot your password?";
constexpr std::string_view kFillAll = "Fill all fields.";
constexpr std::string_view kSentTitle = "Check your mail";
constexpr std::string_view kSent =
    "If an account is registered with that e-mail, we have sent it a link to choose a new "
    "password. The link works once, within 30 minutes.";
constexpr std::string_view kBackToSignIn = "Back to sign-in";
constexpr std::string_view kResetTitle = "Choose a new password";
constexpr std::string_view kExpiredTitle = "This link no longer works";
constexpr std::string_view kExpired =
    "The link has expired or was used already. Ask for a new one; it works for 30 minutes.";
constexpr std::string_view kAskAgain = "Ask for a new link";
constexpr std::string_view kDoneTitle = "Password changed";
constexpr std::string_view kDone =
    "Your password was changed, and every session of your account was signed out. Sign in "
    "with your new password.";
constexpr std::string_view kSignIn = "Sign in";
constexpr std::string_view kNotSaved =
    "Your new password could not be saved just now. Please try again in a moment.";
constexpr std::string_view kMailSubject = "Reset your Vintrosel VPN password";
constexpr std::string_view kMailHello =
    "Hello,\n\nsomeone asked to reset the password of the "
    "Vintrosel VPN account registered as ";
constexpr std::string_view kMailLink =
    ".\n\nTo choose a new password, open this link within 30 minutes (it works once):\n";
constexpr std::string_view kMailIgnore =
    "\n\nIf it was not you, ignore this mail: your password stays as it was.\n";
// The same mail as one text, for the catalogs; {email} and {link} stand for the values.
constexpr std::string_view kMailText =
    "Hello,\n\nsomeone asked to reset the password of the Vintrosel VPN account registered as "
    "{email}.\n\nTo choose a new password, open this link within 30 minutes (it works once):\n"
    "{link}\n\nIf it was not you, ignore this mail: your password stays as it was.\n";
// How long a reset link works, as the texts quote it.
static_assert(store::kResetTokenSeconds % 60 == 0);
static_assert(texts::quotesNumber(kSent, store::kResetTokenSeconds / 60));
static_assert(texts::quotesNumber(kExpired, store::kResetTokenSeconds / 60));
static_assert(texts::quotesNumber(kMailLink, store::kResetTokenSeconds / 60));
static_assert(texts::quotesNumber(kMailText, store::kResetTokenSeconds / 60));
}  // namespace text

namespace {

constexpr std::size_t kTokenBytes = 32;
constexpr std::size_t kHalf = kTokenBytes / 2;

std::string digestHex(const unsigned char* bytes, std::size_t n) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, bytes, n, nullptr, 0);
  return common::toLowerHex(digest);
}

// A token's two halves as stored: the selector finds the row, the verifier proves the token.
struct TokenDigests {
  std::string selector, verifier;
};

TokenDigests digestsOf(const std::array<unsigned char, kTokenBytes>& token) {
  return {digestHex(token.data(), kHalf), digestHex(token.data() + kHalf, kHalf)};
}

// The token's bytes from the link's 64 hex digits.
std::optional<std::array<unsigned char, kTokenBytes>> parseToken(std::string_view hex) {
  if (hex.size() != 2 * kTokenBytes) {
    return std::nullopt;
  }
  std::array<unsigned char, kTokenBytes> out{};
  for (std::size_t i = 0; i < kTokenBytes; ++i) {
    const int hi = common::lowerHexValue(hex[2 * i]);
    const int lo = common::lowerHexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    out[i] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return out;
}

PageData messagePage(std::string_view title, std::string_view message, std::string_view href,
                     std::string_view link) {
  PageData data;
  data.Title = std::string(title);
  data.Message = std::string(message);
  data.LinkHref = std::string(href);
  data.LinkText = std::string(link);
  return data;
}

// The link's token is a secret: no page that carries it is kept or names it to another
// site. (Not "no-referrer": browsers then send the form's POST with "Origin: null", which
// the cross-site check rightly refuses.)
void markSecret(http::Response& w) {
  w.headers.set("Cache-Control", "no-store");
  w.headers.set("Referrer-Policy", "same-origin");
}

}  // namespace

void Server::queueResetMail(std::string typed, std::optional<Lang> lang) {
  // Looked up, stored and mailed off the request path, so the reply takes as long whether
  // the account exists or not.
  settings_.outbox->post([this, lang, typed = std::move(typed)]() -> std::optional<mail::Message> {
    auto account = store_.findAccount(typed);
    if (!account) {
      return std::nullopt;
    }
    std::array<unsigned char, kTokenBytes> token{};
    if (!common::randomBytes(token)) {
      return std::nullopt;
    }
    auto [selector, verifier] = digestsOf(token);
    auto added = store_.addResetToken(store::ResetRow{selector, verifier, account->email, 0});
    if (!added || *added != store::Insert::kCreated) {
      return std::nullopt;  // not saved, or three mails this hour already
    }
    mail::Message m;
    m.to = account->email;
    const std::string link = settings_.publicUrl + "/reset?token=" + common::toLowerHex(token);
    if (lang) {
      // In the language the visitor asked for it in.
      m.subject = std::string(tr(*lang, text::kMailSubject));
      m.body = fill(fill(tr(*lang, text::kMailText), "email", account->email), "link", link);
      return m;
    }
    m.subject = std::string(text::kMailSubject);
    m.body = std::string(text::kMailHello) + account->email + std::string(text::kMailLink) + link +
             std::string(text::kMailIgnore);
    return m;
  });
}

void Server::forgotHandler(http::Response& w, http::Request& r) {
  auto forgotPage = [](std::optional<std::string_view> error = std::nullopt) {
    PageData data;
    data.Title = std::string(text::kForgotTitle);
    if (error) {
      data.Error = std::string(*error);
    }
    return data;
  };
  if (r.method == "GET") {
    render(w, r, "forgot.html", forgotPage());
    return;
  }
  if (r.method != "POST") {
    methodNotAllowed(w, "GET, POST");
    return;
  }
  std::string email(http::trimmed(r.formValue("email")));
  if (email.empty()) {
    render(w, r, "forgot.html", forgotPage(text::kFillAll));
    return;
  }
  if (email.size() <= kMaxEmailBytes) {
    queueResetMail(std::move(email), statedLanguage(r));
  }
  render(w, r, "message.html",
         messagePage(text::kSentTitle, text::kSent, "/login", text::kBackToSignIn));
}

void Server::resetHandler(http::Response& w, http::Request& r) {
  if (r.method != "GET" && r.method != "POST") {
    methodNotAllowed(w, "GET, POST");
    return;
  }
  markSecret(w);
  const std::string tokenText = r.formValue("token");
  // The stored token whose verifier matches, compared in constant time.
  std::optional<store::ResetRow> row;
  if (auto token = parseToken(tokenText)) {
    auto [selector, verifier] = digestsOf(*token);
    auto found = store_.findResetToken(selector);
    if (found && *found && (*found)->verifier.size() == verifier.size() &&
        sodium_memcmp((*found)->verifier.data(), verifier.data(), verifier.size()) == 0) {
      row = **found;
    }
  }
  auto expired = [&] {
    render(w, r, "message.html",
           messagePage(text::kExpiredTitle, text::kExpired, "/forgot", text::kAskAgain));
  };
  if (!row) {
    expired();
    return;
  }
  auto resetPage = [&](std::optional<std::string_view> error = std::nullopt) {
    PageData data;
    data.Title = std::string(text::kResetTitle);
    data.ResetToken = tokenText;
    data.PasswordRule = std::string(kPasswordRuleText);
    if (error) {
      data.Error = std::string(*error);
    }
    render(w, r, "reset.html", data);
  };
  if (r.method == "GET") {
    resetPage();
    return;
  }
  const std::string_view password = http::trimmed(r.formValue("password"));
  if (password.empty()) {
    resetPage(text::kFillAll);
    return;
  }
  if (auto problem = newPasswordProblem(password)) {
    resetPage(*problem);
    return;
  }
  auto hash = store::hashPassword(password);
  if (!hash) {
    http::error(w, 500, "hash error");
    markSecret(w);
    return;
  }
  auto done = store_.resetPassword(*row, std::move(*hash));
  if (!done) {
    w.status = 503;
    resetPage(text::kNotSaved);
    return;
  }
  if (!*done) {
    expired();  // spent by a request that raced this one
    return;
  }
  render(w, r, "message.html", messagePage(text::kDoneTitle, text::kDone, "/login", text::kSignIn));
}

}  // namespace pages
