// The shop's Server: the page handlers, bound at start-up to the Store, the template set and the
// configuration service client they use.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "http/client_address.h"
#include "http/request.h"
#include "http/response.h"
#include "mail/outbox.h"
#include "pages/form_rules.h"
#include "pages/language.h"
#include "pages/purchase_tokens.h"
#include "pages/rendered_pages.h"
#include "pages/templates.h"
#include "pages/texts.h"
#include "pages/throttle.h"
#include "remote/config_client.h"
#include "store/store.h"

namespace pages {

// Name of the session cookie.
inline constexpr std::string_view kSessionCookie = "session_token";

// The Set-Cookie value that signs in with `token`.
std::string signInCookie(std::string_view token);

// The Set-Cookie value that signs out.
inline constexpr std::string_view kSignOutCookie = "session_token=; Path=/; Max-Age=0; HttpOnly";
static_assert(kSignOutCookie.starts_with(kSessionCookie));

// The session token the request presents, if any.
std::optional<std::string> findSessionToken(const http::Request& r);

// Name of the short-lived cookie that carries a new account's e-mail from registering to
// the sign-in page, which greets it once.
inline constexpr std::string_view kGreetingCookie = "registered";

// The Set-Cookie value that greets `email` on the sign-in page.
std::string greetingCookie(std::string_view email);

// The e-mail a greeting cookie of the request carries, if any; `w` is told to drop it.
std::optional<std::string> takeGreeting(http::Response& w, const http::Request& r);

// Makes `data` a page in `lang`: the handlers' texts translated, a fixed English text kept
// as the error's detail; without a language, drops what only those pages show.
void localizePage(PageData& data, std::optional<Lang> lang);

// The key a kept page is found by: its language (or none) and whose page it is.
std::string keptKey(std::optional<Lang> lang, std::string_view who);

// Longest accepted values; longer ones are refused before any hashing, storing or remote call.
// The texts that quote a limit are checked against it where they are written.
inline constexpr std::size_t kMaxEmailBytes = 254;
inline constexpr std::size_t kMaxPasswordBytes = 1024;
inline constexpr std::size_t kMaxPlanBytes = 64;
static_assert(texts::quotesNumber(texts::kPlanTooLong, kMaxPlanBytes));
// Shortest accepted new password, in characters.
inline constexpr std::size_t kMinPasswordChars = 8;
static_assert(texts::quotesNumber(kPasswordRuleText, kMinPasswordChars));

// The limits on what one address or account may do; 0 turns a limit off.
struct Limits {
  int signInFailures = 10;             // per account and address, in 15 minutes
  int signInFailuresPerAddress = 100;  // per address over all accounts, in 15 minutes
  int registrationsPerHour = 0;        // per address
  int purchasesPerHour = 0;            // per account
};

// The account settings of the shop, read at start.
struct AccountSettings {
  Limits limits;
  // Proxies whose X-Forwarded-For names the client.
  http::TrustedProxies trustedProxies;
  // The shop's address as customers reach it, for links in mails ("https://shop.example").
  std::string publicUrl;
  // Where password-reset mails go out; null when reset by e-mail is off.
  std::unique_ptr<mail::Outbox> outbox;
};

// Where the shop writes its log lines (one message per call).
using Logger = std::function<void(std::string_view)>;

// What the shop reports as it happens, for the process log and metrics. Any may be left
// empty; each is called on the thread that served the request, so it must be quick.
struct Observers {
  // A sign-in refused for a wrong e-mail or password: the client's address and the e-mail
  // exactly as typed.
  std::function<void(std::string_view address, std::string_view email)> signInFailed;
  std::function<void()> signedIn;
  std::function<void()> registered;
  // One call to the configuration service: how long it took and whether it sold.
  std::function<void(std::chrono::microseconds took, bool sold)> serviceCalled;
  // A purchase's outcome as recorded: "bought" or "failed"; the failure's kind (empty when
  // bought); where it is held ("database", "journal", "memory").
  std::function<void(std::string_view outcome, std::string_view kind, std::string_view held)>
      purchaseFinished;
};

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
  Server(store::Store& state, TemplateSet templates, std::unique_ptr<remote::APIClient> client,
         AccountSettings settings = {}, Logger log = {});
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
  // The same for a page in the language the request states (localizePage), saying
  // that the reply varies by it.
  bool render(http::Response& w, const http::Request& r, std::string_view page,
              PageData data) const;
  // Tells caches that the reply depends on the language the request states.
  static void varyByLanguage(http::Response& w);

