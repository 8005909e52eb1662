// The metrics and their exposition.
#include "server/metrics.h"

#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "server/config.h"

namespace server {

namespace {

// Upper bounds in seconds, for request latencies. Each bounds array must stay in ascending order,
// because Histogram::observe() stops at the first bound that is not exceeded.
constexpr double kRequestBounds[] = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                     0.1,    0.25,  0.5,    1,     2.5,  5,     10};
// Service calls get coarser buckets that reach 30 s, where the request bounds stop at 10 s.
constexpr double kServiceBounds[] = {0.01, 0.025, 0.05, 0.1, 0.25, 0.5, 1, 2.5, 5, 10, 15, 30};
// Commits start at a tenth of a millisecond and end at 2.5 s; anything slower is counted only
// under +Inf.
constexpr double kCommitBounds[] = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01,
                                    0.025,  0.05,    0.1,    0.25,  0.5,    1,     2.5};

// Relaxed order is enough because each counter stands alone: no increment is lost, but a reader
// may see two counters change in either order.
constexpr auto kRelaxed = std::memory_order_relaxed;

std::string number(double v) {
  char buf[40];
  std::snprintf(buf, sizeof buf, "%.17g", v);
  return buf;
}

// Starts a metric family, so it is called once, before all samples of that name. The help text is
// copied unescaped and must hold no line feed or bare backslash; the callers pass literals.
void head(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += help;
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += type;
  out += '\n';
}

// One sample line: the name, its labels if any, and the value as written.
void sampleLine(std::string& out, std::string_view name, std::string_view labels,
                std::string_view value) {
  out += name;
  if (!labels.empty()) {
    out += '{';
    out += labels;
    out += '}';
  }
  out += ' ';
  out += value;
  out += '\n';
}

// Counts take this overload and are printed as integers, exact even above 2^53 where a double
// would round. A plain int argument would be ambiguous between the two overloads, which is why
// callers spell out std::uint64_t.
void sample(std::string& out, std::string_view name, std::string_view labels, std::uint64_t v) {
  sampleLine(out, name, labels, std::to_string(v));
}

void sample(std::string& out, std::string_view name, std::string_view labels, double v) {
  sampleLine(out, name, labels, number(v));
}

}  // namespace

std::string labelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // One pass over the input means the added backslashes are not escaped again: a"b becomes a\"b,
    // and a single backslash becomes two.
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\n') {
      out += "\\n";
    } else {
      out += c;
    }
  }
  return out;
}

std::size_t metricShard() {
  // Threads are numbered in the order of their first call, and the number wraps at the shard
  // count. With 8 shards the ninth thread shares shard 0 with the first, so the slots must be
  // atomic even though a thread keeps to one shard.
  static std::atomic<std::size_t> next{0};
  thread_local const std::size_t mine = next.fetch_add(1, kRelaxed) % kMetricShards;
  return mine;
}

namespace {

// Slots of 8 bytes padded up to whole 64-byte lines.
std::size_t padded(std::size_t slots) { return (slots + 7) / 8 * 8; }

}  // namespace

// Two slots are needed beyond the bounds: one for durations above them all and one for the sum.
// For 14 bounds that makes 16 slots, already a multiple of 8; 12 bounds need 14 and are padded to
// 16. make_unique value-initialises the array, so every count starts at zero.
Histogram::Histogram(std::span<const double> bounds)
    : bounds_(bounds.begin(), bounds.end()),
      stride_(padded(bounds.size() + 2)),
      slots_(std::make_unique<std::atomic<std::uint64_t>[]>(stride_ * kMetricShards)) {}

void Histogram::observe(std::chrono::microseconds took) {
  const double seconds = static_cast<double>(took.count()) / 1e6;
  std::size_t i = 0;
  // A duration equal to a bound belongs to that bound, as le means less than or equal. With the
  // request bounds, 3000 µs is 0.003 s, passes 0.0005, 0.001 and 0.0025, and stops at index 3
  // (0.005). A duration over 10 s ends at index 14, the slot above all bounds.
  while (i < bounds_.size() && seconds > bounds_[i]) {
    ++i;
  }
  std::atomic<std::uint64_t>* shard = &slots_[metricShard() * stride_];
  shard[i].fetch_add(1, kRelaxed);
  // A negative duration would turn into a huge number in the unsigned cast and ruin the sum for
  // good, so it adds 0 here; it is still counted, in the first bucket.
  shard[bounds_.size() + 1].fetch_add(
      static_cast<std::uint64_t>(std::max<std::int64_t>(0, took.count())), kRelaxed);
}

