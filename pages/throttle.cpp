// The sliding-window counters behind the limits on sign-ins, registrations and purchases.
#include "pages/throttle.h"

#include <cmath>

namespace pages {

Throttle::Throttle(int limit, std::chrono::seconds window) : limit_(limit), window_(window) {}

void Throttle::advance(Counts& c, std::int64_t index) {
  if (index == c.window) {
    return;
  }
  c.previous = index == c.window + 1 ? c.current : 0;
  c.current = 0;
  c.window = index;
}

void Throttle::prune(std::int64_t index) {
  std::erase_if(counts_, [&](const auto& entry) { return entry.second.window < index - 1; });
  nextPrune_ = std::max<std::size_t>(1024, counts_.size() * 2);
}

std::optional<std::chrono::seconds> Throttle::blocked(std::string_view key, Clock::time_point now) {
  if (limit_ <= 0) {
    return std::nullopt;
  }
  const auto since = now.time_since_epoch();
  const std::int64_t index = since / window_;
  const double into = static_cast<double>((since % window_).count()) / window_.count();
  std::lock_guard lock(mu_);
  auto it = counts_.find(std::string(key));
  if (it == counts_.end()) {
    return std::nullopt;
  }
  Counts c = it->second;
  advance(c, index);
  const double estimate = c.previous * (1.0 - into) + c.current;
  if (estimate < limit_) {
    return std::nullopt;
  }
  // When the estimate falls below the limit: within this window only the previous one's
  // share shrinks; failing that, at the next window's start (or later if this one alone
  // is over the limit, which takes as long as a whole window at most).
  const double windowSeconds = std::chrono::duration<double>(window_).count();
  double wait = windowSeconds;
  if (c.current < static_cast<std::uint32_t>(limit_) && c.previous > 0) {
    // previous * (1 - x) + current < limit  <=>  x > 1 - (limit - current) / previous
    const double x = 1.0 - (limit_ - static_cast<double>(c.current)) / c.previous;
    wait = (x - into) * windowSeconds;
  } else if (c.current >= static_cast<std::uint32_t>(limit_)) {
    // In the next window this one weighs current * (1 - y); below the limit once
    // y > 1 - limit / current.
    const double y = 1.0 - static_cast<double>(limit_) / c.current;
    wait = (1.0 - into + y) * windowSeconds;
  }
  return std::chrono::seconds(
      std::max<std::int64_t>(1, static_cast<std::int64_t>(std::ceil(wait))));
}

void Throttle::count(std::string_view key, Clock::time_point now) {
  if (limit_ <= 0) {
    return;
  }
  const std::int64_t index = now.time_since_epoch() / window_;
  std::lock_guard lock(mu_);
  if (counts_.size() >= nextPrune_) {
    prune(index);
  }
  Counts& c = counts_[std::string(key)];
  advance(c, index);
  ++c.current;
}

void Throttle::clear(std::string_view key) {
  std::lock_guard lock(mu_);
  counts_.erase(std::string(key));
}

std::string accountAtAddress(std::string_view canonicalEmail, std::string_view address) {
  std::string key(address);
  key += ' ';  // an address holds no space
  key += canonicalEmail;
  return key;
}

}  // namespace pages
