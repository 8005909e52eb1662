// Group commit: one transaction and one sync for every change that arrived while the previous
// transaction was being committed.
#include "store/sqlite_commit.h"

#include <sqlite3.h>

#include <exception>

namespace store::sqlite {

std::expected<std::unique_ptr<GroupCommit>, Failure> GroupCommit::create(Db& db) {
  auto begin = Stmt::prepare(db, "BEGIN IMMEDIATE");
  if (!begin) {
    return std::unexpected(begin.error());
  }
  auto commit = Stmt::prepare(db, "COMMIT");
  if (!commit) {
    return std::unexpected(commit.error());
  }
  auto rollback = Stmt::prepare(db, "ROLLBACK");
  if (!rollback) {
    return std::unexpected(rollback.error());
  }
  return std::unique_ptr<GroupCommit>(
      new GroupCommit(db, std::move(*begin), std::move(*commit), std::move(*rollback)));
}

GroupCommit::GroupCommit(Db& db, Stmt begin, Stmt commit, Stmt rollback)
    : db_(db),
      begin_(std::move(begin)),
      commit_(std::move(commit)),
      rollback_(std::move(rollback)) {}

void GroupCommit::commitBatch(const std::vector<Waiter*>& batch) noexcept {
  auto failAll = [&](const Failure& why) {
    for (Waiter* w : batch) {
      w->result = std::unexpected(why);
    }
  };
  auto rollBack = [&] {
    if (!sqlite3_get_autocommit(db_.get())) {
      (void)rollback_.step();
      rollback_.reset();
    }
  };
  try {
    auto begun = begin_.step();
    begin_.reset();
    if (!begun) {
      failAll(begun.error());
      return;
    }
    for (Waiter* w : batch) {
      auto* change = static_cast<Erased*>(w->change);
      w->result = change->call(change->fn);
      if (!w->result && sqlite3_get_autocommit(db_.get())) {
        // SQLite ended the whole transaction (disk full, I/O error): nothing of it holds.
        failAll(w->result.error());
        return;
      }
    }
    auto committed = commit_.step();
    commit_.reset();
    if (!committed) {
      rollBack();
      failAll(committed.error());
    }
  } catch (const std::exception& e) {
    // Out of memory while a change ran: the whole batch fails rather than leave a
    // waiter without an answer.
    rollBack();
    failAll(Failure::other(e.what()));
  }
}

}  // namespace store::sqlite
