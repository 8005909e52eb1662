// The connection pool: an epoll set of connections waiting for their next request,
// worker threads that take ready ones, spares that stand in for waiting workers, and a
// watcher that adds a worker when every worker is held up without saying so.
#include "http/dispatcher.h"

#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <new>
#include <optional>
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
// A worker that has served this long, and at least this many requests, without waiting
// lets other ready threads run. A kernel that does not preempt on its own would
// otherwise keep them waiting for its next tick (4 ms at 250 Hz), and a client on the
// same machine (a front proxy, a load generator) sees that wait as its reply's delay.
// With nothing else ready to run, giving way returns at once. The count keeps a worker
// whose requests wait anyway (a purchase, a sign-in) from giving way when it was only
// slow because the machine is busy.
constexpr auto kGiveWayAfter = std::chrono::microseconds(250);
constexpr int kGiveWayAfterServed = 8;
// An epoll_wait that took longer than this slept.
constexpr auto kSlept = std::chrono::microseconds(20);

using Clock = std::chrono::steady_clock;
// When the calling worker last waited (or gave way), and what it has served since.
thread_local Clock::time_point runningSince;
thread_local int servedSince = 0;

void ranUntil(Clock::time_point now) {
  runningSince = now;
  servedSince = 0;
}

}  // namespace

// A connection's place in the pool. Its descriptor stays in the epoll set, edge-
// triggered, for as long as it is open, so watching it again after a reply costs no
// system call. A report can thus reach any worker at any time, even while another one
// serves the connection: `state` says who owns it. A report carries the slot's number
// and the generation of the connection it was about; a slot that has since served
// another connection has a newer generation, and the stale report is dropped.
struct Dispatcher::Slot {
  enum Mode : std::uint64_t {
    kParked = 0,    // waits for its next request; nobody owns it
    kServing = 1,   // a worker serves it
    kReported = 2,  // a worker serves it, and more was reported meanwhile
    kFree = 3,      // no connection
  };
  static std::uint64_t word(std::uint64_t generation, Mode mode) {
    return (generation & 0xffffffffu) << 2 | mode;
  }
  static std::uint64_t generationOf(std::uint64_t word) { return word >> 2; }

  std::uint32_t index = 0;
  std::atomic<std::uint64_t> state{kFree};
  // The client's end of stream (or an error) was reported; set before `state` changes.
  std::atomic<bool> peerDone{false};
  std::optional<Connection> conn;
};

namespace {

constexpr std::size_t kSlotsPerBlock = 64;
// The report of the wake-up for stopping: no slot's (slot numbers stay below 2^32).
constexpr std::uint64_t kWakeReport = ~std::uint64_t{0};
// Connections open at once at most: 2^20, as many as the usual hard descriptor limit.
constexpr std::size_t kMaxBlocks = std::size_t{1} << 14;

std::uint64_t reportOf(std::size_t index, std::uint64_t generation) {
  return static_cast<std::uint64_t>(index) << 32 | generation;
}

}  // namespace

Dispatcher::Dispatcher(Handler handler, Logger log, Limits limits, MemoryBudget& budget,
                       Closed closed, std::size_t threads)
    : handler_(std::move(handler)),
      log_(std::move(log)),
      limits_(limits),
      budget_(budget),
      closed_(std::move(closed)),
      base_(static_cast<long>(threads != 0 ? threads
                                           : std::max(2u, std::thread::hardware_concurrency()))),
      blocks_(new std::atomic<Slot*>[kMaxBlocks]()) {}

