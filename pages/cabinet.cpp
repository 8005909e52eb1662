// The personal cabinet and buying a plan.
#include <chrono>

#include "http/replies.h"
#include "http/text.h"
#include "pages/qr.h"
#include "pages/shop.h"

namespace pages {

namespace {

PageData cabinetPage(std::string email, std::vector<store::PurchasePtr> purchases) {
  PageData data;
  data.Title = "Personal cabinet";
  data.Purchases = std::move(purchases);
  data.Email = std::move(email);
  return data;
}

}  // namespace

void Server::cabinetHandler(http::Response& w, http::Request& r) {
  auto email = currentUser(r);
  if (!email) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  auto purchases = store_.purchasesOf(*email);
  render(w, "cabinet.html", cabinetPage(std::move(*email), std::move(purchases)));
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
    auto data = cabinetPage(*email, store_.purchasesOf(*email));
    data.Error = "This plan name is too long: at most 64 bytes. Nothing was bought.";
    render(w, "cabinet.html", data);
    return;
  }
  auto config = apiClient->BuyConfig(*email, plan);
  if (!config) {
    auto data = cabinetPage(*email, store_.purchasesOf(*email));
    data.Error = "API error: " + config.error();
    render(w, "cabinet.html", data);
    return;
  }
  auto purchase = std::make_shared<store::Purchase>();
  purchase->CreatedAt = std::chrono::system_clock::now();
  purchase->Email = *email;
  purchase->Plan = std::move(plan);
  purchase->ConfigRaw = std::move(*config);
  (void)qrOf(*purchase);  // drawn once, before the exclusive hold
  auto saved = store_.appendPurchase(purchase);
  if (!saved) {
    // Bought but not saved: never silently lost. It stays in this process and the
    // customer is told to download it now.
    store_.keepUnsaved(purchase);
    auto data = cabinetPage(*email, store_.purchasesOf(*email));
    data.Error =
        "Your configuration was bought but could not be saved. Download it now: it will be "
        "gone when the storefront restarts.";
    render(w, "cabinet.html", data);
    return;
  }
  http::redirect(w, r, "/cabinet", 303);
}

}  // namespace pages
