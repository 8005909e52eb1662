// Counting what one address or account does over a sliding window, in this process's memory,
// to refuse the attempt beyond a limit.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace pages {

// At most `limit` events per key in any `window` (0 turns the limit off). The count is the
// sliding-window estimate of two fixed windows: the current one's events plus the previous
// one's weighted by how much of it the sliding window still covers. Keys whose windows have
// both passed are forgotten, so memory follows the keys of the last two windows.
class Throttle {
 public:
  using Clock = std::chrono::steady_clock;
  Throttle(int limit, std::chrono::seconds window);

  // How long until `key` may act again, when it has reached the limit; nothing else.
  std::optional<std::chrono::seconds> blocked(std::string_view key,
                                              Clock::time_point now = Clock::now());
  // Counts one event of `key`.
  void count(std::string_view key, Clock::time_point now = Clock::now());
  // Forgets `key` (a success that ends a run of failures).
  void clear(std::string_view key);
  bool on() const { return limit_ > 0; }

 private:
  struct Counts {
    std::int64_t window = 0;  // index of the current fixed window
    std::uint32_t current = 0, previous = 0;
  };
  // The key's counts moved on to window `index`.
  static void advance(Counts& c, std::int64_t index);
  void prune(std::int64_t index);

  const int limit_;
  const Clock::duration window_;
  std::mutex mu_;  // guards counts_ and nextPrune_
  std::unordered_map<std::string, Counts> counts_;
  std::size_t nextPrune_ = 1024;
};

// The key failed sign-ins are counted under for one account (by its canonical e-mail) from
// one address.
std::string accountAtAddress(std::string_view canonicalEmail, std::string_view address);

}  // namespace pages
