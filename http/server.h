// The HTTP/1.x server: one event loop per core in which every connection waits without
// holding a thread, handlers that run at once on the loop or on the bounded executor their
// route names, and one memory budget for every byte a client makes the server hold.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "http/request.h"
#include "http/response.h"

namespace http {

// A request handler: fills the reply `w` for request `r`.
using Handler = std::function<void(Response& w, Request& r)>;

// Where the server writes its diagnostics (one message per call).
using Logger = std::function<void(std::string_view)>;

// What the server lets clients hold: time, memory and connections.
struct Limits {
  // A request whose head or body has begun, or a reply being written, ends its
  // connection when no byte moves for this long. A keep-alive connection waiting for
  // the first byte of its next request has no time limit.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // Bytes all connections together may hold: unfinished heads, header fields, bodies
  // and replies waiting on their clients. A quarter is kept for requests that are ready
  // to be served: unfinished heads, large bodies and waiting replies never take it.
  std::size_t memory = std::size_t{48} << 20;
  // Connections open at once; lowered to fit the descriptor limit. Past it, the oldest
  // connection with an unfinished head is closed first, then the longest idle one.
  std::size_t connections = 32768;
  // Connections whose request head has begun and is not complete; past it, the oldest
  // of them is closed.
  std::size_t unfinishedHeads = 8192;
  // Event loops: one per core when 0.
  std::size_t loops = 0;
};

// Memory shared by the connections of one server. A request that needs more than the
// budget has left fails instead of growing the process.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Whether a take may use the quarter kept for requests ready to be served.
  enum class Reserve { kKeep, kUse };
  // Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool take(std::size_t n, Reserve reserve);
  // Gives back `n` bytes taken before.
  void give(std::size_t n);
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }
  std::size_t limit() const { return limit_; }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

// Where a request's handler runs.
struct Lane {
  // Null: on the connection's own loop, at once; the handler must not wait.
  common::Executor* executor = nullptr;
  // Whom the request is for (an account, a customer), so that one key flooding the
  // executor's queue cannot keep the others out.
  std::string key;
};

// What one request came to, reported once its reply has been sent or the connection
// ended while sending it: for request logs and metrics.
struct Exchanged {
  std::string method;
  std::string target;         // as sent
  std::string remoteAddr;     // the peer
  std::string forwardedFor;   // its X-Forwarded-For fields, joined by ", "; empty when none
  std::string requestId;      // the reply's X-Request-Id, if the site set one
  std::string_view servedBy;  // the reply's servedBy
  int status = 0;
  std::uint64_t bytes = 0;            // bytes of the reply sent, head included
  std::chrono::microseconds took{0};  // from the request's head being complete to the last byte
  bool complete = false;              // the whole reply went out
};

// What a server serves.
class Site {
 public:
  virtual ~Site() = default;
  // How many bytes of this request's body are read and kept for its handler; a longer
  // body is not read (it counts as absent, and the connection closes after the reply).
  // 0: the body is read and dropped, up to a small limit. By default the form rules.
  virtual std::size_t bodyLimit(const Request& head) const;
  // Where the handler of this request (its body read) runs.
  virtual Lane lane(Request& /*r*/) const { return {}; }
  // Serves the request.
  virtual void serve(Response& w, Request& r) const = 0;
  // The reply when the request's lane has no room for it, or its body no room in
  // memory: 503, asking to come back in a few seconds.
  virtual void busy(Response& w, const Request& r) const;
  // Whether exchanged() is wanted: the record costs a few copies per request.
  virtual bool observes() const { return false; }
  // A request's outcome (only when observes()); on the connection's loop, so quick.
  virtual void exchanged(const Exchanged& /*e*/) const {}
};

