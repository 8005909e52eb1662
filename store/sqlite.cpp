// SQLite connections and statements.
#include "store/sqlite.h"

#include <sqlite3.h>

namespace store::sqlite {

// Wraps SQLite calls so that errors come back as a Failure whose kind is derived from the result
// code. A Db is opened first and a Stmt prepared on it; values are then bound, step() runs it, and
// columns are read while step() has returned true. reset() readies the statement for another
// round. forEachRow walks that path for a single query.
Failure failureOf(int code, std::string text) {
  auto kind = Failure::Kind::kOther;
  // The low byte is the primary code; the extended detail above it is dropped.
  // SQLITE_CONSTRAINT_UNIQUE is 2067, and 2067 & 0xff = 19, which is SQLITE_CONSTRAINT, hence
  // kConflict.
  switch (code & 0xff) {
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
      kind = Failure::Kind::kBusy;
      break;
    case SQLITE_FULL:
      kind = Failure::Kind::kFull;
      break;
    case SQLITE_READONLY:
      kind = Failure::Kind::kReadOnly;
      break;
    case SQLITE_IOERR:
    case SQLITE_CANTOPEN:
    case SQLITE_CORRUPT:
    case SQLITE_NOTADB:
      kind = Failure::Kind::kIo;
      break;
    case SQLITE_CONSTRAINT:
      kind = Failure::Kind::kConflict;
      break;
    default:
      break;
  }
  return Failure{kind, std::move(text)};
}

// sqlite3_close_v2 puts off the real close until the last statement is finalized.
void Db::Close::operator()(sqlite3* db) const { sqlite3_close_v2(db); }

std::expected<Db, Failure> Db::open(const std::string& path, int flags) {
  sqlite3* raw = nullptr;
  // NOMUTEX turns off SQLite's own locking of the connection, so two threads must not use it at
  // once.
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags | SQLITE_OPEN_NOMUTEX, nullptr);
  Db db;
  // Owned before rc is checked, because a failed open can still leave a handle that must be
  // closed.
  db.db_.reset(raw);
  if (rc != SQLITE_OK) {
    return std::unexpected(failureOf(rc, raw ? sqlite3_errmsg(raw) : sqlite3_errstr(rc)));
  }
  sqlite3_extended_result_codes(raw, 1);
  return db;
}

std::expected<void, Failure> Db::exec(std::string_view sql) {
  std::string text(sql);
  if (sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK) {
    return std::unexpected(failure());
  }
  return {};
}

Failure Db::failure() const {
  return failureOf(sqlite3_extended_errcode(db_.get()), sqlite3_errmsg(db_.get()));
}

void Stmt::Finalize::operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }

// The Stmt keeps a plain pointer to the connection for error messages, so the connection must stay
// open for as long as the Stmt is stepped.
std::expected<Stmt, Failure> Stmt::prepare(const Db& db, std::string_view sql) {
  sqlite3_stmt* raw = nullptr;
  int rc = sqlite3_prepare_v3(db.get(), sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &raw, nullptr);
  if (rc != SQLITE_OK) {
    sqlite3_finalize(raw);
    return std::unexpected(db.failure());
  }
  Stmt s;
  s.stmt_.reset(raw);
  s.db_ = db.get();
  return s;
}

void Stmt::bindBytes(int i, std::string_view bytes) {
  // A zero-length blob binds as an empty value, not NULL.
  sqlite3_bind_blob64(stmt_.get(), i, bytes.empty() ? "" : bytes.data(), bytes.size(),
                      SQLITE_TRANSIENT);
}

void Stmt::bindText(int i, std::string_view text) {
  sqlite3_bind_text64(stmt_.get(), i, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8);
}

void Stmt::bindInt(int i, std::int64_t v) { sqlite3_bind_int64(stmt_.get(), i, v); }

void Stmt::bindNull(int i) { sqlite3_bind_null(stmt_.get(), i); }

std::expected<bool, Failure> Stmt::step() {
  int rc = sqlite3_step(stmt_.get());
  if (rc == SQLITE_ROW) {
    return true;
  }
  if (rc == SQLITE_DONE) {
    return false;
  }
  lastCode_ = rc;
  // The message is copied before the reset, while the connection still holds this step's error.
  Failure failure = failureOf(rc, sqlite3_errmsg(db_));
  sqlite3_reset(stmt_.get());
  return std::unexpected(std::move(failure));
}

void Stmt::reset() {
  sqlite3_reset(stmt_.get());
  sqlite3_clear_bindings(stmt_.get());
}

// NULL and an empty value both come back as an empty string; isNull() tells them apart.
std::string Stmt::bytes(int col) const {
  const void* data = sqlite3_column_blob(stmt_.get(), col);
  int n = sqlite3_column_bytes(stmt_.get(), col);
  if (!data || n <= 0) {
    return {};
  }
  return std::string(static_cast<const char*>(data), static_cast<std::size_t>(n));
}

std::int64_t Stmt::integer(int col) const { return sqlite3_column_int64(stmt_.get(), col); }

bool Stmt::isNull(int col) const { return sqlite3_column_type(stmt_.get(), col) == SQLITE_NULL; }

// Stops at the first failure; rows already handed to onRow are not taken back.
std::expected<void, Failure> forEachRow(const Db& db, std::string_view sql,
                                        const std::function<void(Stmt&)>& bind,
                                        const std::function<void(const Stmt&)>& onRow) {
  auto stmt = Stmt::prepare(db, sql);
  if (!stmt) {
    return std::unexpected(stmt.error());
  }
  bind(*stmt);
  while (true) {
    auto row = stmt->step();
    if (!row) {
      return std::unexpected(row.error());
    }
    if (!*row) {
      return {};
    }
    onRow(*stmt);
  }
}

}  // namespace store::sqlite
