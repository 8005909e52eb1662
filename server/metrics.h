// Counters, gauges and histograms for /metrics, in the Prometheus text format (0.0.4).
// Counting is a few relaxed atomic additions, cheap enough for every request; the per-request
// ones are kept in several shards (a thread keeps to one) so that event loops on different
// cores do not pass the same cache line back and forth. A scrape adds the shards up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace server {

// Shards of the per-request counters; a thread always adds to the same one.
inline constexpr std::size_t kMetricShards = 8;
std::size_t metricShard();

// Counts of observed durations under fixed upper bounds (in seconds).
class Histogram {
 public:
  explicit Histogram(std::span<const double> bounds);
  void observe(std::chrono::microseconds took);
  // Appends the _bucket lines (cumulative, the last one le="+Inf"), _sum and _count of
  // `name`; `labels` ("a=\"b\"" or empty) go before le.
  void write(std::string& out, std::string_view name, std::string_view labels) const;

 private:
  std::vector<double> bounds_;
  // Per shard, a run of `stride_` slots: a count per bound, one above all, then the sum of
  // the durations in microseconds; the run is padded to whole cache lines.
  std::size_t stride_;
  std::unique_ptr<std::atomic<std::uint64_t>[]> slots_;
};

// What only the caller knows at the time of a scrape.
struct Gauges {
  struct Listener {
    std::string name;  // "public", "admin"
    std::size_t open = 0, idle = 0, handling = 0;
    std::size_t memoryUsed = 0, memoryLimit = 0;
    std::uint64_t accepted = 0, evicted = 0, stalled = 0, busy = 0;
  };
  std::vector<Listener> listeners;
  struct Pool {
    std::string name;
    std::size_t threads = 0, queued = 0, running = 0;
  };
  std::vector<Pool> pools;
};

class Metrics {
 public:
  // `routes`: the route patterns requests are counted by; any other reply (the router's
  // own) is counted under "other".
  explicit Metrics(std::vector<std::string> routes);
  Metrics(const Metrics&) = delete;
  Metrics& operator=(const Metrics&) = delete;

  void request(std::string_view route, int status, std::chrono::microseconds took);
  void signIn(bool ok);
  void registered();
  void serviceCall(std::chrono::microseconds took, bool sold);
  // `outcome` "bought" or "failed"; `kind` the failure's kind (empty when bought); `held`
  // where the outcome is kept ("database", "journal", "memory").
  void purchase(std::string_view outcome, std::string_view kind, std::string_view held);
  void purchasesUnknown(std::size_t n);
  void commit(std::chrono::microseconds took);

  // The whole exposition: these metrics, the gauges, the build and the process.
  std::string render(const Gauges& gauges) const;

 private:
  struct Route {
    std::string pattern;
    // Per shard, 1xx..5xx, padded to a cache line.
    std::unique_ptr<std::atomic<std::uint64_t>[]> byClass;
    Histogram latency;
    explicit Route(std::string p);
  };
  Route& routeFor(std::string_view pattern);

  std::vector<std::unique_ptr<Route>> routes_;  // the last one is "other"
  std::atomic<std::uint64_t> signInsOk_{0};
  std::atomic<std::uint64_t> signInsFailed_{0};
  std::atomic<std::uint64_t> registrations_{0};
  std::atomic<std::uint64_t> purchasesUnknown_{0};
  Histogram service_;
  std::atomic<std::uint64_t> serviceSold_{0};
  std::atomic<std::uint64_t> serviceFailed_{0};
  Histogram commits_;
  // Purchases are few: a lock and a map keep every (outcome, kind) and held count.
  mutable std::mutex purchasesMu_;
  std::map<std::pair<std::string, std::string>, std::uint64_t> purchases_;
  std::map<std::string, std::uint64_t> held_;
};

// The standard process_* metrics, read from /proc/self.
std::string processMetrics();

// `text` as a label value: backslash, double quote and line feed escaped.
std::string labelValue(std::string_view text);

}  // namespace server
