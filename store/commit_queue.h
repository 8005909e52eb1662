// Group commit without a writer thread: a caller that finds a commit slot free commits its
// change; the ones arriving while every slot is busy wait, and the first caller to finish
// commits all of them together while the others sleep. The storage it commits to is the
// derived class's.
#pragma once

#include <semaphore.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "common/thread_annotations.h"
#include "store/failure.h"

namespace store {

// Told how long each change took from being submitted to its result (its wait for a batch
// and the batch's commit), for metrics. Set once at start; must be quick and thread-safe.
using CommitObserver = void (*)(std::chrono::microseconds took);
void setCommitObserver(CommitObserver observer);

// What one change gives back: a number of its choosing (rows changed, a row id) or
// the failure.
using ChangeResult = std::expected<std::int64_t, Failure>;

// A one-time wake-up of one sleeping thread. The sleeper may destroy it as soon as
// wait() returns: POSIX lets a semaphore go once no thread is blocked on it, and
// glibc's sem_post touches nothing but the futex word's address after that point.
class Wakeup {
 public:
  Wakeup() { sem_init(&sem_, 0, 0); }
  ~Wakeup() { sem_destroy(&sem_); }
  Wakeup(const Wakeup&) = delete;
  Wakeup& operator=(const Wakeup&) = delete;

  void post() { sem_post(&sem_); }
  void wait();

 private:
  sem_t sem_;
};

class CommitQueue {
 public:
  // At most `maxLeaders` batches are committed at once (one per connection the storage
  // lets them use).
  explicit CommitQueue(int maxLeaders = 1) : maxLeaders_(maxLeaders) {}
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

 protected:
  ~CommitQueue() = default;

  // One caller's change, on that caller's stack while it waits.
  struct Waiter {
    void* change = nullptr;  // what the derived class makes of it
    ChangeResult result;
    bool lead = false;           // set when it is woken to commit the next batch, not with a result
    std::vector<Waiter*> batch;  // the batch it is woken to commit
    Wakeup wake;
  };

  // Queues `change` and returns its result once the batch holding it is committed (or
  // has failed). Safe from any thread.
  ChangeResult submit(void* change);
  // Commits the batch's changes together and stores each one's result.
  virtual void commitBatch(const std::vector<Waiter*>& batch) noexcept = 0;

 private:
  const int maxLeaders_;
  // Guards the queue and the count of leaders; held for a few pointer moves only, never
  // across a statement or a sync.
  Mutex mu_;
  // Changes waiting for a batch; only while every leader is busy.
  std::vector<Waiter*> queue_ GUARDED_BY(mu_);
  int leaders_ GUARDED_BY(mu_) = 0;  // callers committing a batch (or about to)
};

}  // namespace store
