// Serves connections on a small pool of threads. A connection waiting for its next
// request sits in an epoll set instead of holding a thread. A thread that waits (a
// remote call, a disk sync, a password check: marked with common::Blocking) has
// another take its place at once; when threads are held up without saying so (a
// client slow to take its reply), the pool grows after a moment. Threads no longer
// needed wait as spares for a while, then end.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking.h"
#include "http/server.h"

namespace http {

class Dispatcher final : private common::BlockingObserver {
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
  std::size_t threads() const;

 private:
  struct Slot;

  void enterBlocking() override;
  void leaveBlocking() override;

  void work();
  void watch();
  // Takes a readiness report (`peerDone`: it says the client's stream ended): serves its
  // connection when no other thread does, else leaves it marked for the one that does.
  void take(std::uint64_t report, bool peerDone);
  Slot* slotAt(std::size_t index) const;
  // Serves `slot` until it waits with nothing more reported, or closes.
  void serve(Slot* slot);
  void finish(Slot* slot);
  // Threads free to take ready connections (in epoll_wait or serving, not waiting).
  long active() const;
  // One more thread to take ready connections: a spare woken, or a new one.
  void addWorkerLocked();
  void spawnLocked();
  // After serving: while more threads are free than needed, the calling one waits as
  // a spare; false when it is to end.
  bool stayAfterServing();
  // Takes the calling worker out of the pool; it returns right after.
  void retireLocked();

  Handler handler_;
  Logger log_;
  Limits limits_;
  MemoryBudget& budget_;
  Closed closed_;
  long base_;
  int epoll_ = -1;
  int wake_ = -1;

  std::mutex mu_;
  // Slots free for the next connection. A slot's memory is never given back while the
  // pool runs: a report read from the epoll set just before its connection closed may
  // still name it (see Slot).
  std::vector<Slot*> free_;
  // Slots by number, in blocks that are made as connections grow and never move: a
  // report names its slot by number, read here without the lock.
  std::unique_ptr<std::atomic<Slot*>[]> blocks_;
  std::size_t slotCount_ = 0;  // under mu_
  // Changed under mu_, read without it for the check after every request.
  std::atomic<long> workers_{0};
  std::atomic<long> blocked_{0};
  std::atomic<long> spares_{0};
  // Wake-ups handed to spares and not yet taken.
  long tokens_ = 0;
  bool spawnFailed_ = false;
  std::condition_variable spareCv_;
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
