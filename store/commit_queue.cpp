// Group commit: one commit for every change that arrived while the previous one was being
// committed, led by a caller that waits anyway.
#include "store/commit_queue.h"

#include <cerrno>

#include "common/blocking.h"

namespace store {

void Wakeup::wait() {
  while (sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

ChangeResult CommitQueue::submit(void* change) {
  // Waiting for the batch or committing it: either way the thread waits on the database.
  common::Blocking waiting;
  Waiter me;
  me.change = change;
  bool lead = false;
  {
    MutexLock lock(mu_);
    queue_.push_back(&me);
    lead = !leading_;
    leading_ = true;
  }
  if (!lead) {
    // Woken either with our result or to commit the batch we are the first of.
    me.wake.wait();
    if (!me.lead) {
      return std::move(me.result);
    }
  }
  // Leading: we are in the queue (nobody takes it while leading_ is set), so the batch
  // holds our own change too.
  std::vector<Waiter*> batch;
  {
    MutexLock lock(mu_);
    batch.swap(queue_);
  }
  commitBatch(batch);
  Waiter* next = nullptr;
  {
    MutexLock lock(mu_);
    if (queue_.empty()) {
      leading_ = false;
    } else {
      next = queue_.front();  // stays leading_: the lead passes to it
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
