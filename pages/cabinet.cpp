// The personal cabinet and buying a plan.
#include <chrono>
#include <mutex>

#include "http/replies.h"
#include "http/text.h"
#include "pages/qr.h"
#include "server/state.h"

namespace server {

void Server::cabinetHandler(http::Response& w, http::Request& r) {
  auto [email, found] = currentUser(r);
  if (!found) {
    http::redirect(w, r, "/login", 303);
    return;
  }
  pages::PageData data;
  data.Title = "Personal cabinet";
  data.Purchases = purchasesOf(email);
  data.Email = std::move(email);
  (void)render(w, "cabinet.html", data);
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
  auto config = apiClient->BuyConfig(email, plan);
  if (!config) {
    pages::PageData data;
    data.Title = "Personal cabinet";
    data.Purchases = purchasesOf(email);
    data.Error = "API error: " + config.error();
    data.Email = std::move(email);
    (void)render(w, "cabinet.html", data);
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
    purchases[email].push_back(std::move(purchase));
  }
  http::redirect(w, r, "/cabinet", 303);
}

}  // namespace server
