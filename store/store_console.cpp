// The Store's views for the operator's console: accounts with their counts, and purchases in
// every state. Read from the tables, which each backend keeps current (a shared database
// through its change feed).
#include <algorithm>
#include <chrono>

#include "common/ascii.h"
#include "store/store.h"

namespace store {

namespace {

// True when `needle` occurs in `hay`, ASCII letters matched in either case.
bool containsFolded(std::string_view hay, std::string_view needle) {
  // Letters are folded during the comparison, so neither string is copied. An empty needle in an
  // empty hay gives false, because begin and end are then the same; customers tests for an empty
  // search itself.
  return std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
           return common::toLower(a) == common::toLower(b);
         }) != hay.end();
}

bool startedBefore(const PurchasePtr& a, const PurchasePtr& b) {
  if (a->StartedAt != b->StartedAt) {
    return a->StartedAt < b->StartedAt;
  }
  // Seq settles equal start times; std::sort alone may leave equal elements in any order.
  return a->Seq < b->Seq;
}

}  // namespace

CustomerSummary Store::summaryLocked(const User& user, std::int64_t now) const {
  CustomerSummary out{user.Email, user.CreatedAt, user.Disabled, 0, 0};
  if (auto it = purchases.find(user.Email); it != purchases.end()) {
    out.purchases = it->second.size();
  }
  for (const auto& [key, session] : sessions) {
    // Compares addresses, not emails: user must be the record inside the users table, as a copy
    // would count no sessions.
    if (session.user == &user && !expired(session, now)) {
      ++out.sessions;
    }
  }
  return out;
}

std::vector<CustomerSummary> Store::customers(std::string_view search, std::size_t limit) const {
  const std::int64_t now = nowSeconds();
  std::vector<const User*> found;
  std::vector<CustomerSummary> out;
  ReaderLock lock(mu);
  for (const auto& [email, user] : users) {
    if (search.empty() || containsFolded(email, search)) {
      found.push_back(&user);
    }
  }
  auto newer = [](const User* a, const User* b) {
    if (a->CreatedAt != b->CreatedAt) {
      return a->CreatedAt > b->CreatedAt;
    }
    return a->Email < b->Email;
  };
  // Clamped so that the middle iterator below cannot pass the end. Only the first n accounts are
  // put in order; the rest are cut off.
  const std::size_t n = std::min(limit, found.size());
  std::partial_sort(found.begin(), found.begin() + static_cast<std::ptrdiff_t>(n), found.end(),
                    newer);
  found.resize(n);
  // Sessions counted in one pass over the table, not one per account listed.
  out.reserve(n);
  for (const User* u : found) {
    out.push_back(CustomerSummary{u->Email, u->CreatedAt, u->Disabled, 0, 0});
    if (auto it = purchases.find(u->Email); it != purchases.end()) {
      out.back().purchases = it->second.size();
    }
  }
  for (const auto& [key, session] : sessions) {
    if (expired(session, now)) {
      continue;
    }
    // found and out share their indexes, so the match at i in one is the summary at i in the
    // other. A session belongs to one account, hence the break; sessions of accounts beyond the
    // limit match nothing.
    for (std::size_t i = 0; i < n; ++i) {
      if (session.user == found[i]) {
        ++out[i].sessions;
        break;
      }
    }
  }
  return out;
}

std::optional<CustomerSummary> Store::customer(std::string_view email) const {
  ReaderLock lock(mu);
  auto it = users.find(email);
  if (it == users.end()) {
    return std::nullopt;
  }
  // The summary is built while the lock is held, since it reads the record in place.
  return summaryLocked(it->second, nowSeconds());
}

std::vector<PurchasePtr> Store::allPurchasesOf(std::string_view email) const {
  ReaderLock lock(mu);
  auto it = purchases.find(email);
  if (it == purchases.end()) {
    return {};
  }
  return it->second;
}

std::vector<PurchasePtr> Store::allPurchases() const {
  std::vector<PurchasePtr> out;
  {
    // The lock covers only the copying of the pointers; the sort works on this method's own list.
    ReaderLock lock(mu);
    for (const auto& [email, list] : purchases) {
      out.insert(out.end(), list.begin(), list.end());
    }
  }
  std::sort(out.begin(), out.end(), startedBefore);
  return out;
}

std::vector<PurchasePtr> Store::purchasesNeedingAttention() const {
  std::vector<PurchasePtr> out;
  {
    ReaderLock lock(mu);
    for (const auto& [email, list] : purchases) {
      for (const auto& p : list) {
        // Either reason is enough: a purchase with a known outcome is listed too while it is held
        // anywhere but in the database.
        if (p->State == PurchaseState::kUnknown || p->Where != Held::kDatabase) {
          out.push_back(p);
        }
      }
    }
  }
  std::sort(out.begin(), out.end(), startedBefore);
  return out;
}

}  // namespace store
