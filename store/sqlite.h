// A small RAII layer over SQLite's C interface: one connection, prepared statements with bound
// values.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "store/failure.h"

struct sqlite3;
struct sqlite3_stmt;

namespace store::sqlite {

// One open connection; closed on destruction.
class Db {
 public:
  // Opens `path` with SQLite's open flags.
  static std::expected<Db, Failure> open(const std::string& path, int flags);

  // Runs statements without results (no values bound: only our own fixed text).
  std::expected<void, Failure> exec(std::string_view sql);
  // The connection's last failure, of the kind its result code says.
  Failure failure() const;
  sqlite3* get() const { return db_.get(); }

 private:
  struct Close {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Close> db_;
};

// A prepared statement; values are always bound, never spliced into the text.
class Stmt {
 public:
  static std::expected<Stmt, Failure> prepare(const Db& db, std::string_view sql);

  // Binds parameter `i` (from 1); the bytes are copied.
  void bindBytes(int i, std::string_view bytes);
  void bindText(int i, std::string_view text);
  void bindInt(int i, std::int64_t v);
  void bindNull(int i);

  // Steps once: true with a row, false when done, or the failure.
  std::expected<bool, Failure> step();
  // Ready to run again, bindings cleared.
  void reset();

  std::string bytes(int col) const;
  std::int64_t integer(int col) const;
  bool isNull(int col) const;
  // The result code of the last failed step (SQLITE_CONSTRAINT...).
  int lastCode() const { return lastCode_; }

 private:
  struct Finalize {
    void operator()(sqlite3_stmt* s) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalize> stmt_;
  sqlite3* db_ = nullptr;
  int lastCode_ = 0;
};

// A failure of the kind SQLite's (extended) result `code` says, with `text`.
Failure failureOf(int code, std::string text);

// Prepares `sql`, lets `bind` set its values, and hands every row to `onRow`.
std::expected<void, Failure> forEachRow(const Db& db, std::string_view sql,
                                        const std::function<void(Stmt&)>& bind,
                                        const std::function<void(const Stmt&)>& onRow);

}  // namespace store::sqlite
