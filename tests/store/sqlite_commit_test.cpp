// Group commit under concurrent callers: each gets its own change's answer, a refused change
// leaves the rest of its batch in, and a transaction that fails reports every change in it.
#include "store/sqlite_commit.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "store/sqlite_backend.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using store::sqlite::ChangeResult;
using store::sqlite::Db;
using store::sqlite::GroupCommit;
using store::sqlite::Stmt;

// A WAL database with one table whose key a change may repeat, and the insert statement.
struct Fixture {
  // The directory comes first because the destructor needs it last, after the database in it is
  // closed.
  fs::path dir = support::makeTempDir("sf-commit");
  Db db;
  std::optional<Stmt> insert;
  std::unique_ptr<GroupCommit> commits;

  Fixture() {
    auto opened = Db::open((dir / "t.db").string(), SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE);
    EXPECT_TRUE(opened.has_value());
    db = std::move(*opened);
    // With WAL and synchronous=FULL each commit syncs the log, which is the cost that changes in
    // one batch share. k is UNIQUE but not the primary key, so SQLite assigns row ids
    // independently of the keys and a mixed-up answer can be noticed.
    EXPECT_TRUE(db.exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"
                        "CREATE TABLE t (k INTEGER UNIQUE, v BLOB NOT NULL)")
                    .has_value());
    auto stmt = Stmt::prepare(db, "INSERT INTO t (k, v) VALUES (?1, ?2)");
    EXPECT_TRUE(stmt.has_value());
    insert.emplace(std::move(*stmt));
    auto made = GroupCommit::create(db);
    EXPECT_TRUE(made.has_value());
    commits = std::move(*made);
  }
  // What was made from the connection goes before it: first the group commit, then the prepared
  // statement, then the connection itself. Only then are the files removed.
  ~Fixture() {
    commits.reset();
    insert.reset();
    db = Db();
    fs::remove_all(dir);
  }

  // Inserts (k, v) and answers with the new row's id.
  ChangeResult put(std::int64_t k, std::string_view v) {
    // The statement and the connection are shared by all callers and have no lock here; the test
    // relies on run() to execute one change at a time. The captures are references, which works
    // because run() returns only with the change's answer.
    return commits->run([&]() -> ChangeResult {
      insert->bindInt(1, k);
      insert->bindBytes(2, v);
      auto done = insert->step();
      // Reset before the result is looked at, so a refused insert also leaves the statement ready
      // for the next caller. The error is already held in done.
      insert->reset();
      if (!done) {
        return std::unexpected(done.error());
      }
      // The last row id belongs to the connection, not to the caller. It has to be read inside the
      // change, before another caller's insert replaces it.
      return sqlite3_last_insert_rowid(db.get());
    });
  }

  // The keys stored, read on a connection of its own as another process would.
  std::set<std::int64_t> storedKeys() const {
    std::set<std::int64_t> keys;
    sqlite3* other = nullptr;
    // A second connection sees committed rows only, so a change confirmed before its transaction
    // was committed would be missing here.
    sqlite3_open((dir / "t.db").c_str(), &other);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(other, "SELECT k FROM t", -1, &s, nullptr);
    while (sqlite3_step(s) == SQLITE_ROW) {
      keys.insert(sqlite3_column_int64(s, 0));
    }
    // The statement must be finalized first; sqlite3_close refuses to close a connection that
    // still has one.
    sqlite3_finalize(s);
    sqlite3_close(other);
    return keys;
  }
};

TEST(GroupCommit, EveryCallerGetsItsOwnAnswerAndRefusalsStayAlone) {
  Fixture f;
  constexpr int kThreads = 24;
  constexpr int kEach = 40;
  // Each thread writes its own keys, and every fifth change repeats a key another thread
  // also writes: exactly one of those wins, whatever batch they share.
  std::vector<std::vector<std::pair<std::int64_t, ChangeResult>>> answers(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Of i = 0 to 39, the eight multiples of five give the shared keys 0, -5 to -35, and the
        // others give keys of the thread's own: thread 3 with i = 7 writes 3007. That makes 24 *
        // 32 = 768 keys that must succeed and 192 attempts at 8 shared keys, so 776 rows in the
        // end.
        std::int64_t k = i % 5 == 0 ? -i : t * 1000 + i;
        answers[t].emplace_back(k, f.put(k, "value"));
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }

  std::set<std::int64_t> confirmed;
  std::set<std::int64_t> rowIds;
  std::map<std::int64_t, int> sharedWins;
  for (const auto& list : answers) {
    for (const auto& [k, r] : list) {
      // A thread's own key has no rival, so it must succeed even when a shared key in the same
      // batch is refused.
      if (k > 0) {
        ASSERT_TRUE(r.has_value()) << "key " << k << ": " << r.error().text;
      }
      if (r) {
        // insert().second is false for a value already in the set, which would mean that two
        // callers were told yes for one key.
        EXPECT_TRUE(confirmed.insert(k).second) << "key " << k << " confirmed twice";
        EXPECT_TRUE(rowIds.insert(*r).second) << "row id " << *r << " given twice";
        // Zero is a shared key as well (i = 0), hence <= and not <.
        if (k <= 0) {
          ++sharedWins[k];
        }
      } else {
        EXPECT_NE(r.error().text.find("UNIQUE"), std::string::npos) << r.error().text;
        // A repeated key is the one reason for refusal here. Another kind would mean that a
        // batch's failure reached a caller it did not concern.
        EXPECT_EQ(r.error().kind, store::Failure::Kind::kConflict) << r.error().text;
      }
    }
  }
  for (int i = 0; i < kEach; i += 5) {
    // A key that nobody won reads as 0 from the map, so this catches a missing winner as well as a
    // second one.
    EXPECT_EQ(sharedWins[-i], 1) << "shared key " << -i;
  }
  EXPECT_EQ(f.storedKeys(), confirmed) << "stored exactly what was confirmed";
}

