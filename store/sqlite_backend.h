// The SQLite backend: one file in WAL mode, migrated on open; the changes that wait together are
// committed together (group commit), each durable before it is confirmed.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend.h"
#include "store/sqlite.h"
#include "store/sqlite_commit.h"

namespace store {

class SqliteBackend : public Backend {
 public:
  // Opens (creating it, mode 0600, if missing) and migrates the database at `path`.
  // A file that is not a database, is damaged or has a newer schema is refused
  // before anything is written to it.
  static std::expected<std::unique_ptr<SqliteBackend>, Failure> open(const std::string& path);
  ~SqliteBackend() override;

  // Call once, before any change.
  std::expected<Snapshot, Failure> load(std::int64_t sessionsSince) override;
  std::expected<Insert, Failure> insertUser(const User& user) override;
  std::expected<void, Failure> insertSession(const SessionRow& row) override;
  std::expected<void, Failure> deleteSession(std::string_view key) override;
  std::expected<PendingInsert, Failure> insertPending(const Purchase& p,
                                                      std::string_view owner) override;
  std::expected<std::optional<std::int64_t>, Failure> recordOutcome(
      const Purchase& p, std::string_view owner) override;
  std::expected<std::vector<std::shared_ptr<Purchase>>, Failure> markUnknown(
      std::int64_t beforeUs, std::string_view owner) override;
  std::expected<void, Failure> changePassword(std::string_view email, std::string_view hash,
                                              std::string_view keepKey) override;
  std::expected<void, Failure> deleteSessionsOf(std::string_view email,
                                                std::string_view keepKey) override;
  std::expected<void, Failure> deleteUser(std::string_view email) override;
  std::expected<void, Failure> setDisabled(std::string_view email, bool disabled) override;
  std::expected<void, Failure> checkWrites() override;
  std::expected<Insert, Failure> insertReset(const ResetRow& row, int perHour,
                                             std::int64_t hourAgo) override;
  std::expected<std::optional<ResetRow>, Failure> findReset(std::string_view selector,
                                                            std::int64_t since) override;
  std::expected<bool, Failure> resetPassword(std::string_view selector, std::string_view email,
                                             std::string_view hash) override;

 private:
  SqliteBackend(std::string path, sqlite::Db db);
  std::expected<void, Failure> prepareStatements();
  // A change of one statement without a result: `bind` sets its values.
  std::expected<void, Failure> runOnce(sqlite::Stmt& s, const std::function<void()>& bind);
  // One change of several statements (each prepared as it runs: these changes are rare),
  // kept or undone whole within its batch; the rows the last statement changed.
  struct Step {
    std::string_view sql;
    std::function<void(sqlite::Stmt&)> bind;
  };
  std::expected<std::int64_t, Failure> runSteps(const std::vector<Step>& steps);

  const std::string path_;
  sqlite::Db db_;  // after load(), used only through commits_
  std::optional<sqlite::Stmt> insertUser_, insertSession_, deleteSession_, insertPending_,
      tokenUsed_, recordOutcome_, markUnknown_;
  std::unique_ptr<sqlite::GroupCommit> commits_;
};

}  // namespace store