// A site that serves every request with one handler on its loop, keeping every body of
// up to `bodyLimit` bytes whatever its type (tools and tests).
class HandlerSite : public Site {
 public:
  explicit HandlerSite(Handler handler, std::size_t bodyLimit = kMaxUrlEncodedBody)
      : handler_(std::move(handler)), bodyLimit_(bodyLimit) {}
  std::size_t bodyLimit(const Request&) const override { return bodyLimit_; }
  void serve(Response& w, Request& r) const override { handler_(w, r); }

 private:
  Handler handler_;
  std::size_t bodyLimit_;
};

// Counts for an operator.
struct Stats {
  std::size_t open = 0;             // connections open now
  std::size_t idle = 0;             // of them, waiting for their next request
  std::size_t unfinishedHeads = 0;  // of them, with a request head begun
  std::size_t handling = 0;         // of them, with a handler running or queued
  std::size_t memoryUsed = 0;       // bytes of the budget taken
  std::size_t memoryLimit = 0;
  std::uint64_t accepted = 0;  // connections accepted since start
  std::uint64_t evicted = 0;   // closed to make room (too many open or unfinished)
  std::uint64_t stalled = 0;   // closed by the stall limit
  std::uint64_t busy = 0;      // requests answered busy
};

class Loop;

class Server {
 public:
  Server(const Site& site, Logger log, Limits limits = {});
  // Stops (without grace) and waits for every handler still running.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Raises the soft descriptor limit to the hard one and opens the listening socket on
  // `addr` ("host:port", empty host = every interface); the failure's text otherwise.
  std::expected<void, std::string> listen(const std::string& addr);
  // The port listened on, once listening.
  int port() const { return port_; }
  // Serves on the calling thread and one more thread per further loop, until stop()
  // has finished or accepting fails for good (that failure's text).
  std::expected<void, std::string> serve();
  // Serves on threads of its own and returns at once.
  std::expected<void, std::string> start();
  // Stops accepting, closes idle connections and lets requests in flight finish, their
  // replies written, for at most `grace`; then closes what is left. Returns at once;
  // serve() returns (or the destructor finishes) when it is done. Any thread may call it.
  void stop(std::chrono::milliseconds grace);
  // Serves an already connected socket, which the server then owns.
  void adopt(int fd);
  // Serves, on the calling thread, the sockets adopted so far until all have closed.
  void serveAdopted();

  // Event loop threads (the calling thread of serve() among them).
  std::size_t loops() const { return loops_.size(); }
  Stats stats() const;
  MemoryBudget& budget() { return budget_; }

 private:
  friend class Loop;
  std::expected<void, std::string> makeLoops();
  // Logs `message` unless a line went out less than a minute ago.
  void logOnce(const std::string& message);
  // Called by each loop as it stops watching the listener; the last one shuts the
  // listening socket, so that new connections are refused rather than left waiting in its
  // queue while requests in flight finish.
  void loopLeftListener();

  const Site& site_;
  Logger log_;
  Limits limits_;
  MemoryBudget budget_;
  int listenFd_ = -1;
  int port_ = 0;
  std::size_t fdCeiling_ = static_cast<std::size_t>(-1);  // connections the descriptors allow
  std::size_t maxOpenPerLoop_ = 0;
  std::size_t maxHeadsPerLoop_ = 0;
  std::vector<std::unique_ptr<Loop>> loops_;
  std::vector<std::thread> threads_;
  std::atomic<std::size_t> nextLoop_{0};
  std::atomic<std::size_t> loopsListening_{0};
  // Guards the making of the loops against stop() and stats() from other threads. A stop
  // asked for before the loops exist (a signal early in start-up) waits in stopAt_, and
  // the loops begin stopping as soon as they are made.
  mutable std::mutex stopMu_;
  std::optional<std::chrono::steady_clock::time_point> stopAt_;
  std::mutex logMu_;
  std::optional<std::chrono::steady_clock::time_point> lastLogged_;
};

// Serves one connected socket on the calling thread until it closes (tools and tests).
void serveConnection(int fd, const Handler& handler, const Logger& log, const Limits& limits = {});

}  // namespace http
