// Serves connections on a small pool of threads. A connection waiting for its next
// request sits in an epoll set instead of holding a thread; the pool grows while all
// its threads are held up (a slow remote call, a password check, a client slow to
// take its reply) and shrinks again when threads stay idle.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_set>

#include "http/server.h"

namespace http {

class Dispatcher {
 public:
  // Called once for every connection when it has been closed.
  using Closed = std::function<void()>;

  // Threads kept however idle: `threads`, or the number of cores when 0.
  Dispatcher(Handler handler, Logger log, Limits limits, MemoryBudget& budget, Closed closed,
             std::size_t threads = 0);
  // Ends every connection (in-flight requests see their socket shut) and waits for
  // every thread of the pool.
  ~Dispatcher();
  Dispatcher(const Dispatcher&) = delete;
  Dispatcher& operator=(const Dispatcher&) = delete;

  // Opens the epoll set and starts the pool; the failure's text otherwise.
  std::expected<void, std::string> start();
  // Takes over accepted connection `fd`: serves it, then closes it.
  void add(int fd);
  // Threads in the pool now.
  std::size_t threads();

 private:
  struct Slot;

  void work();
  void watch();
  // Serves `slot` until it waits or closes, then watches it again or ends it.
  void serve(Slot* slot);
  // Hands `slot` to the epoll set (`first`: not yet in it); false when that fails.
  bool arm(Slot* slot, bool first);
  void finish(Slot* slot);
  void spawnLocked();
  // Takes the calling worker out of the pool; it returns right after.
  void retireLocked();

  Handler handler_;
  Logger log_;
  Limits limits_;
  MemoryBudget& budget_;
  Closed closed_;
  std::size_t base_;
  int epoll_ = -1;
  int wake_ = -1;

  std::mutex mu_;
  std::unordered_set<Slot*> slots_;
  std::size_t workers_ = 0;
  bool spawnFailed_ = false;
  std::condition_variable allBusy_;
  std::condition_variable workersDone_;
  std::atomic<bool> stopping_{false};
  std::atomic<bool> watcherAsleep_{false};
  // Workers waiting in epoll_wait, and dispatches finished: when no worker waits and
  // nothing finishes for a while, every thread is held up and one more is started.
  std::atomic<std::size_t> idle_{0};
  std::atomic<std::uint64_t> progress_{0};
  std::thread watcher_;
};

}  // namespace http
