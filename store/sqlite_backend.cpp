// SQLite: the changes, each a single prepared statement handed to the group commit.
#include "store/sqlite_backend.h"

#include <sqlite3.h>

#include <chrono>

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
      {&insertUser_,
       "INSERT INTO users (email, password_hash, created_at) VALUES (?1, ?2, ?3)"
       " ON CONFLICT (email) DO NOTHING"},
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

}  // namespace store
