// Group commit without a writer thread: the caller that finds no commit in progress commits
// every change waiting by then, its own included, while the others sleep. The storage it
// commits to is the derived class's.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "store/thread_annotations.h"

namespace store {

// What one change gives back: a number of its choosing (rows changed, a row id) or
// the failure.
using ChangeResult = std::expected<std::int64_t, std::string>;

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
  CommitQueue() = default;
  CommitQueue(const CommitQueue&) = delete;
  CommitQueue& operator=(const CommitQueue&) = delete;

 protected:
  ~CommitQueue() = default;

  // One caller's change, on that caller's stack while it waits.
  struct Waiter {
    void* change = nullptr;  // what the derived class makes of it
    ChangeResult result;
    bool lead = false;  // set when it is woken to commit the next batch, not with a result
    Wakeup wake;
  };

  // Queues `change` and returns its result once the batch holding it is committed (or
  // has failed). Safe from any thread.
  ChangeResult submit(void* change);
  // Commits the batch's changes together and stores each one's result.
  virtual void commitBatch(const std::vector<Waiter*>& batch) noexcept = 0;

 private:
  // Guards the queue and the leading flag; held for a few pointer moves only, never
  // across a statement or a sync.
  Mutex mu_;
  std::vector<Waiter*> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;  // a caller is committing (or about to)
};

}  // namespace store