void Histogram::write(std::string& out, std::string_view name, std::string_view labels) const {
  const std::string bucket = std::string(name) + "_bucket";
  // The comma is added only when there are labels to separate from le, so an empty set gives
  // {le="0.5"} and not {,le="0.5"}.
  const std::string prefix = labels.empty() ? std::string() : std::string(labels) + ",";
  // The +Inf bucket and _count are both the sum of the buckets read here, so they agree
  // whatever observations arrive meanwhile.
  auto total = [&](std::size_t slot) {
    std::uint64_t n = 0;
    for (std::size_t s = 0; s < kMetricShards; ++s) {
      n += slots_[s * stride_ + slot].load(kRelaxed);
    }
    return n;
  };
  // The slots hold separate counts, and the format wants cumulative ones: slots of 2, 3, 0 and 1
  // are written as 2, 5, 5 and 6. The loop runs one step past the bounds to take in the slot above
  // them all.
  std::uint64_t running = 0;
  for (std::size_t i = 0; i <= bounds_.size(); ++i) {
    running += total(i);
    const std::string le = i < bounds_.size() ? number(bounds_[i]) : "+Inf";
    sample(out, bucket, prefix + "le=\"" + le + "\"", running);
  }
  // The sum is loaded after the buckets, so an observation arriving during the scrape may be in
  // one and not yet in the other. It is kept in whole microseconds and turned into seconds only
  // here.
  sample(out, std::string(name) + "_sum", labels,
         static_cast<double>(total(bounds_.size() + 1)) / 1e6);
  sample(out, std::string(name) + "_count", labels, running);
}

Metrics::Route::Route(std::string p)
    : pattern(std::move(p)),
      byClass(std::make_unique<std::atomic<std::uint64_t>[]>(8 * kMetricShards)),
      latency(kRequestBounds) {}

Metrics::Metrics(std::vector<std::string> routes)
    : service_(kServiceBounds), commits_(kCommitBounds) {
  for (auto& r : routes) {
    routes_.push_back(std::make_unique<Route>(std::move(r)));
  }
  // This must stay the last entry, since routeFor() falls back to the back of the list. The list
  // does not change after construction, so requests search it without a lock.
  routes_.push_back(std::make_unique<Route>("other"));
  // Gives the bought series a value of 0 before the first sale. The failure series appear only
  // once a failure of their kind has happened.
  purchases_[{"bought", ""}] = 0;
}

Metrics::Route& Metrics::routeFor(std::string_view pattern) {
  // The bound leaves out the last entry, which is the result when nothing matches. Names are
  // compared exactly, so the caller passes the route's pattern and not the requested path.
  for (std::size_t i = 0; i + 1 < routes_.size(); ++i) {
    if (routes_[i]->pattern == pattern) {
      return *routes_[i];
    }
  }
  return *routes_.back();
}

void Metrics::request(std::string_view route, int status, std::chrono::microseconds took) {
  Route& r = routeFor(route);
  const int cls = status / 100;
  // A status outside 100 to 599 raises no class counter, but its duration is still observed, so a
  // route's latency count can exceed the sum of its classes. A 404 has class 4 and goes to slot 3
  // of the shard's run of 8.
  if (cls >= 1 && cls <= 5) {
    r.byClass[metricShard() * 8 + static_cast<std::size_t>(cls - 1)].fetch_add(1, kRelaxed);
  }
  r.latency.observe(took);
}

void Metrics::signIn(bool ok) { (ok ? signInsOk_ : signInsFailed_).fetch_add(1, kRelaxed); }

void Metrics::registered() { registrations_.fetch_add(1, kRelaxed); }

// Sold and failed calls share one duration histogram; only the counters tell them apart.
void Metrics::serviceCall(std::chrono::microseconds took, bool sold) {
  service_.observe(took);
  (sold ? serviceSold_ : serviceFailed_).fetch_add(1, kRelaxed);
}

// Both maps change under one lock, and render() takes the same lock to read them, so the totals by
// outcome and by held place agree in a scrape.
void Metrics::purchase(std::string_view outcome, std::string_view kind, std::string_view held) {
  std::lock_guard lock(purchasesMu_);
  ++purchases_[{std::string(outcome), std::string(kind)}];
  ++held_[std::string(held)];
}

void Metrics::purchasesUnknown(std::size_t n) { purchasesUnknown_.fetch_add(n, kRelaxed); }

void Metrics::commit(std::chrono::microseconds took) { commits_.observe(took); }

