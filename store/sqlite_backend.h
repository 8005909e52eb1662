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
  static std::expected<std::unique_ptr<SqliteBackend>, std::string> open(const std::string& path);
  ~SqliteBackend() override;

  // Call once, before any change.
  std::expected<Snapshot, std::string> load(std::int64_t sessionsSince) override;
  std::expected<Insert, std::string> insertUser(const User& user) override;
  std::expected<void, std::string> insertSession(const SessionRow& row) override;
  std::expected<void, std::string> deleteSession(std::string_view key) override;
  std::expected<PendingInsert, std::string> insertPending(const Purchase& p,
                                                          std::string_view owner) override;
  std::expected<std::optional<std::int64_t>, std::string> recordOutcome(
      const Purchase& p, std::string_view owner) override;
  std::expected<std::vector<std::shared_ptr<Purchase>>, std::string> markUnknown(
      std::int64_t beforeUs, std::string_view owner) override;
  std::expected<void, std::string> changePassword(std::string_view email, std::string_view hash,
                                                  std::string_view keepKey) override;
  std::expected<void, std::string> deleteSessionsOf(std::string_view email,
                                                    std::string_view keepKey) override;
  std::expected<void, std::string> deleteUser(std::string_view email) override;
  std::expected<void, std::string> setDisabled(std::string_view email, bool disabled) override;
  std::expected<void, std::string> checkWrites() override;
  std::expected<Insert, std::string> insertReset(const ResetRow& row, int perHour,
                                                 std::int64_t hourAgo) override;
  std::expected<std::optional<ResetRow>, std::string> findReset(std::string_view selector,
                                                                std::int64_t since) override;
  std::expected<bool, std::string> resetPassword(std::string_view selector, std::string_view email,
                                                 std::string_view hash) override;

 private:
  SqliteBackend(std::string path, sqlite::Db db);
  std::expected<void, std::string> prepareStatements();
  // A change of one statement without a result: `bind` sets its values.
  std::expected<void, std::string> runOnce(sqlite::Stmt& s, const std::function<void()>& bind);
  // One change of several statements (each prepared as it runs: these changes are rare),
  // kept or undone whole within its batch; the rows the last statement changed.
  struct Step {
    std::string_view sql;
    std::function<void(sqlite::Stmt&)> bind;
  };
  std::expected<std::int64_t, std::string> runSteps(const std::vector<Step>& steps);

  const std::string path_;
  sqlite::Db db_;  // after load(), used only through commits_
  std::optional<sqlite::Stmt> insertUser_, insertSession_, deleteSession_, insertPending_,
      tokenUsed_, recordOutcome_, markUnknown_;
  std::unique_ptr<sqlite::GroupCommit> commits_;
};

}  // namespace store