  void homeHandler(http::Response& w, http::Request& r);
  // The language switcher: sets the language cookie and goes back to the page.
  void languageHandler(http::Response& w, http::Request& r);
  void registerHandler(http::Response& w, http::Request& r);
  void loginHandler(http::Response& w, http::Request& r);
  void logoutHandler(http::Response& w, http::Request& r);
  void cabinetHandler(http::Response& w, http::Request& r);
  void buyHandler(http::Response& w, http::Request& r);
  // The reply when the shop has no room for a request now: 503 with Retry-After.
  void busyHandler(http::Response& w, http::Request& r);
  // True when a POST to /register or /login will be answered without hashing a password
  // (a form refused, a limit reached), so it need not wait for a hashing thread.
  bool answeredWithoutHashing(http::Request& r);
  // The account page and its forms.
  void accountHandler(http::Response& w, http::Request& r);
  void changePasswordHandler(http::Response& w, http::Request& r);
  void signOutOthersHandler(http::Response& w, http::Request& r);
  void deleteAccountHandler(http::Response& w, http::Request& r);
  // Password reset by e-mail (only routed when it is on).
  void forgotHandler(http::Response& w, http::Request& r);
  void resetHandler(http::Response& w, http::Request& r);
  bool resetOn() const { return settings_.outbox != nullptr; }
  // Set before serving.
  void setObservers(Observers observers) { observers_ = std::move(observers); }

  // The client's address: the peer's, or behind trusted proxies the forwarded one.
  std::string clientAddress(const http::Request& r) const;

 private:
  // The cabinet's page data for a signed-in user: purchases and a fresh buy-form token.
  PageData cabinetPage(std::string email, const http::Request& r);
  // Marks a page for a signed-in visitor as one no cache may keep.
  static void markPrivate(http::Response& w);
  // Renders a page for a signed-in visitor, marked private.
  void renderPrivate(http::Response& w, const http::Request& r, std::string_view page,
                     PageData data) const;
  // Renders the cabinet, or copies the one kept for the same purchases and language.
  void renderCabinet(http::Response& w, const http::Request& r, PageData& data);
  // How long sign-ins of this account from this address, or from this address at all,
  // must wait; nothing when they may go on.
  std::optional<std::chrono::seconds> signInWait(const std::string& pairKey,
                                                 const std::string& address);
  // 429 with Retry-After and the limit page saying `text`.
  void tooMany(http::Response& w, const http::Request& r, std::chrono::seconds retryAfter,
               std::string_view text) const;
  // The account page for `email`, with the sessions of the request `r`.
  PageData accountPage(const std::string& email, const http::Request& r);
  // The signed-in account of a POST to an account form, having answered when there is
  // none (sign-in page) or the method is wrong.
  std::optional<std::string> accountFormUser(http::Response& w, http::Request& r);
  // Checks `password` against the account's for an account form, counting a failure
  // like a sign-in's; false after answering (the account page with an error, or 429).
  bool checkAccountPassword(http::Response& w, http::Request& r, const std::string& email,
                            std::string_view password);
  // Queues the reset mail for an e-mail typed at /forgot, in the language the visitor
  // stated (the long-standing English mail without one).
  void queueResetMail(std::string typed, std::optional<Lang> lang);

  // Users, sessions and purchases; it takes its lock itself.
  store::Store& store_;
  AccountSettings settings_;
  Logger log_;
  Observers observers_;
  // Failed sign-ins per account and address, and per address; registrations per address;
  // purchases per account.
  Throttle signInFailures_;
  Throttle signInFailuresPerAddress_;
  Throttle registrations_;
  Throttle purchases_;
  // Single-use tokens of the buy forms, and the purchase each session has just made.
  PurchaseTokens purchaseTokens_;
  JustBought justBought_;
  // Cabinet pages as last rendered, by user.
  RenderedPages cabinetPages_;
  // Home pages as last rendered, by signed-in user; and the one for nobody signed in.
  RenderedPages homePages_;
  RenderedPages publicHome_;
  // The busy page as rendered at start, without a language and in each; empty when no
  // template makes it.
  std::string renderBusyPage(std::optional<Lang> lang) const;
  const std::string busyPage_;
  std::array<std::string, kLangs.size()> busyPages_;
};

}  // namespace pages
