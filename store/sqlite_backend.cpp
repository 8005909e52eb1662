// SQLite: the changes, each a single prepared statement handed to the group commit.
#include "store/sqlite_backend.h"

#include <sqlite3.h>

#include <chrono>

#include "store/emails.h"
#include "store/schema.h"

namespace store {

// Carries out account, session, purchase and reset-token changes on one SQLite connection. Each
// change is a closure passed to commits_->run, and the number that comes back is turned into the
// method's own result, while a Failure is passed on. Some methods reuse statements compiled by
// prepareStatements(), which must succeed before they are called. The others prepare their SQL on
// the spot, and changes of several statements sit in a savepoint so that they take effect together
// or not at all.
SqliteBackend::SqliteBackend(std::string path, sqlite::Db db)
    : path_(std::move(path)), db_(std::move(db)) {}

SqliteBackend::~SqliteBackend() = default;

// Compiles each statement into its optional member, which the other methods dereference without a
// check. SQLite resolves table and column names here, so the migrations up to
// kPurchaseStatesVersion must already have run. Stops at the first failure, leaving the later
// slots unfilled.
std::expected<void, Failure> SqliteBackend::prepareStatements() {
  struct Want {
    std::optional<sqlite::Stmt>* slot;
    std::string_view sql;
  } wants[] = {
      // Refused by either unique key: the e-mail, or its canonical form.
      {&insertUser_,
       "INSERT INTO users (email, password_hash, created_at, email_canonical)"
       " VALUES (?1, ?2, ?3, ?4) ON CONFLICT DO NOTHING"},
      {&insertSession_,
       "INSERT INTO sessions (token_digest, email, created_at) VALUES (?1, ?2, ?3)"},
      {&deleteSession_, "DELETE FROM sessions WHERE token_digest = ?1"},
      {&insertPending_,
       "INSERT INTO purchases (email, plan, config_raw, created_at_us, purchase_token, reference,"
       " state, started_at_us, owner) VALUES (?1, ?2, x'', ?3, ?4, ?5, 'pending', ?3, ?6)"
       " ON CONFLICT DO NOTHING"},
      {&tokenUsed_, "SELECT 1 FROM purchases WHERE purchase_token = ?1"},
      {&recordOutcome_,
       "INSERT INTO purchases (email, plan, config_raw, created_at_us, purchase_token, reference,"
       " state, started_at_us, owner, failure_kind, failure_text)"
       " SELECT ?1, ?2, ?3, ?4, NULL, ?5, ?6, ?7, ?8, ?9, ?10"
       // Not for an account deleted meanwhile: its purchases went with it.
       " WHERE EXISTS (SELECT 1 FROM users WHERE email = ?1)"
       " ON CONFLICT (reference) DO UPDATE SET state = excluded.state,"
       " config_raw = excluded.config_raw, created_at_us = excluded.created_at_us,"
       " failure_kind = excluded.failure_kind, failure_text = excluded.failure_text"
       " WHERE purchases.state IN ('pending', 'unknown') RETURNING seq"},
      {&markUnknown_,
       "UPDATE purchases SET state = 'unknown' WHERE state = 'pending' AND started_at_us < ?1"
       " AND (?2 = '' OR owner = ?2) RETURNING " SF_PURCHASE_COLUMNS},
  };
  for (auto& w : wants) {
    auto stmt = sqlite::Stmt::prepare(db_, w.sql);
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    w.slot->emplace(std::move(*stmt));
  }
  return {};
}

std::expected<Insert, Failure> SqliteBackend::insertUser(const User& user) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    auto& s = *insertUser_;
    s.bindBytes(1, user.Email);
    s.bindText(2, user.PasswordHash);
    s.bindInt(3, now);
    s.bindBytes(4, canonicalEmail(user.Email));
    auto done = s.step();
    s.reset();
    if (!done) {
      return std::unexpected(done.error());
    }
    return sqlite3_changes(db_.get());
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  // The insert skips a row that hits a unique key, so a count of 0 means the e-mail or its
  // canonical form is taken.
  return *r == 1 ? Insert::kCreated : Insert::kExists;
}