Dispatcher::~Dispatcher() {
  if (epoll_ < 0) {
    return;
  }
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (std::size_t i = 0; i < slotCount_; ++i) {
      if (Slot* slot = slotAt(i); slot->conn) {
        ::shutdown(slot->conn->fd(), SHUT_RDWR);
      }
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
  for (std::size_t i = 0; i < slotCount_; ++i) {
    if (Slot* slot = slotAt(i); slot->conn) {
      ::close(slot->conn->fd());
    }
  }
  for (std::size_t b = 0; b < kMaxBlocks && blocks_[b].load() != nullptr; ++b) {
    delete[] blocks_[b].load();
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
  ev.data.u64 = kWakeReport;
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
  std::uint64_t generation = 0;
  try {
    std::lock_guard lock(mu_);
    if (free_.empty()) {
      if (slotCount_ == kSlotsPerBlock * kMaxBlocks) {
        throw std::bad_alloc();
      }
      // (The block may be there already, when making room below failed the last time.)
      if (slotCount_ % kSlotsPerBlock == 0 &&
          blocks_[slotCount_ / kSlotsPerBlock].load(std::memory_order_relaxed) == nullptr) {
        auto* block = new Slot[kSlotsPerBlock];
        for (std::size_t i = 0; i < kSlotsPerBlock; ++i) {
          block[i].index = static_cast<std::uint32_t>(slotCount_ + i);
        }
        blocks_[slotCount_ / kSlotsPerBlock].store(block, std::memory_order_release);
      }
      // Room for every slot, so that a closing connection never needs memory to free its own.
      if (free_.capacity() < slotCount_ + 1) {
        free_.reserve(2 * (slotCount_ + 1));
      }
      free_.push_back(slotAt(slotCount_++));
    }
    slot = free_.back();
    slot->conn.emplace(fd, handler_, log_, limits_, budget_, true);
    free_.pop_back();
    slot->peerDone.store(false, std::memory_order_relaxed);
    generation = Slot::generationOf(slot->state.load(std::memory_order_relaxed));
    slot->state.store(Slot::word(generation, Slot::kParked), std::memory_order_release);
  } catch (const std::exception&) {
    ::close(fd);
    closed_();
    log_("http: no memory for a connection");
    return;
  }
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP | EPOLLET;
  ev.data.u64 = reportOf(slot->index, generation);
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    // Not in the set: no report can name this generation, so the slot is still ours.
    slot->state.store(Slot::word(generation, Slot::kServing), std::memory_order_relaxed);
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
  ranUntil(Clock::now());
  std::lock_guard lock(mu_);
  --blocked_;
}

void Dispatcher::work() {
  common::observeBlocking(this);
  epoll_event ev{};
  auto beforeWait = Clock::now();
  ranUntil(beforeWait);
  while (true) {
    idle_.fetch_add(1);
    const int n = ::epoll_wait(epoll_, &ev, 1, kIdleExitMs);
    const int err = errno;
    if (const auto woke = Clock::now(); woke - beforeWait > kSlept) {
      ranUntil(woke);
    }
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
    if (ev.data.u64 == kWakeReport) {
      continue;  // the wake-up for stopping, seen before the flag
    }
    take(ev.data.u64, (ev.events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0);
    progress_.fetch_add(1, std::memory_order_relaxed);
    beforeWait = Clock::now();
    if (++servedSince >= kGiveWayAfterServed && beforeWait - runningSince >= kGiveWayAfter) {
      ::sched_yield();
      ranUntil(beforeWait);
    }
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

Dispatcher::Slot* Dispatcher::slotAt(std::size_t index) const {
  return blocks_[index / kSlotsPerBlock].load(std::memory_order_acquire) + index % kSlotsPerBlock;
}

void Dispatcher::take(std::uint64_t report, bool peerDone) {
  Slot* slot = slotAt(static_cast<std::size_t>(report >> 32));
  const std::uint64_t generation = report & 0xffffffffu;
  std::uint64_t seen = slot->state.load(std::memory_order_relaxed);
  if (peerDone && Slot::generationOf(seen) == generation) {
    slot->peerDone.store(true, std::memory_order_relaxed);
  }
  while (Slot::generationOf(seen) == generation) {
    switch (seen & 3) {
      case Slot::kParked:
        if (slot->state.compare_exchange_weak(seen, Slot::word(generation, Slot::kServing),
                                              std::memory_order_acquire)) {
          serve(slot);
          return;
        }
        break;
      case Slot::kServing:
        // Its worker looks again before letting it go.
        if (slot->state.compare_exchange_weak(seen, Slot::word(generation, Slot::kReported),
                                              std::memory_order_release,
                                              std::memory_order_relaxed)) {
          return;
        }
        break;
      default:
        return;  // marked already, or closed
    }
  }
  // About a connection closed since: dropped.
}

void Dispatcher::serve(Slot* slot) {
  while (true) {
    Connection::Served served = Connection::Served::kClosed;
    try {
      served = slot->conn->serve(slot->peerDone.load(std::memory_order_relaxed));
    } catch (const std::exception& e) {
      log_(std::string("http: connection error: ") + e.what());
    } catch (...) {
      log_("http: connection error");
    }
    if (served != Connection::Served::kIdle) {
      finish(slot);
      return;
    }
    const std::uint64_t generation =
        Slot::generationOf(slot->state.load(std::memory_order_relaxed));
    std::uint64_t serving = Slot::word(generation, Slot::kServing);
    // The last touch of the slot: once parked, another worker may own it.
    if (slot->state.compare_exchange_strong(serving, Slot::word(generation, Slot::kParked),
                                            std::memory_order_release, std::memory_order_acquire)) {
      return;
    }
    // More came while it was served: read again before parking.
    slot->state.store(Slot::word(generation, Slot::kServing), std::memory_order_relaxed);
  }
}

void Dispatcher::finish(Slot* slot) {
  {
    // Under the lock: the destructor shuts the sockets of the slots in use.
    std::lock_guard lock(mu_);
    ::close(slot->conn->fd());  // which takes it out of the epoll set
    slot->conn.reset();
    // Free under the next generation: reports still naming the old one are dropped.
    const std::uint64_t generation =
        Slot::generationOf(slot->state.load(std::memory_order_relaxed));
    slot->state.store(Slot::word(generation + 1, Slot::kFree), std::memory_order_relaxed);
    free_.push_back(slot);
  }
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
