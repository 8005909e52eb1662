// Group commit: one commit for every change that arrived while the previous one was being
// committed, led by a caller that waits anyway.
#include "store/commit_queue.h"

#include <atomic>
#include <cerrno>

namespace store {

namespace {

std::atomic<CommitObserver> commitObserver{nullptr};

// Reports the time from its making to its end, when an observer is set.
class Timed {
 public:
  Timed() : observer_(commitObserver.load(std::memory_order_relaxed)) {
    if (observer_) {
      start_ = std::chrono::steady_clock::now();
    }
  }
  ~Timed() {
    if (observer_) {
      observer_(std::chrono::duration_cast<std::chrono::microseconds>(
          std::chrono::steady_clock::now() - start_));
    }
  }
  Timed(const Timed&) = delete;
  Timed& operator=(const Timed&) = delete;

 private:
  CommitObserver observer_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace

void setCommitObserver(CommitObserver observer) {
  commitObserver.store(observer, std::memory_order_relaxed);
}

void Wakeup::wait() {
  while (sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

ChangeResult CommitQueue::submit(void* change) {
  const Timed timed;
  Waiter me;
  me.change = change;
  std::vector<Waiter*> batch;
  {
    MutexLock lock(mu_);
    // A free slot means no change is waiting (they are handed to the first leader to
    // finish), so this one leads a batch of its own.
    if (leaders_ < maxLeaders_) {
      ++leaders_;
      batch.push_back(&me);
    } else {
      queue_.push_back(&me);
    }
  }
  if (batch.empty()) {
    // Woken either with our result or to commit the batch we are the first of.
    me.wake.wait();
    if (!me.lead) {
      return std::move(me.result);
    }
    batch.swap(me.batch);
  }
  commitBatch(batch);
  Waiter* next = nullptr;
  {
    MutexLock lock(mu_);
    if (queue_.empty()) {
      --leaders_;
    } else {
      next = queue_.front();  // the lead (and the slot) passes to it, with all that waits
      next->batch.swap(queue_);
    }
  }
  ChangeResult mine = std::move(me.result);
  // A waiter may return (and its Waiter go) the moment it is woken: touch none after.
  for (Waiter* w : batch) {
    if (w != &me) {
      w->wake.post();
    }
  }
  if (next) {
    next->lead = true;
    next->wake.post();
  }
  return mine;
}

}  // namespace store
