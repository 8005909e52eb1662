// Rendered pages by user, checked against the purchase records they were made from.
#include "pages/rendered_pages.h"

#include <sodium.h>

#include <algorithm>
#include <mutex>

namespace pages {

RenderedPages::RenderedPages(std::size_t budgetBytes) : budget_(budgetBytes) {}

std::string RenderedPages::placeholder() {
  static const bool ready = sodium_init() >= 0;
  (void)ready;  // randombytes_buf falls back to the kernel's source on its own
  unsigned char bytes[32];
  randombytes_buf(bytes, sizeof bytes);
  // 32 random bytes become 64 hex digits, and sodium_bin2hex also writes a NUL, hence 65
  // characters here.
  std::string out(2 * sizeof bytes + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), bytes, sizeof bytes);
  out.pop_back();  // the terminating NUL
  return out;
}

std::optional<std::string> RenderedPages::find(std::string_view email,
                                               const std::vector<store::PurchasePtr>& purchases,
                                               std::string_view token) const {
  // Sharing ownership keeps the entry alive if keep() replaces or evicts it once the lock is
  // released, so comparing and copying need no lock.
  std::shared_ptr<const Entry> entry;
  {
    std::shared_lock lock(mu_);
    auto it = entries_.find(email);
    if (it == entries_.end()) {
      return std::nullopt;
    }
    entry = it->second;
  }
  // Records match by address and order, so equal contents in another object are a miss.
  const bool same = std::equal(
      entry->purchases.begin(), entry->purchases.end(), purchases.begin(), purchases.end(),
      [](const store::PurchasePtr& a, const store::PurchasePtr& b) { return a.get() == b.get(); });
  // The token overwrites the placeholder in place, so its length must match; a page without a
  // placeholder ignores the token.
  if (!same || (!entry->tokenAt.empty() && token.size() != entry->tokenSize)) {
    return std::nullopt;
  }
  entry->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  std::string page = entry->page;
  for (std::size_t at : entry->tokenAt) {
    std::copy(token.begin(), token.end(), page.begin() + static_cast<std::ptrdiff_t>(at));
  }
  return page;
}

void RenderedPages::keep(std::string email, std::vector<store::PurchasePtr> purchases,
                         std::string page, std::string_view placeholder) {
  // An oversized page is dropped before the map is touched, so an earlier page for this user
  // stays.
  if (page.size() > budget_) {
    return;
  }
  auto entry = std::make_shared<Entry>();
  // An empty placeholder would match without ever advancing, so the search is skipped.
  for (std::size_t at = placeholder.empty() ? std::string::npos : page.find(placeholder);
       at != std::string::npos; at = page.find(placeholder, at + placeholder.size())) {
    entry->tokenAt.push_back(at);
  }
  entry->tokenSize = placeholder.size();
  entry->purchases = std::move(purchases);
  entry->page = std::move(page);
  entry->lastUse.store(clock_.fetch_add(1, std::memory_order_relaxed) + 1,
                       std::memory_order_relaxed);
  // Read now, because `entry` may be moved from below.
  const std::size_t size = entry->page.size();

  std::unique_lock lock(mu_);
  // `entry` is passed as a copy, so it is still usable when the key already exists.
  auto [it, added] = entries_.try_emplace(std::move(email), entry);
  if (!added) {
    bytes_ -= it->second->page.size();
    it->second = std::move(entry);
  }
  bytes_ += size;
  // Over budget: the least recently used pages go, the one just kept last of all.
  while (bytes_ > budget_) {
    // With a budget of 100, pages of 60 (oldest) and 30 plus a new 40 make 130; dropping the 60
    // leaves 70. The map cannot run empty here, as bytes_ would then be 0.
    auto oldest =
        std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
          return a.second->lastUse.load(std::memory_order_relaxed) <
                 b.second->lastUse.load(std::memory_order_relaxed);
        });
    bytes_ -= oldest->second->page.size();
    entries_.erase(oldest);
  }
}

std::size_t RenderedPages::bytes() const {
  std::shared_lock lock(mu_);
  return bytes_;
}

}  // namespace pages