// For a shared statement whose change count is not needed: success is always reported as 1, so
// deleting a session that does not exist succeeds too. bind runs inside the closure, right before
// the step that uses its values.
std::expected<void, Failure> SqliteBackend::runOnce(sqlite::Stmt& s,
                                                    const std::function<void()>& bind) {
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    bind();
    auto done = s.step();
    s.reset();
    if (!done) {
      return std::unexpected(done.error());
    }
    return 1;
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, Failure> SqliteBackend::insertSession(const SessionRow& row) {
  auto& s = *insertSession_;
  return runOnce(s, [&] {
    s.bindText(1, row.key);
    s.bindBytes(2, row.email);
    s.bindInt(3, row.createdAt);
  });
}

std::expected<void, Failure> SqliteBackend::deleteSession(std::string_view key) {
  auto& s = *deleteSession_;
  return runOnce(s, [&] { s.bindText(1, key); });
}

// The closure packs three outcomes into one number: the new row's seq when created, 0 when the
// purchase token was already used, -1 when the reference is taken. The rowids SQLite assigns here
// start at 1, so a seq cannot be mistaken for either.
std::expected<Backend::PendingInsert, Failure> SqliteBackend::insertPending(
    const Purchase& p, std::string_view owner) {
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    auto& s = *insertPending_;
    s.bindBytes(1, p.Email);
    s.bindBytes(2, p.Plan);
    s.bindInt(3, toMicros(p.StartedAt));
    // purchase_token is UNIQUE. SQLite allows many NULLs in such a column but only one empty
    // string, so purchases without a token must bind NULL.
    if (p.Token.empty()) {
      s.bindNull(4);
    } else {
      s.bindText(4, p.Token);
    }
    s.bindText(5, p.Reference);
    s.bindText(6, owner);
    auto done = s.step();
    s.reset();
    if (!done) {
      return std::unexpected(done.error());
    }
    if (sqlite3_changes(db_.get()) == 1) {
      return sqlite3_last_insert_rowid(db_.get());
    }
    // Refused by a unique key: the purchase token's (spent) or the reference's.
    if (p.Token.empty()) {
      return -1;
    }
    // A skipped insert does not say which key refused it, so the token is looked up: a row found
    // means the token was used, none leaves the reference as the cause.
    auto& t = *tokenUsed_;
    t.bindText(1, p.Token);
    auto row = t.step();
    t.reset();
    if (!row) {
      return std::unexpected(row.error());
    }
    return *row ? 0 : -1;
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  if (*r == 0) {
    return PendingInsert{Begin::kTokenUsed, 0};
  }
  if (*r < 0) {
    return PendingInsert{Begin::kReferenceTaken, 0};
  }
  return PendingInsert{Begin::kCreated, *r};
}

// Inserts the purchase or, when its reference exists, updates that row if it is still pending or
// unknown. For a pending row with seq 42, a bought outcome returns 42; the same outcome again
// finds the state 'bought', returns no row and gives nullopt. So does an outcome for an account
// that no longer exists. The update leaves purchase_token and owner as the pending record set
// them.
std::expected<std::optional<std::int64_t>, Failure> SqliteBackend::recordOutcome(
    const Purchase& p, std::string_view owner) {
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    auto& s = *recordOutcome_;
    s.bindBytes(1, p.Email);
    s.bindBytes(2, p.Plan);
    s.bindBytes(3, p.ConfigRaw);
    s.bindInt(4, toMicros(p.CreatedAt));
    s.bindText(5, p.Reference);
    s.bindText(6, stateName(p.State));
    s.bindInt(7, toMicros(p.StartedAt));
    s.bindText(8, owner);
    if (p.State == PurchaseState::kFailed) {
      s.bindText(9, p.FailureKind);
      s.bindBytes(10, p.FailureText);
    } else {
      s.bindNull(9);
      s.bindNull(10);
    }
    auto row = s.step();
    // Read before the next step, after which the column is gone; 0 stands for no row.
    std::int64_t seq = row && *row ? s.integer(0) : 0;
    if (row && *row) {
      row = s.step();  // to its end, so the change is complete
    }
    s.reset();
    if (!row) {
      return std::unexpected(row.error());
    }
    return seq;
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  if (*r == 0) {
    return std::nullopt;
  }
  return *r;
}

// Moves pending purchases that began strictly before beforeUs to unknown and returns them with
// their new state. One that began exactly at beforeUs stays pending.
std::expected<std::vector<std::shared_ptr<Purchase>>, Failure> SqliteBackend::markUnknown(
    std::int64_t beforeUs, std::string_view owner) {
  std::vector<std::shared_ptr<Purchase>> changed;
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    // The list lives outside the closure, so it is emptied first in case the closure runs again.
    changed.clear();
    auto& s = *markUnknown_;
    s.bindInt(1, beforeUs);
    s.bindText(2, owner);
    while (true) {
      auto row = s.step();
      if (!row) {
        s.reset();
        return std::unexpected(row.error());
      }
      if (!*row) {
        break;
      }
      changed.push_back(purchaseFromColumns([&](int i) { return s.bytes(i); },
                                            [&](int i) { return s.integer(i); }));
    }
    s.reset();
    return static_cast<std::int64_t>(changed.size());
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return changed;
}

// Runs the steps in order and returns the change count of the last one only, which insertReset
// depends on. Each statement is compiled afresh, stepped once and finalized at the end of its
// turn.
std::expected<std::int64_t, Failure> SqliteBackend::runSteps(const std::vector<Step>& steps) {
  return commits_->run([&]() -> sqlite::ChangeResult {
    // A savepoint makes the steps one change: a later step's failure undoes the earlier
    // ones, and the other changes of the batch stand.
    if (auto begun = db_.exec("SAVEPOINT change"); !begun) {
      return std::unexpected(begun.error());
    }
    std::int64_t changed = 0;
    for (const auto& step : steps) {
      auto s = sqlite::Stmt::prepare(db_, step.sql);
      std::expected<bool, Failure> done;
      if (s) {
        step.bind(*s);
        done = s->step();
      } else {
        done = std::unexpected(s.error());
      }
      // ROLLBACK TO undoes the work but leaves the savepoint open, so a RELEASE must follow. The
      // caller gets the step's own error, not one from this cleanup.
      if (!done) {
        (void)db_.exec("ROLLBACK TO change");
        (void)db_.exec("RELEASE change");
        return std::unexpected(done.error());
      }
      changed = sqlite3_changes(db_.get());
    }
    if (auto released = db_.exec("RELEASE change"); !released) {
      return std::unexpected(released.error());
    }
    return changed;
  });
}

// The new hash and the removal of the sessions other than keepKey's are one change: if either
// statement fails, the old password and the sessions both stay. An e-mail with no account changes
// nothing and still succeeds.
std::expected<void, Failure> SqliteBackend::changePassword(std::string_view email,
                                                           std::string_view hash,
                                                           std::string_view keepKey) {
  auto r = runSteps({
      {"UPDATE users SET password_hash = ?2 WHERE email = ?1",
       [&](sqlite::Stmt& s) {
         s.bindBytes(1, email);
         s.bindText(2, hash);
       }},
      {"DELETE FROM sessions WHERE email = ?1 AND token_digest <> ?2",
       [&](sqlite::Stmt& s) {
         s.bindBytes(1, email);
         s.bindText(2, keepKey);
       }},
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

// WHERE 0 matches no row, so no data changes, yet SQLite must still begin a write transaction for
// a DELETE, and a database that refuses writes shows it here.
std::expected<void, Failure> SqliteBackend::checkWrites() {
  auto r = runSteps({{"DELETE FROM sessions WHERE 0", [](sqlite::Stmt&) {}}});
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, Failure> SqliteBackend::deleteSessionsOf(std::string_view email,
                                                             std::string_view keepKey) {
  auto r = runSteps(
      {{"DELETE FROM sessions WHERE email = ?1 AND token_digest <> ?2", [&](sqlite::Stmt& s) {
          s.bindBytes(1, email);
          s.bindText(2, keepKey);
        }}});
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, Failure> SqliteBackend::setDisabled(std::string_view email, bool disabled) {
  auto r = runSteps({
      {"UPDATE users SET disabled = ?2 WHERE email = ?1",
       [&](sqlite::Stmt& s) {
         s.bindBytes(1, email);
         s.bindInt(2, disabled ? 1 : 0);
       }},
      {"DELETE FROM sessions WHERE email = ?1 AND ?2 <> 0",
       [&](sqlite::Stmt& s) {
         s.bindBytes(1, email);
         // The flag is the delete's condition: disabling gives 1 <> 0 and removes the account's
         // sessions, enabling gives 0 <> 0 and removes none.
         s.bindInt(2, disabled ? 1 : 0);
       }},
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

// Sessions, purchases and reset tokens reference users (email), so they go first; with foreign
// keys enforced, deleting the user before them would be refused.
std::expected<void, Failure> SqliteBackend::deleteUser(std::string_view email) {
  auto byEmail = [&](sqlite::Stmt& s) { s.bindBytes(1, email); };
  auto r = runSteps({
      {"DELETE FROM sessions WHERE email = ?1", byEmail},
      {"DELETE FROM purchases WHERE email = ?1", byEmail},
      {"DELETE FROM reset_tokens WHERE email = ?1", byEmail},
      {"DELETE FROM users WHERE email = ?1", byEmail},
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

// Clears the account's tokens from before hourAgo, then adds the new one only if the account
// exists and has fewer than perHour left, used ones included. With perHour 3 and three tokens
// left, 3 < 3 is false, so the insert changes 0 rows. kExists here therefore means that the limit
// was reached or that there is no such account.
std::expected<Insert, Failure> SqliteBackend::insertReset(const ResetRow& row, int perHour,
                                                          std::int64_t hourAgo) {
  auto r = runSteps({
      {"DELETE FROM reset_tokens WHERE email = ?1 AND created_at < ?2",
       [&](sqlite::Stmt& s) {
         s.bindBytes(1, row.email);
         s.bindInt(2, hourAgo);
       }},
      {"INSERT INTO reset_tokens (selector, verifier, email, created_at)"
       " SELECT ?1, ?2, ?3, ?4 WHERE EXISTS (SELECT 1 FROM users WHERE email = ?3)"
       " AND (SELECT count(*) FROM reset_tokens WHERE email = ?3 AND created_at >= ?5) < ?6",
       [&](sqlite::Stmt& s) {
         s.bindText(1, row.selector);
         s.bindText(2, row.verifier);
         s.bindBytes(3, row.email);
         s.bindInt(4, row.createdAt);
         s.bindInt(5, hourAgo);
         s.bindInt(6, perHour);
       }},
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return *r == 1 ? Insert::kCreated : Insert::kExists;
}

// An unknown, a used and a too old selector all give nullopt; a token created exactly at since
// still counts. The verifier is handed back, not compared here.
std::expected<std::optional<ResetRow>, Failure> SqliteBackend::findReset(std::string_view selector,
                                                                         std::int64_t since) {
  std::optional<ResetRow> found;
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    auto s = sqlite::Stmt::prepare(db_,
                                   "SELECT selector, verifier, email, created_at FROM reset_tokens"
                                   " WHERE selector = ?1 AND used = 0 AND created_at >= ?2");
    if (!s) {
      return std::unexpected(s.error());
    }
    s->bindText(1, selector);
    s->bindInt(2, since);
    auto row = s->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (*row) {
      found = ResetRow{s->bytes(0), s->bytes(1), s->bytes(2), s->integer(3)};
    }
    return 0;
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  return found;
}

// The first statement claims the token by turning used from 0 to 1, and the others run only if
// that changed exactly one row. Of two calls with the same selector, the second changes 0 rows and
// returns false with the password untouched. The last statement spends the account's other tokens
// too.
std::expected<bool, Failure> SqliteBackend::resetPassword(std::string_view selector,
                                                          std::string_view email,
                                                          std::string_view hash) {
  bool claimed = false;
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    if (auto begun = db_.exec("SAVEPOINT reset"); !begun) {
      return std::unexpected(begun.error());
    }
    auto undo = [&](Failure why) -> sqlite::ChangeResult {
      (void)db_.exec("ROLLBACK TO reset");
      (void)db_.exec("RELEASE reset");
      return std::unexpected(std::move(why));
    };
    struct {
      std::string_view sql;
      bool needsClaim;
    } steps[] = {
        {"UPDATE reset_tokens SET used = 1 WHERE selector = ?1 AND email = ?2 AND used = 0", false},
        {"UPDATE users SET password_hash = ?3 WHERE email = ?2", true},
        {"DELETE FROM sessions WHERE email = ?2", true},
        {"UPDATE reset_tokens SET used = 1 WHERE email = ?2", true},
    };
    for (const auto& step : steps) {
      if (step.needsClaim && !claimed) {
        break;
      }
      auto s = sqlite::Stmt::prepare(db_, step.sql);
      if (!s) {
        return undo(s.error());
      }
      // Each statement binds only the numbers it names.
      s->bindText(1, selector);
      s->bindBytes(2, email);
      // SQLite numbers parameters up to the highest one named, so ?1 can be bound even where only
      // ?2 appears, but ?3 would be out of range in the statements without it.
      if (step.sql.find("?3") != std::string_view::npos) {
        s->bindText(3, hash);
      }
      auto done = s->step();
      if (!done) {
        return undo(done.error());
      }
      if (!step.needsClaim) {
        claimed = sqlite3_changes(db_.get()) == 1;
      }
    }
    if (auto released = db_.exec("RELEASE reset"); !released) {
      return std::unexpected(released.error());
    }
    return claimed ? 1 : 0;
  });
  // claimed can still be true after a rollback, so the failure must be checked first.
  if (!r) {
    return std::unexpected(r.error());
  }
  return claimed;
}

}  // namespace store