// Safe to call while other threads count, but not a snapshot: each counter is loaded at its own
// moment, and only the purchase maps are read together.
std::string Metrics::render(const Gauges& gauges) const {
  std::string out;
  out.reserve(16384);
  head(out, "storefront_build_info", "gauge", "The running build; its version is a label.");
  sample(out, "storefront_build_info", "version=\"" + labelValue(kVersion) + "\"",
         std::uint64_t{1});

  head(out, "storefront_http_requests_total", "counter",
       "Requests answered on the public listener, by route and status class.");
  // All samples of a family must follow its header together, so the routes are walked once for the
  // counters and again for the latencies. All five classes are written even at zero.
  for (const auto& r : routes_) {
    for (std::size_t cls = 1; cls <= 5; ++cls) {
      std::uint64_t n = 0;
      for (std::size_t s = 0; s < kMetricShards; ++s) {
        // The index must match the one in request(): eight slots per shard, class 1 first.
        n += r->byClass[s * 8 + cls - 1].load(kRelaxed);
      }
      sample(out, "storefront_http_requests_total",
             "route=\"" + labelValue(r->pattern) + "\",code=\"" + std::to_string(cls) + "xx\"", n);
    }
  }
  head(out, "storefront_http_request_duration_seconds", "histogram",
       "Time from a request's complete head to its reply's last byte, by route.");
  for (const auto& r : routes_) {
    r->latency.write(out, "storefront_http_request_duration_seconds",
                     "route=\"" + labelValue(r->pattern) + "\"");
  }

  head(out, "storefront_signins_total", "counter", "Sign-ins, by result.");
  sample(out, "storefront_signins_total", "result=\"ok\"", signInsOk_.load(kRelaxed));
  sample(out, "storefront_signins_total", "result=\"failed\"", signInsFailed_.load(kRelaxed));
  head(out, "storefront_registrations_total", "counter", "Accounts registered.");
  sample(out, "storefront_registrations_total", "", registrations_.load(kRelaxed));

  {
    std::lock_guard lock(purchasesMu_);
    head(out, "storefront_purchases_total", "counter",
         "Purchases finished, by outcome and, for failures, the kind of failure.");
    for (const auto& [key, n] : purchases_) {
      sample(out, "storefront_purchases_total",
             "outcome=\"" + labelValue(key.first) + "\",kind=\"" +
                 labelValue(key.second.empty() ? "none" : key.second) + "\"",
             n);
    }
    head(out, "storefront_purchase_outcomes_held_total", "counter",
         "Purchase outcomes by where they were kept: committed to the database, journaled "
         "for a later replay, or held in memory only.");
    // Listing the places here writes all three series from the start, with 0 for one not yet seen.
    // A place under another name would be counted in held_ but not written, so a new one has to be
    // added here too.
    for (const char* where : {"database", "journal", "memory"}) {
      auto it = held_.find(where);
      sample(out, "storefront_purchase_outcomes_held_total", std::string("held=\"") + where + "\"",
             it == held_.end() ? 0 : it->second);
    }
  }
  head(out, "storefront_purchases_unknown_total", "counter",
       "Purchases given an unknown outcome because none was recorded in time.");
  sample(out, "storefront_purchases_unknown_total", "", purchasesUnknown_.load(kRelaxed));

  head(out, "storefront_service_call_duration_seconds", "histogram",
       "Calls to the configuration service, from asking to its answer or failure.");
  service_.write(out, "storefront_service_call_duration_seconds", "");
  head(out, "storefront_service_calls_total", "counter", "Calls to the configuration service.");
  sample(out, "storefront_service_calls_total", "result=\"sold\"", serviceSold_.load(kRelaxed));
  sample(out, "storefront_service_calls_total", "result=\"failed\"", serviceFailed_.load(kRelaxed));

  head(out, "storefront_store_commit_duration_seconds", "histogram",
       "Changes committed to the database, from submitting to the commit's end.");
  commits_.write(out, "storefront_store_commit_duration_seconds", "");

  // One row per listener metric, with exactly one of the two member pointers set. There are two
  // because the listener's fields have two declared types, and a member pointer of one type does
  // not convert to the other.
  struct Gauge {
    const char* name;
    const char* type;
    const char* help;
    std::uint64_t Gauges::Listener::*counter;
    std::size_t Gauges::Listener::*size;
  };
  const Gauge listenerGauges[] = {
      {"storefront_connections_open", "gauge", "Connections open now.", nullptr,
       &Gauges::Listener::open},
      {"storefront_connections_idle", "gauge",
       "Connections parked between requests, waiting for the next one.", nullptr,
       &Gauges::Listener::idle},
      {"storefront_connections_handling", "gauge", "Connections with a handler running or queued.",
       nullptr, &Gauges::Listener::handling},
      {"storefront_memory_budget_used_bytes", "gauge",
       "Bytes of the connection memory budget in use.", nullptr, &Gauges::Listener::memoryUsed},
      {"storefront_memory_budget_limit_bytes", "gauge", "The connection memory budget.", nullptr,
       &Gauges::Listener::memoryLimit},
      {"storefront_connections_accepted_total", "counter", "Connections accepted.",
       &Gauges::Listener::accepted, nullptr},
      {"storefront_connections_evicted_total", "counter",
       "Connections closed to make room for others.", &Gauges::Listener::evicted, nullptr},
      {"storefront_connections_stalled_total", "counter",
       "Connections closed because no byte moved for too long.", &Gauges::Listener::stalled,
       nullptr},
      {"storefront_requests_busy_total", "counter",
       "Requests answered busy: their queue or the memory budget had no room.",
       &Gauges::Listener::busy, nullptr},
  };
  for (const auto& g : listenerGauges) {
    head(out, g.name, g.type, g.help);
    for (const auto& l : gauges.listeners) {
      // A null counter means the row uses size, so a row with both null must not be added.
      const std::uint64_t v = g.counter ? l.*(g.counter) : l.*(g.size);
      sample(out, g.name, "listener=\"" + labelValue(l.name) + "\"", v);
    }
  }
  head(out, "storefront_pool_threads", "gauge", "Threads of each worker pool.");
  for (const auto& p : gauges.pools) {
    sample(out, "storefront_pool_threads", "pool=\"" + labelValue(p.name) + "\"",
           std::uint64_t{p.threads});
  }
  head(out, "storefront_pool_queued", "gauge", "Jobs waiting in each worker pool's queue.");
  for (const auto& p : gauges.pools) {
    sample(out, "storefront_pool_queued", "pool=\"" + labelValue(p.name) + "\"",
           std::uint64_t{p.queued});
  }
  head(out, "storefront_pool_running", "gauge", "Jobs running in each worker pool.");
  for (const auto& p : gauges.pools) {
    sample(out, "storefront_pool_running", "pool=\"" + labelValue(p.name) + "\"",
           std::uint64_t{p.running});
  }
  out += processMetrics();
  return out;
}