TEST(GroupCommit, AFailedTransactionFailsEveryChangeInIt) {
  Fixture f;
  ASSERT_TRUE(f.put(1, "first").has_value());
  // From here the file may not grow: large values soon cannot be stored.
  ASSERT_TRUE(f.db.exec("PRAGMA max_page_count = 8").has_value());
  // 64 values of 3000 bytes make 192000 bytes, while eight pages of SQLite's default 4096 bytes
  // hold 32768. The limit is therefore reached long before the threads are done.
  const std::string big(3000, 'x');
  // One slot per change, filled with placeholders before the threads start. Slot t * 8 + i belongs
  // to one thread only, so no lock is needed.
  std::vector<std::pair<std::int64_t, ChangeResult>> answers(64, {0, 0});
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 8; ++i) {
        // Keys 100 to 163, each used once and none equal to the 1 stored before, so no refusal can
        // come from a repeated key.
        std::int64_t k = 100 + t * 8 + i;
        auto r = f.put(k, big);
        if (!r) {
          ++failures;
        }
        answers[static_cast<std::size_t>(t * 8 + i)] = {k, std::move(r)};
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  EXPECT_GT(failures.load(), 0) << "the limit was never reached";
  // Starts with key 1, which was stored before the limit was set and must outlive the failed
  // transactions.
  std::set<std::int64_t> confirmed{1};
  for (const auto& [k, r] : answers) {
    if (r) {
      confirmed.insert(k);
    } else {
      // Callers whose transaction failed must learn the real reason, whichever change in the batch
      // ran out of room.
      EXPECT_EQ(r.error().kind, store::Failure::Kind::kFull)
          << "key " << k << ": " << r.error().text;
    }
  }
  EXPECT_EQ(f.storedKeys(), confirmed) << "nothing refused is stored, nothing confirmed lost";
  // The connection is still usable once there is room again.
  ASSERT_TRUE(f.db.exec("PRAGMA max_page_count = 100000").has_value());
  // A failed transaction left open on the connection would make this change fail too.
  EXPECT_TRUE(f.put(2, "after").has_value());
}

// What a caller branches on comes from SQLite's result code, never from the text.
TEST(SqliteFailures, TheKindFollowsTheResultCode) {
  Fixture f;
  ASSERT_TRUE(f.put(1, "first").has_value());
  const std::string file = (f.dir / "t.db").string();
  const std::string notADatabase = (f.dir / "text.db").string();
  std::ofstream(notADatabase) << "hello, this is not a database at all\n";
  using Kind = store::Failure::Kind;
  // Each case runs one operation and returns its failure. Where an open has to come first, its
  // error is handed on, so the table checks the kind wherever the failure arises.
  struct Case {
    std::string name;
    std::function<std::expected<void, store::Failure>()> run;
    Kind want;
  } cases[] = {
      {"a write on a read-only connection",
       [&]() -> std::expected<void, store::Failure> {
         // Opening for reading works on the existing file; it is the insert that should be
         // refused.
         auto db = Db::open(file, SQLITE_OPEN_READONLY);
         if (!db) {
           return std::unexpected(db.error());
         }
         return db->exec("INSERT INTO t (k, v) VALUES (2, x'00')");
       },
       Kind::kReadOnly},
      {"a write while another connection holds the write lock",
       [&]() -> std::expected<void, store::Failure> {
         auto db = Db::open(file, SQLITE_OPEN_READWRITE);
         if (!db) {
           return std::unexpected(db.error());
         }
         // BEGIN IMMEDIATE takes the write lock at once, without waiting for a first write, so the
         // other connection's insert meets it. If it fails, its own error is returned and the kind
         // will not match.
         if (auto begun = f.db.exec("BEGIN IMMEDIATE"); !begun) {
           return begun;
         }
         // The result is kept while the lock is released: later cases use f.db again and must not
         // find it inside a transaction.
         auto done = db->exec("INSERT INTO t (k, v) VALUES (3, x'00')");
         (void)f.db.exec("ROLLBACK");
         return done;
       },
       Kind::kBusy},
      {"a key taken already",
       [&]() -> std::expected<void, store::Failure> {
         // Key 1 was stored at the start of the test.
         return f.db.exec("INSERT INTO t (k, v) VALUES (1, x'00')");
       },
       Kind::kConflict},
      {"a file that is not a database",
       [&]() -> std::expected<void, store::Failure> {
         auto db = Db::open(notADatabase, SQLITE_OPEN_READWRITE);
         if (!db) {
           return std::unexpected(db.error());
         }
         // SQLite does not read the header until the file is first used, so opening a text file
         // can succeed and the query is what brings the error out.
         return db->exec("SELECT count(*) FROM sqlite_schema");
       },
       Kind::kIo},
      {"a store in a directory that does not exist",
       [&]() -> std::expected<void, store::Failure> {
         auto opened = store::SqliteBackend::open((f.dir / "missing" / "shop.db").string());
         if (!opened) {
           return std::unexpected(opened.error());
         }
         return {};
       },
       Kind::kIo},
      {"a statement SQLite cannot parse",
       [&]() -> std::expected<void, store::Failure> { return f.db.exec("SELEKT 1"); },
       Kind::kOther},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.want) << r.error().text;
    // The text is not compared, only required to be there: callers decide by the kind and people
    // read the text.
    EXPECT_FALSE(r.error().text.empty());
  }
}

}  // namespace
