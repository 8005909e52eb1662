// Group commit on one SQLite connection without a writer thread: the caller that finds no commit
// in progress commits every change waiting by then, its own included, while the others sleep.
#pragma once

#include <semaphore.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "store/sqlite.h"
#include "store/thread_annotations.h"

namespace store::sqlite {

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

class GroupCommit {
 public:
  // Prepares the transaction statements on `db`, which must outlive the result and
  // from then on be used only through it.
  static std::expected<std::unique_ptr<GroupCommit>, std::string> create(Db& db);

  // Runs `change` (statements on the connection, one statement per change: SQLite
  // undoes a failed statement by itself) in a transaction with the other changes
  // waiting at that moment. Returns its result once that transaction is committed,
  // synced as the connection's `synchronous` level says; a failure means nothing of
  // the change is stored. Safe from any thread.
  template <class F>
  ChangeResult run(F&& change) {
    using Fn = std::remove_reference_t<F>;
    return runErased(&change, [](void* fn) { return (*static_cast<Fn*>(fn))(); });
  }

 private:
  // One caller's change, on that caller's stack while it waits.
  struct Waiter {
    void* change = nullptr;
    ChangeResult (*call)(void*) = nullptr;
    ChangeResult result;
    bool lead = false;  // set when it is woken to commit the next batch, not with a result
    Wakeup wake;
  };

  GroupCommit(Db& db, Stmt begin, Stmt commit, Stmt rollback);
  ChangeResult runErased(void* change, ChangeResult (*call)(void*));
  // Runs the batch's changes in one transaction and stores each one's result.
  void commitBatch(const std::vector<Waiter*>& batch) noexcept;

  Db& db_;
  Stmt begin_, commit_, rollback_;

  // Guards the queue and the leading flag; held for a few pointer moves only, never
  // across a statement or a sync.
  Mutex mu_;
  std::vector<Waiter*> queue_ GUARDED_BY(mu_);
  bool leading_ GUARDED_BY(mu_) = false;  // a caller is committing (or about to)
};

}  // namespace store::sqlite