std::string processMetrics() {
  std::string out;
  // The kernel gives CPU and start times in clock ticks and resident memory in pages, so both
  // units are asked for at run time. At 100 ticks a second, 250 ticks are 2.5 s.
  const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  const double pageSize = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // /proc/self/stat: the fields after the command's closing parenthesis.
  std::ifstream statFile("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
  std::vector<std::string> fields;
  // The command name may itself contain spaces and parentheses, so the fields are split only after
  // the last closing one. Two characters are skipped, the parenthesis and the space after it.
  if (auto close = stat.rfind(')'); close != std::string::npos) {
    std::istringstream rest(stat.substr(close + 2));
    std::string f;
    while (rest >> f) {
      fields.push_back(f);
    }
  }
  // Field numbers as proc(5) gives them, less the two before the parenthesis.
  auto field = [&](std::size_t number) -> double {
    // The first entry is field 3, so field(14) reads index 11. A field that is absent, as when the
    // file could not be read, gives 0.
    const std::size_t i = number - 3;
    return i < fields.size() ? std::strtod(fields[i].c_str(), nullptr) : 0;
  };
  head(out, "process_cpu_seconds_total", "counter", "User and system CPU time spent in seconds.");
  // Fields 14 and 15 are user and system time in ticks.
  sample(out, "process_cpu_seconds_total", "", (field(14) + field(15)) / ticks);
  head(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.");
  // Field 24 counts pages, whereas field 23 below is already in bytes.
  sample(out, "process_resident_memory_bytes", "", field(24) * pageSize);
  head(out, "process_virtual_memory_bytes", "gauge", "Virtual memory size in bytes.");
  sample(out, "process_virtual_memory_bytes", "", field(23));
  head(out, "process_threads", "gauge", "Threads of the process.");
  sample(out, "process_threads", "", field(20));

  double bootTime = 0;
  std::ifstream procStat("/proc/stat");
  for (std::string line; std::getline(procStat, line);) {
    // The btime line holds the boot time in seconds since the epoch; its number starts after the
    // six characters matched here.
    if (line.starts_with("btime ")) {
      bootTime = std::strtod(line.c_str() + 6, nullptr);
      break;
    }
  }
  head(out, "process_start_time_seconds", "gauge",
       "Start time of the process since unix epoch in seconds.");
  // Field 22 is the start time in ticks after boot, so it is turned into seconds and added to the
  // boot time.
  sample(out, "process_start_time_seconds", "", bootTime + field(22) / ticks);

  std::size_t fds = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d)) {
      // Skips the "." and ".." entries; the others are named by descriptor number.
      if (e->d_name[0] != '.') {
        ++fds;
      }
    }
    ::closedir(d);
    --fds;  // the directory's own descriptor
  }
  head(out, "process_open_fds", "gauge", "Number of open file descriptors.");
  sample(out, "process_open_fds", "", std::uint64_t{fds});
  // Zeroed first, so the limit is written as 0 if getrlimit() fails.
  rlimit limit{};
  ::getrlimit(RLIMIT_NOFILE, &limit);
  head(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.");
  // The soft limit is the one in force when a descriptor is opened; the hard limit only caps how
  // far it may be raised.
  sample(out, "process_max_fds", "", static_cast<std::uint64_t>(limit.rlim_cur));
  return out;
}

}  // namespace server
