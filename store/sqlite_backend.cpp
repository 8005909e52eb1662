// SQLite: the changes, each a single prepared statement handed to the group commit.
#include "store/sqlite_backend.h"

#include <sqlite3.h>

#include <chrono>

#include "store/emails.h"

namespace store {

namespace {

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

}  // namespace

SqliteBackend::SqliteBackend(std::string path, sqlite::Db db)
    : path_(std::move(path)), db_(std::move(db)) {}

SqliteBackend::~SqliteBackend() = default;

std::expected<void, std::string> SqliteBackend::prepareStatements() {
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
      {&insertPurchase_,
       "INSERT INTO purchases (email, plan, config_raw, created_at_us, purchase_token)"
       " VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (purchase_token) DO NOTHING"},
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

std::expected<Insert, std::string> SqliteBackend::insertUser(const User& user) {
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
  return *r == 1 ? Insert::Created : Insert::Exists;
}

std::expected<void, std::string> SqliteBackend::runOnce(sqlite::Stmt& s,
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

std::expected<void, std::string> SqliteBackend::insertSession(const SessionRow& row) {
  auto& s = *insertSession_;
  return runOnce(s, [&] {
    s.bindText(1, row.key);
    s.bindBytes(2, row.email);
    s.bindInt(3, row.createdAt);
  });
}

std::expected<void, std::string> SqliteBackend::deleteSession(std::string_view key) {
  auto& s = *deleteSession_;
  return runOnce(s, [&] { s.bindText(1, key); });
}

std::expected<Backend::PurchaseInsert, std::string> SqliteBackend::insertPurchase(
    const Purchase& p) {
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    auto& s = *insertPurchase_;
    s.bindBytes(1, p.Email);
    s.bindBytes(2, p.Plan);
    s.bindBytes(3, p.ConfigRaw);
    s.bindInt(4, micros(p.CreatedAt));
    if (p.Token.empty()) {
      s.bindNull(5);
    } else {
      s.bindText(5, p.Token);
    }
    auto done = s.step();
    s.reset();
    if (!done) {
      return std::unexpected(done.error());
    }
    if (sqlite3_changes(db_.get()) == 0) {
      return 0;  // the token was used already
    }
    return sqlite3_last_insert_rowid(db_.get());
  });
  if (!r) {
    return std::unexpected(r.error());
  }
  if (*r == 0) {
    return PurchaseInsert{Insert::Exists, 0};
  }
  return PurchaseInsert{Insert::Created, *r};
}

std::expected<std::int64_t, std::string> SqliteBackend::runSteps(const std::vector<Step>& steps) {
  return commits_->run([&]() -> sqlite::ChangeResult {
    // A savepoint makes the steps one change: a later step's failure undoes the earlier
    // ones, and the other changes of the batch stand.
    if (auto begun = db_.exec("SAVEPOINT change"); !begun) {
      return std::unexpected(begun.error());
    }
    std::int64_t changed = 0;
    for (const auto& step : steps) {
      auto s = sqlite::Stmt::prepare(db_, step.sql);
      std::expected<bool, std::string> done;
      if (s) {
        step.bind(*s);
        done = s->step();
      } else {
        done = std::unexpected(s.error());
      }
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

std::expected<void, std::string> SqliteBackend::changePassword(std::string_view email,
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

std::expected<void, std::string> SqliteBackend::deleteSessionsOf(std::string_view email,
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

std::expected<void, std::string> SqliteBackend::deleteUser(std::string_view email) {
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

std::expected<Insert, std::string> SqliteBackend::insertReset(const ResetRow& row, int perHour,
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
  return *r == 1 ? Insert::Created : Insert::Exists;
}

std::expected<std::optional<ResetRow>, std::string> SqliteBackend::findReset(
    std::string_view selector, std::int64_t since) {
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

std::expected<bool, std::string> SqliteBackend::resetPassword(std::string_view selector,
                                                              std::string_view email,
                                                              std::string_view hash) {
  bool claimed = false;
  auto r = commits_->run([&]() -> sqlite::ChangeResult {
    if (auto begun = db_.exec("SAVEPOINT reset"); !begun) {
      return std::unexpected(begun.error());
    }
    auto undo = [&](std::string why) -> sqlite::ChangeResult {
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
  if (!r) {
    return std::unexpected(r.error());
  }
  return claimed;
}

}  // namespace store
