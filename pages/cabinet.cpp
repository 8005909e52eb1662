// The personal cabinet and buying a plan.
#include <chrono>

#include "common/fault.h"
#include "http/replies.h"
#include "http/text.h"
#include "pages/qr.h"
#include "pages/shop.h"
#include "pages/texts.h"

namespace pages {

namespace {

// How long a repeated submission waits for the first one to finish before it shows the
// cabinet: beyond the remote call's own time limit.
constexpr std::chrono::seconds kInFlightWait{20};

// Shown when the purchase limit (LIMIT_PURCHASES_PER_HOUR) refuses a purchase.
constexpr std::string_view kTooManyPurchases =
    "You have bought as many plans as one account may in an hour; nothing was bought now.";

// Ends a claimed token's use on every way out of the purchase.
class TokenUse {
 public:
  TokenUse(PurchaseTokens& tokens, std::string token) : tokens_(tokens), token_(std::move(token)) {}
  TokenUse(const TokenUse&) = delete;
  TokenUse& operator=(const TokenUse&) = delete;
  ~TokenUse() { finish(); }
  void finish() {
    if (!token_.empty()) {
      tokens_.finish(token_);
      token_.clear();
    }
  }

 private:
  PurchaseTokens& tokens_;
  std::string token_;
};

}  // namespace

PageData Server::cabinetPage(std::string email, const http::Request& r) {
  PageData data;
  data.Title = "Personal cabinet";
  data.Purchases = store_.purchasesOf(email);
  data.PurchaseToken = purchaseTokens_.issue(email);
  data.Email = std::move(email);
  localizePage(data, statedLanguage(r));
  return data;
}

void Server::markPrivate(http::Response& w) {
  // Configurations hold private keys: no copy may outlive the visit (Back after sign-out).
  w.headers.set("Cache-Control", "no-store");
}

void Server::renderCabinet(http::Response& w, const http::Request& r, PageData& data) {
  varyByLanguage(w);
  // A page that marks a purchase just made or shows an error is shown once: not kept.
  if (data.JustBought || data.Error || !data.Email || !data.Purchases || !data.PurchaseToken) {
    renderPrivate(w, r, "cabinet.html", std::move(data));
    return;
  }
  const std::string key = keptKey(data.Language, *data.Email);
  if (auto kept = cabinetPages_.find(key, *data.Purchases, *data.PurchaseToken)) {
    w.body = std::move(*kept);
    markPrivate(w);
    return;
  }
  const std::string token = std::move(*data.PurchaseToken);
  const std::string placeholder = RenderedPages::placeholder();
  data.PurchaseToken = placeholder;
  if (!render(w, "cabinet.html", data)) {
    return;
  }
  markPrivate(w);
  cabinetPages_.keep(key, *data.Purchases, w.body, placeholder);
  for (auto at = w.body.find(placeholder); at != std::string::npos;
       at = w.body.find(placeholder, at + token.size())) {
    w.body.replace(at, placeholder.size(), token);
  }
}

void Server::cabinetHandler(http::Response& w, http::Request& r) {
  auto email = currentUser(r);
  if (!email) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  PageData data = cabinetPage(std::move(*email), r);
  if (auto session = findSessionToken(r)) {
    data.JustBought = justBought_.take(*session);
  }
  renderCabinet(w, r, data);
}

void Server::buyHandler(http::Response& w, http::Request& r) {
  if (r.method != "POST") {
    w.headers.set("Allow", "POST");
    http::error(w, 405, "method not allowed");
    return;
  }
  auto email = currentUser(r);
  if (!email) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  std::string plan(http::trimmed(r.formValue("plan")));
  if (plan.empty()) {
    http::redirect(w, r, "/cabinet", 303);
    return;
  }
  if (plan.size() > kMaxPlanBytes) {
    PageData data = cabinetPage(*email, r);
    data.Error = std::string(texts::kPlanTooLong);
    renderPrivate(w, r, "cabinet.html", std::move(data));
    return;
  }
  // Every call to the service may cost money: refused before one is made.
  if (auto wait = purchases_.blocked(*email)) {
    tooMany(w, r, *wait, kTooManyPurchases);
    markPrivate(w);
    return;
  }
  // A form without a token (an older page, a script) buys as it always did; a token
  // buys once: a repeated one shows the cabinet, after the first use has finished.
  const std::string& token = r.formValue(kPurchaseTokenField);
  std::optional<TokenUse> use;
  if (!token.empty()) {
    auto claim = purchaseTokens_.claim(*email, token);
    if (claim == PurchaseTokens::Claim::kFresh && store_.purchaseTokenUsed(token)) {
      purchaseTokens_.finish(token);  // spent before a restart, or on another instance
      claim = PurchaseTokens::Claim::kReused;
    }
    if (claim == PurchaseTokens::Claim::kInFlight) {
      (void)purchaseTokens_.awaitFinished(token, kInFlightWait);
    }
    if (claim != PurchaseTokens::Claim::kFresh) {
      http::redirect(w, r, "/cabinet", 303);
      return;
    }
    use.emplace(purchaseTokens_, token);
  }
  // Recorded before the service is asked: with a database, a purchase that cannot be
  // recorded is not made at all.
  auto begun = store_.beginPurchase(*email, std::move(plan), token);
  if (!begun) {
    use.reset();
    PageData data = cabinetPage(*email, r);
    data.Error = std::string(texts::kNothingBought);
    w.status = 503;
    renderPrivate(w, r, "cabinet.html", std::move(data));
    return;
  }
  if (!begun->purchase) {
    // Spent meanwhile, on another instance or before a restart: buys nothing.
    use.reset();
    http::redirect(w, r, "/cabinet", 303);
    return;
  }
  (void)common::fault("after-pending");
  purchases_.count(*email);
  const auto asked = std::chrono::steady_clock::now();
  auto config = apiClient->BuyConfig(*email, begun->purchase->Plan);
  if (observers_.serviceCalled) {
    observers_.serviceCalled(std::chrono::duration_cast<std::chrono::microseconds>(
                                 std::chrono::steady_clock::now() - asked),
                             config.has_value());
  }
  (void)common::fault("after-answer");
  store::Outcome outcome;
  if (config) {
    outcome.bought = true;
    outcome.config = std::move(*config);
  } else {
    outcome.failureKind = std::string(remote::kindName(config.error().kind));
    outcome.failureText = config.error().text;
  }
  const std::string kind = outcome.failureKind;
  auto purchase = store_.finishPurchase(begun->purchase, std::move(outcome));
  if (observers_.purchaseFinished && purchase) {
    observers_.purchaseFinished(config ? "bought" : "failed", kind,
                                purchase->Where == store::Held::kDatabase  ? "database"
                                : purchase->Where == store::Held::kJournal ? "journal"
                                                                           : "memory");
  }
  (void)common::fault("after-outcome");
  if (!config) {
    use.reset();
    PageData data = cabinetPage(*email, r);
    data.Error = std::string(texts::kApiError) + config.error().text;
    // The plan chosen stays chosen, so that trying again buys the same one.
    data.SelectedPlan = begun->purchase->Plan;
    renderPrivate(w, r, "cabinet.html", std::move(data));
    return;
  }
  (void)qrOf(*purchase);  // drawn once, before the page is
  auto session = findSessionToken(r);
  if (purchase->Where == store::Held::kMemory) {
    // Bought but recorded nowhere yet: never silently lost. It stays in this process,
    // which keeps trying to record it, and the customer is told to download it now.
    PageData data = cabinetPage(*email, r);
    data.Error = std::string(texts::kBoughtNotRecorded);
    data.JustBought = purchase;
    renderPrivate(w, r, "cabinet.html", std::move(data));
    return;
  }
  if (session) {
    justBought_.mark(*session, std::move(purchase));
  }
  // Finished only now, so a repeated submission that waited finds the purchase listed.
  if (use) {
    use->finish();
  }
  http::redirect(w, r, "/cabinet", 303);
}

}  // namespace pages
