// PostgreSQL for several storefronts: a pool for changes, a LISTEN/NOTIFY feed for the rest.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "store/backend.h"
#include "store/commit_queue.h"
#include "store/pq.h"

namespace store {

class PostgresBackend final : public Backend, private CommitQueue {
 public:
  // Connects to `url`, migrates the schema (under an advisory lock, so instances
  // starting together take turns) and opens the change feed. A database that cannot
  // be reached, or holds a newer schema or tables of another program, is refused.
  // `log` receives one line when the database is lost and one when it is back.
  static std::expected<std::unique_ptr<PostgresBackend>, Failure> open(
      const std::string& url, std::function<void(std::string_view)> log);
  ~PostgresBackend() override;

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

  // A session not (yet) in memory, looked up in the database. Random tokens must
  // not turn into a flood of queries: a digest the database did not have is
  // remembered (a token is never made after it was presented), and at most
  // kLookupsPerSecond lookups of either kind reach the database; beyond that the
  // answer is "not found". Nothing is looked up while the database is unreachable.
  std::optional<SessionRow> findSession(std::string_view key) override;
  std::optional<User> findUser(std::string_view email) override;
  void startFeed(ChangeSink& sink) override;
  // Waits (at most two seconds) until every change committed before the call has been
  // applied here: one round trip on the feed's connection, shared by every reader
  // waiting at that moment. Returns at once while the database is unreachable.
  void catchUp() override;
  bool available() const override { return up_.load(); }

  static constexpr int kPoolSize = 8;
  // Batches of changes committed at once, each on a pooled connection of its own.
  static constexpr int kCommitLeaders = 3;
  static constexpr double kLookupsPerSecond = 200;
  static constexpr std::size_t kRememberedMisses = 4096;

 private:
  // A pooled connection with its statements prepared, from one period of being connected.
  struct Pooled {
    pq::Conn conn;
    std::uint64_t generation = 0;
  };

  PostgresBackend(std::string url, std::function<void(std::string_view)> log);
  std::expected<Pooled, Failure> connectPooled();
  std::expected<Pooled, Failure> acquire();
  void release(Pooled c);
  // Runs a prepared statement on a pooled connection.
  std::expected<pq::Result, Failure> run(const std::string& statement, const pq::Params& params);
  // Runs a prepared statement that changes something, committed together with the other
  // changes waiting at that moment (one pipelined round trip and one commit for all).
  std::expected<pq::Result, Failure> change(const std::string& statement, const pq::Params& params);
  void commitBatch(const std::vector<Waiter*>& batch) noexcept override;
  // Back to the pool; a connection broken by `error` first reports the loss.
  void releaseAfter(Pooled c, const std::string& error);
  // The database went away: refuse changes, say so once, and have the feed reconnect.
  void lost(const std::string& why);
  // The first half of lost(), for the feed thread itself.
  void markLost(const std::string& why);
  void wake();

  // A fresh feed connection that LISTENs, and a consistent copy of every table.
  std::expected<Snapshot, Failure> listenAndSnapshot(std::int64_t sessionsSince);
  void feedLoop();
  // Reconnects the feed and replaces every table from a fresh copy; the wait before the
  // next try (after a failure, twice the last, up to a limit).
  std::chrono::milliseconds resynchronise(std::chrono::milliseconds backoff);
  // Applies what the feed brings within a second; the reason when its connection broke.
  std::optional<std::string> readFeed();
  // Waits up to `d` for the wake-up descriptor (and the feed's socket, when given).
  bool waitFor(std::chrono::milliseconds d, int socket);
  // Applies one change another process (or this one) made; false when the feed broke.
  bool apply(const pq::Notification& n);
  bool takeLookup();
  // One round trip on the feed's connection for the readers waiting in catchUp(),
  // and the notices it brings applied; false when the feed broke.
  bool syncRoundTrip();
  std::int64_t sessionsSince() const;

  const std::string url_;
  const std::function<void(std::string_view)> log_;
  std::int64_t sessionWindow_ = 0;  // seconds a session lasts, as load() was told

  std::atomic<bool> up_{true};
  std::mutex poolMu_;  // guards idle_, open_, generation_, lostAt_ and changes of up_
  std::condition_variable poolCv_;
  std::vector<Pooled> idle_;
  int open_ = 0;
  std::uint64_t generation_ = 0;  // moves on at each loss; older connections are dropped
  std::chrono::steady_clock::time_point lostAt_;

  std::optional<pq::Conn> feed_;  // the feed thread's once it runs
  ChangeSink* sink_ = nullptr;
  int wakeFd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> reconnect_{false};
  std::thread feedThread_;

  std::mutex lookupMu_;  // guards the three below
  double lookupBudget_ = kLookupsPerSecond;
  std::chrono::steady_clock::time_point lookupRefilled_;
  std::unordered_set<std::string> misses_;
  std::deque<std::string> missOrder_;

  std::mutex syncMu_;  // guards the three below
  std::condition_variable syncCv_;
  bool syncWanted_ = false;
  std::uint64_t syncStarted_ = 0, syncDone_ = 0;  // round trips for catchUp()
};

}  // namespace store
