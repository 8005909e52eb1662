// The personal cabinet and buying a plan.
#include <chrono>
#include <mutex>

#include "http/replies.h"
#include "http/text.h"
#include "pages/qr.h"
#include "server/state.h"

namespace server {

namespace {

// How long a repeated submission waits for the first one to finish before it shows the
// cabinet: beyond the remote call's own time limit.
constexpr std::chrono::seconds kInFlightWait{20};

// Ends a claimed token's use on every way out of the purchase.
class TokenUse {
 public:
  TokenUse(pages::PurchaseTokens& tokens, std::string token)
      : tokens_(tokens), token_(std::move(token)) {}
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
  pages::PurchaseTokens& tokens_;
  std::string token_;
};

}  // namespace

void Server::cabinetHandler(http::Response& w, http::Request& r) {
  auto [email, found] = currentUser(r);
  if (!found) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  pages::PageData data;
  data.Title = "Personal cabinet";
  data.Purchases = purchasesOf(email);
  data.PurchaseToken = purchaseTokens.issue(email);
  if (auto session = findSessionToken(r)) {
    data.JustBought = justBought.take(*session);
  }
  data.Email = std::move(email);
  if (render(w, "cabinet.html", data)) {
    // Configurations hold private keys: no copy may outlive the visit (Back after sign-out).
    w.headers.set("Cache-Control", "no-store");
  }
}

void Server::buyHandler(http::Response& w, http::Request& r) {
  if (r.method != "POST") {
    http::error(w, 405, "method not allowed");
    return;
  }
  auto [email, found] = currentUser(r);
  if (!found) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  std::string plan(http::trimmed(r.formValue("plan")));
  if (plan.empty()) {
    http::redirect(w, r, "/cabinet", 303);
    return;
  }
  // A form without a token (an older page, a script) buys as it always did; a token
  // buys once: a repeated one shows the cabinet, after the first use has finished.
  const std::string& token = r.formValue(pages::kPurchaseTokenField);
  std::optional<TokenUse> use;
  if (!token.empty()) {
    auto claim = purchaseTokens.claim(email, token);
    if (claim == pages::PurchaseTokens::Claim::InFlight) {
      (void)purchaseTokens.awaitFinished(token, kInFlightWait);
    }
    if (claim != pages::PurchaseTokens::Claim::Fresh) {
      http::redirect(w, r, "/cabinet", 303);
      return;
    }
    use.emplace(purchaseTokens, token);
  }
  auto config = apiClient->BuyConfig(email, plan);
  if (!config) {
    use.reset();
    pages::PageData data;
    data.Title = "Personal cabinet";
    data.Purchases = purchasesOf(email);
    data.PurchaseToken = purchaseTokens.issue(email);
    data.Error = "API error: " + config.error();
    data.Email = std::move(email);
    if (render(w, "cabinet.html", data)) {
      w.headers.set("Cache-Control", "no-store");
    }
    return;
  }
  auto purchase = std::make_shared<Purchase>();
  purchase->CreatedAt = std::chrono::system_clock::now();
  purchase->Email = email;
  purchase->Plan = std::move(plan);
  purchase->Qr = pages::encodeQr(*config);  // made once, before the exclusive hold
  purchase->ConfigRaw = std::move(*config);
  {
    std::unique_lock lock(mu);
    purchases[email].push_back(purchase);
  }
  if (auto session = findSessionToken(r)) {
    justBought.mark(*session, std::move(purchase));
  }
  // Finished only now, so a repeated submission that waited finds the purchase listed.
  if (use) {
    use->finish();
  }
  http::redirect(w, r, "/cabinet", 303);
}

}  // namespace server
