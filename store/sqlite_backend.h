// The SQLite backend: one file in WAL mode, migrated on open, written by one thread that commits
// the changes waiting at that moment together (group commit), each durable before it is confirmed.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/backend.h"
#include "store/sqlite.h"

namespace store {

class SqliteBackend : public Backend {
 public:
  // Opens (creating it, mode 0600, if missing) and migrates the database at `path`.
  // A file that is not a database, is damaged or has a newer schema is refused
  // before anything is written to it.
  static std::expected<std::unique_ptr<SqliteBackend>, std::string> open(const std::string& path);
  ~SqliteBackend() override;

  std::expected<Snapshot, std::string> load(std::int64_t sessionsSince) override;
  std::expected<Insert, std::string> insertUser(const User& user) override;
  std::expected<void, std::string> insertSession(const SessionRow& row) override;
  std::expected<void, std::string> deleteSession(std::string_view key) override;
  std::expected<PurchaseInsert, std::string> insertPurchase(const Purchase& p) override;

 private:
  using Result = std::expected<std::int64_t, std::string>;
  // One change: statements run inside the writer's transaction.
  struct Job {
    std::function<Result()> run;
    std::promise<Result> done;
  };

  SqliteBackend(std::string path, sqlite::Db db);
  std::expected<void, std::string> prepareStatements();
  // Hands a change to the writer and waits until it is committed or has failed.
  Result submit(std::function<Result()> run);
  // A change of one statement without a result: `bind` sets its values.
  std::expected<void, std::string> runOnce(sqlite::Stmt& s, const std::function<void()>& bind);
  void writerLoop();
  void runBatch(std::vector<Job>& batch);

  const std::string path_;
  sqlite::Db db_;  // used by the writer thread only once it runs
  std::optional<sqlite::Stmt> insertUser_, insertSession_, deleteSession_, insertPurchase_;
  std::optional<sqlite::Stmt> savepoint_, rollbackTo_, release_;

  std::mutex queueMu_;  // guards queue_ and stop_
  std::condition_variable queueCv_;
  std::vector<Job> queue_;
  bool stop_ = false;
  std::thread writer_;
};

}  // namespace store
