// Group commit: one transaction and one sync for every change that arrived while the previous
// transaction was being committed.
#include "store/sqlite_commit.h"

#include <sqlite3.h>

#include <cerrno>
#include <exception>

namespace store::sqlite {

void Wakeup::wait() {
  while (sem_wait(&sem_) != 0 && errno == EINTR) {
  }
}

std::expected<std::unique_ptr<GroupCommit>, std::string> GroupCommit::create(Db& db) {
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

ChangeResult GroupCommit::runErased(void* change, ChangeResult (*call)(void*)) {
  Waiter me;
  me.change = change;
  me.call = call;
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

void GroupCommit::commitBatch(const std::vector<Waiter*>& batch) noexcept {
  auto failAll = [&](const std::string& why) {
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
      w->result = w->call(w->change);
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
    failAll(e.what());
  }
}

}  // namespace store::sqlite
