// A TCP listener serving HTTP/1.x, and the serving of one connection on the calling thread.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

// A request handler: fills the reply `w` for request `r`.
using Handler = std::function<void(Response& w, Request& r)>;

// Where the server writes its diagnostics (one message per call).
using Logger = std::function<void(std::string_view)>;

// How long a client may keep a connection busy without moving bytes, and how much
// memory its requests and waiting replies may hold.
struct Limits {
  // A request whose head or body has begun, or a reply being written, ends its
  // connection when no byte moves for this long. An idle keep-alive connection
  // (no byte of the next request yet) may wait without limit.
  std::chrono::milliseconds stall = std::chrono::seconds(60);
  // Bytes each connection may hold for its current request (buffered head, header
  // fields, body) and for a reply that waits on the client, without asking the
  // shared budget.
  std::size_t allowance = std::size_t{16} << 10;
  // Bytes that all connections of a server together may hold beyond their allowances.
  std::size_t sharedMemory = std::size_t{64} << 20;
};

// Memory shared by the connections of one server. A request that needs more than
// the budget has left fails instead of growing the process.
class MemoryBudget {
 public:
  explicit MemoryBudget(std::size_t limit) : limit_(limit) {}
  MemoryBudget(const MemoryBudget&) = delete;
  MemoryBudget& operator=(const MemoryBudget&) = delete;

  // Takes `n` bytes; false, taking nothing, when that would pass the limit.
  bool take(std::size_t n);
  // Gives back `n` bytes taken before.
  void give(std::size_t n);
  std::size_t used() const { return used_.load(std::memory_order_relaxed); }

 private:
  const std::size_t limit_;
  std::atomic<std::size_t> used_{0};
};

class Dispatcher;

// Accepts connections on one address and serves them on a pool of threads that
// grows while its threads are held up; a connection waiting for its next request
// holds no thread.
class Listener {
 public:
  Listener(std::string addr, Handler handler, Logger log, Limits limits = {});
  ~Listener();

  // Raises the soft descriptor limit to the hard one, opens the listener on addr
  // ("host:port", empty host = every interface) and serves until accepting fails
  // for good. Returns only with that failure's text.
  std::string listenAndServe();

 private:
  void connectionClosed();

  std::string addr_;
  Handler handler_;
  Logger log_;
  Limits limits_;
  MemoryBudget budget_;
  // Open connections, and a signal for the accept loop when one closes and frees
  // its descriptor.
  std::mutex mu_;
  std::condition_variable closed_;
  std::size_t open_ = 0;
  std::unique_ptr<Dispatcher> dispatcher_;
};

// Serves one accepted connection until it closes, under `limits`; memory beyond the
// connection's allowance comes from `budget`.
void serveConnection(int fd, const Handler& handler, const Logger& log, const Limits& limits,
                     MemoryBudget& budget);

// The same with the default limits and one budget shared by every such call (tools, tests).
void serveConnection(int fd, const Handler& handler, const Logger& log);

}  // namespace http
