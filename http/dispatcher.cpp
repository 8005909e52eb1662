// The connection pool: an epoll set of connections waiting for their next request,
// worker threads that take ready ones, spares that stand in for waiting workers, and a
// watcher that adds a worker when every worker is held up without saying so.
#include "http/dispatcher.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <system_error>

#include "http/connection.h"

namespace http {

namespace {

// With every worker busy, this long without one finishing means they are all held up.
constexpr auto kStuckAfter = std::chrono::milliseconds(3);
// A worker beyond the kept ones ends after this long without work, or as a spare.
constexpr int kIdleExitMs = 10000;
constexpr auto kSpareFor = std::chrono::milliseconds(kIdleExitMs);
// A bound on the pool, far above what serving needs, against a runaway.
constexpr long kMaxThreads = 10000;

}  // namespace

struct Dispatcher::Slot {
  Slot(int fd, Dispatcher& d) : conn(fd, d.handler_, d.log_, d.limits_, d.budget_, true) {}

  Connection conn;
  // Released before the slot goes into the epoll set, acquired by the worker that takes
  // it out: the kernel already orders the two, this says so to the thread sanitizer.
  std::atomic<std::uint32_t> handoff{0};
};

Dispatcher::Dispatcher(Handler handler, Logger log, Limits limits, MemoryBudget& budget,
                       Closed closed, std::size_t threads)
    : handler_(std::move(handler)),
      log_(std::move(log)),
      limits_(limits),
      budget_(budget),
      closed_(std::move(closed)),
      base_(static_cast<long>(threads != 0 ? threads
                                           : std::max(2u, std::thread::hardware_concurrency()))) {}

Dispatcher::~Dispatcher() {
  if (epoll_ < 0) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (Slot* slot : slots_) {
      ::shutdown(slot->conn.fd(), SHUT_RDWR);
    }
    allBusy_.notify_all();
    spareCv_.notify_all();
  }
  const std::uint64_t one = 1;
  [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  if (watcher_.joinable()) {
    watcher_.join();
  }
  {
    std::unique_lock lock(mu_);
    workersDone_.wait(lock, [&] { return workers_ == 0; });
  }
  for (Slot* slot : slots_) {
    const int fd = slot->conn.fd();
    delete slot;
    ::close(fd);
  }
  ::close(wake_);
  ::close(epoll_);
}

std::expected<void, std::string> Dispatcher::start() {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    return std::unexpected(std::string("epoll_create1: ") + std::strerror(errno));
  }
  // Level-triggered and never read: once written, it wakes every worker to stop.
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = nullptr;
  if (wake_ < 0 || ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    return std::unexpected(std::string("eventfd: ") + std::strerror(errno));
  }
  std::lock_guard lock(mu_);
  for (long i = 0; i < base_; ++i) {
    spawnLocked();
  }
  if (workers_ == 0) {
    return std::unexpected(std::string("cannot start a thread"));
  }
  watcher_ = std::thread([this] { watch(); });
  return {};
}

void Dispatcher::add(int fd) {
  prepareSocket(fd, limits_);
  Slot* slot = nullptr;
  try {
    slot = new Slot(fd, *this);
    std::lock_guard lock(mu_);
    slots_.insert(slot);
  } catch (const std::exception&) {
    delete slot;
    ::close(fd);
    closed_();
    log_("http: no memory for a connection");
    return;
  }
  if (!arm(slot, true)) {
    finish(slot);
  }
}

std::size_t Dispatcher::threads() const { return static_cast<std::size_t>(workers_.load()); }

long Dispatcher::active() const { return workers_.load() - blocked_.load() - spares_.load(); }

void Dispatcher::enterBlocking() {
  std::lock_guard lock(mu_);
  ++blocked_;
  if (active() < base_) {
    addWorkerLocked();
  }
}

void Dispatcher::leaveBlocking() {
  std::lock_guard lock(mu_);
  --blocked_;
}

