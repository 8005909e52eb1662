// Group commit on one SQLite connection without a writer thread: the caller that finds no commit
// in progress commits every change waiting by then, its own included, while the others sleep.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "store/commit_queue.h"
#include "store/sqlite.h"

namespace store::sqlite {

using ChangeResult = store::ChangeResult;

class GroupCommit final : private CommitQueue {
 public:
  // Prepares the transaction statements on `db`, which must outlive the result and
  // from then on be used only through it.
  static std::expected<std::unique_ptr<GroupCommit>, Failure> create(Db& db);

  // Runs `change` (statements on the connection, one statement per change: SQLite
  // undoes a failed statement by itself) in a transaction with the other changes
  // waiting at that moment. Returns its result once that transaction is committed,
  // synced as the connection's `synchronous` level says; a failure means nothing of
  // the change is stored. Safe from any thread.
  template <class F>
  ChangeResult run(F&& change) {
    using Fn = std::remove_reference_t<F>;
    Erased erased{&change, [](void* fn) { return (*static_cast<Fn*>(fn))(); }};
    return submit(&erased);
  }

 private:
  // A caller's change without its type.
  struct Erased {
    void* fn;
    ChangeResult (*call)(void*);
  };

  GroupCommit(Db& db, Stmt begin, Stmt commit, Stmt rollback);
  // Runs the batch's changes in one transaction and stores each one's result.
  void commitBatch(const std::vector<Waiter*>& batch) noexcept override;

  Db& db_;
  Stmt begin_, commit_, rollback_;
};

}  // namespace store::sqlite