void Dispatcher::work() {
  common::observeBlocking(this);
  epoll_event ev{};
  while (true) {
    idle_.fetch_add(1);
    const int n = ::epoll_wait(epoll_, &ev, 1, kIdleExitMs);
    const int err = errno;
    if (idle_.fetch_sub(1) == 1 && watcherAsleep_.load()) {
      std::lock_guard lock(mu_);
      allBusy_.notify_one();
    }
    if (stopping_.load()) {
      break;
    }
    if (n < 0) {
      if (err == EINTR) {
        continue;
      }
      log_(std::string("http: epoll_wait: ") + std::strerror(err));
      break;
    }
    if (n == 0) {
      std::lock_guard lock(mu_);
      if (active() > base_) {
        retireLocked();
        return;
      }
      continue;
    }
    auto* slot = static_cast<Slot*>(ev.data.ptr);
    if (slot == nullptr) {
      continue;  // the wake-up for stopping, seen before the flag
    }
    slot->handoff.load(std::memory_order_acquire);
    serve(slot);
    progress_.fetch_add(1, std::memory_order_relaxed);
    if (!stayAfterServing()) {
      return;
    }
  }
  std::lock_guard lock(mu_);
  retireLocked();
}

void Dispatcher::watch() {
  std::unique_lock lock(mu_);
  while (!stopping_) {
    watcherAsleep_ = true;
    allBusy_.wait(lock, [&] { return stopping_.load() || idle_.load() == 0; });
    watcherAsleep_ = false;
    if (stopping_) {
      break;
    }
    const std::uint64_t seen = progress_.load();
    allBusy_.wait_for(lock, kStuckAfter, [&] { return stopping_.load(); });
    if (!stopping_ && idle_.load() == 0 && progress_.load() == seen) {
      addWorkerLocked();
    }
  }
}

void Dispatcher::serve(Slot* slot) {
  Connection::Served served = Connection::Served::kClosed;
  try {
    served = slot->conn.serve();
  } catch (const std::exception& e) {
    log_(std::string("http: connection error: ") + e.what());
  } catch (...) {
    log_("http: connection error");
  }
  if (served == Connection::Served::kIdle && arm(slot, false)) {
    return;  // another worker may own it already
  }
  finish(slot);
}

bool Dispatcher::arm(Slot* slot, bool first) {
  const int fd = slot->conn.fd();
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLONESHOT;
  ev.data.ptr = slot;
  // The last touch of the slot: once it is in the set another worker may own it.
  slot->handoff.fetch_add(1, std::memory_order_release);
  return ::epoll_ctl(epoll_, first ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, fd, &ev) == 0;
}

void Dispatcher::finish(Slot* slot) {
  {
    std::lock_guard lock(mu_);
    slots_.erase(slot);
  }
  const int fd = slot->conn.fd();
  delete slot;
  ::close(fd);
  closed_();
}

void Dispatcher::addWorkerLocked() {
  if (spares_ > 0) {
    --spares_;
    ++tokens_;
    spareCv_.notify_one();
  } else {
    spawnLocked();
  }
}

bool Dispatcher::stayAfterServing() {
  if (active() <= base_) {
    return true;  // the common case, without taking the lock
  }
  std::unique_lock lock(mu_);
  if (active() <= base_ || stopping_) {
    return true;
  }
  ++spares_;
  spareCv_.wait_for(lock, kSpareFor, [&] { return tokens_ > 0 || stopping_; });
  // Whoever handed out a wake-up counted its spare out already.
  const bool woken = tokens_ > 0;
  if (woken) {
    --tokens_;
  } else {
    --spares_;
  }
  if (!woken || stopping_) {
    retireLocked();
    return false;
  }
  return true;
}

void Dispatcher::spawnLocked() {
  if (workers_ >= kMaxThreads || stopping_) {
    return;
  }
  try {
    std::thread([this] { work(); }).detach();
    ++workers_;
  } catch (const std::system_error&) {
    if (!spawnFailed_) {
      spawnFailed_ = true;
      log_("http: cannot start another thread; ready connections wait for a busy one");
    }
  }
}

void Dispatcher::retireLocked() {
  --workers_;
  // Notified under the lock: once it is released the destructor may go on, and this
  // thread touches nothing of the dispatcher after that.
  workersDone_.notify_all();
}

}  // namespace http
