// SQLite: validation before any write, migrations by PRAGMA user_version, loading, group commit.
#include "store/sqlite_backend.h"

#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "store/schema.h"

namespace store {

namespace {

constexpr std::string_view kTokenKeyName = "purchase_token_key";

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// Creates the file with mode 0600 when it does not exist yet; an existing file is left as it is.
std::expected<void, std::string> createIfMissing(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::unexpected(path + ": is a directory");
    }
    return {};
  }
  return std::unexpected(path + ": " + std::strerror(errno));
}

}  // namespace

SqliteBackend::SqliteBackend(std::string path, sqlite::Db db)
    : path_(std::move(path)), db_(std::move(db)) {}

SqliteBackend::~SqliteBackend() {
  {
    std::lock_guard lock(queueMu_);
    stop_ = true;
  }
  queueCv_.notify_all();
  if (writer_.joinable()) {
    writer_.join();
  }
}

std::expected<std::unique_ptr<SqliteBackend>, std::string> SqliteBackend::open(
    const std::string& path) {
  if (auto created = createIfMissing(path); !created) {
    return std::unexpected(created.error());
  }
  auto db = sqlite::Db::open(path, SQLITE_OPEN_READWRITE);
  if (!db) {
    return std::unexpected(path + ": " + db.error());
  }
  auto fail = [&](const std::string& why) { return std::unexpected(path + ": " + why); };
  sqlite3_busy_timeout(db->get(), 5000);

  // Reads only, until the file is known to be ours and sound.
  int version = 0;
  {
    auto stmt = sqlite::Stmt::prepare(*db, "PRAGMA user_version");
    if (!stmt) {
      return fail(stmt.error());
    }
    auto row = stmt->step();
    if (!row) {
      return fail(row.error());
    }
    version = static_cast<int>(stmt->integer(0));
  }
  if (version > kSchemaVersion) {
    return fail("schema version " + std::to_string(version) +
                " is newer than this storefront knows (" + std::to_string(kSchemaVersion) + ")");
  }
  {
    auto stmt = sqlite::Stmt::prepare(*db, "PRAGMA quick_check");
    if (!stmt) {
      return fail(stmt.error());
    }
    auto row = stmt->step();
    if (!row) {
      return fail(row.error());
    }
    if (*row && stmt->bytes(0) != "ok") {
      return fail("the database is damaged: " + stmt->bytes(0));
    }
  }
  if (version == 0) {
    // A file of ours at version 0 is empty; anything else is some other database.
    auto stmt = sqlite::Stmt::prepare(*db, "SELECT count(*) FROM sqlite_schema");
    if (!stmt) {
      return fail(stmt.error());
    }
    auto row = stmt->step();
    if (!row) {
      return fail(row.error());
    }
    if (stmt->integer(0) != 0) {
      return fail("the database holds tables of another program");
    }
  }

  // WAL with synchronous=FULL: a commit is on disk (the log synced) before it is confirmed.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    if (auto done = db->exec(pragma); !done) {
      return fail(done.error());
    }
  }
  for (int v = version + 1; v <= kSchemaVersion; ++v) {
    if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) {
      return fail(begun.error());
    }
    for (const auto& statement : migration(v, Dialect::Sqlite)) {
      if (auto done = db->exec(statement); !done) {
        (void)db->exec("ROLLBACK");
        return fail("migration " + std::to_string(v) + ": " + done.error());
      }
    }
    // The version is a fixed number of ours, not outside input.
    if (auto done = db->exec("PRAGMA user_version=" + std::to_string(v)); !done) {
      (void)db->exec("ROLLBACK");
      return fail(done.error());
    }
    if (auto done = db->exec("COMMIT"); !done) {
      (void)db->exec("ROLLBACK");
      return fail(done.error());
    }
  }

  std::unique_ptr<SqliteBackend> backend(new SqliteBackend(path, std::move(*db)));
  if (auto prepared = backend->prepareStatements(); !prepared) {
    return fail(prepared.error());
  }
  return backend;
}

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
      {&savepoint_, "SAVEPOINT change"},
      {&rollbackTo_, "ROLLBACK TO change"},
      {&release_, "RELEASE change"},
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

std::expected<Snapshot, std::string> SqliteBackend::load(std::int64_t sessionsSince) {
  Snapshot snap;
  auto fail = [&](const std::string& why) { return std::unexpected(path_ + ": " + why); };
  auto none = [](sqlite::Stmt&) {};
  auto noRows = [](const sqlite::Stmt&) {};
  // Sessions that have expired are never honoured again: drop them for good.
  if (auto done = sqlite::forEachRow(
          db_, "DELETE FROM sessions WHERE created_at < ?1",
          [&](sqlite::Stmt& s) { s.bindInt(1, sessionsSince); }, noRows);
      !done) {
    return fail(done.error());
  }
  if (auto done = sqlite::forEachRow(
          db_, "SELECT value FROM meta WHERE name = ?1",
          [](sqlite::Stmt& s) { s.bindText(1, kTokenKeyName); },
          [&](const sqlite::Stmt& s) { snap.tokenKey = s.bytes(0); });
      !done) {
    return fail(done.error());
  }
  if (snap.tokenKey.empty()) {
    unsigned char key[32];
    randombytes_buf(key, sizeof key);
    snap.tokenKey.assign(reinterpret_cast<const char*>(key), sizeof key);
    if (auto done = sqlite::forEachRow(
            db_, "INSERT INTO meta (name, value) VALUES (?1, ?2)",
            [&](sqlite::Stmt& s) {
              s.bindText(1, kTokenKeyName);
              s.bindBytes(2, snap.tokenKey);
            },
            noRows);
        !done) {
      return fail(done.error());
    }
  }
  if (auto done = sqlite::forEachRow(db_, "SELECT email, password_hash FROM users", none,
                                     [&](const sqlite::Stmt& s) {
                                       snap.users.push_back(User{s.bytes(0), s.bytes(1)});
                                     });
      !done) {
    return fail(done.error());
  }
  if (auto done = sqlite::forEachRow(
          db_, "SELECT token_digest, email, created_at FROM sessions WHERE created_at >= ?1",
          [&](sqlite::Stmt& s) { s.bindInt(1, sessionsSince); },
          [&](const sqlite::Stmt& s) {
            snap.sessions.push_back(SessionRow{s.bytes(0), s.bytes(1), s.integer(2)});
          });
      !done) {
    return fail(done.error());
  }
  if (auto done = sqlite::forEachRow(
          db_,
          "SELECT seq, email, plan, config_raw, created_at_us, purchase_token FROM purchases"
          " ORDER BY seq",
          none,
          [&](const sqlite::Stmt& s) {
            auto p = std::make_shared<Purchase>();
            p->Seq = s.integer(0);
            p->Email = s.bytes(1);
            p->Plan = s.bytes(2);
            p->ConfigRaw = s.bytes(3);
            p->CreatedAt = std::chrono::system_clock::time_point(
                std::chrono::duration_cast<std::chrono::system_clock::duration>(
                    std::chrono::microseconds(s.integer(4))));
            p->Token = s.bytes(5);
            snap.purchases.push_back(std::move(p));
          });
      !done) {
    return fail(done.error());
  }
  // From here on the connection belongs to the writer thread.
  writer_ = std::thread([this] { writerLoop(); });
  return snap;
}

SqliteBackend::Result SqliteBackend::submit(std::function<Result()> run) {
  std::future<Result> result;
  {
    std::lock_guard lock(queueMu_);
    Job job{std::move(run), {}};
    result = job.done.get_future();
    queue_.push_back(std::move(job));
  }
  queueCv_.notify_one();
  return result.get();
}

void SqliteBackend::writerLoop() {
  std::vector<Job> batch;
  while (true) {
    {
      std::unique_lock lock(queueMu_);
      queueCv_.wait(lock, [this] { return stop_ || !queue_.empty(); });
      if (queue_.empty()) {
        return;
      }
      batch.swap(queue_);
    }
    runBatch(batch);
    batch.clear();
  }
}

void SqliteBackend::runBatch(std::vector<Job>& batch) {
  std::vector<Result> results;
  results.reserve(batch.size());
  auto failAll = [&](const std::string& why) {
    for (auto& job : batch) {
      job.done.set_value(std::unexpected(why));
    }
  };
  if (auto begun = db_.exec("BEGIN IMMEDIATE"); !begun) {
    failAll(begun.error());
    return;
  }
  // Each change in its own savepoint, so one refused change leaves the others in.
  const bool several = batch.size() > 1;
  for (auto& job : batch) {
    if (several) {
      (void)savepoint_->step();
      savepoint_->reset();
    }
    Result r = job.run();
    if (!r && sqlite3_get_autocommit(db_.get())) {
      // SQLite ended the whole transaction (disk full, I/O error): nothing of it holds.
      failAll(r.error());
      return;
    }
    if (several) {
      if (!r) {
        (void)rollbackTo_->step();
        rollbackTo_->reset();
      }
      (void)release_->step();
      release_->reset();
    }
    results.push_back(std::move(r));
  }
  if (auto committed = db_.exec("COMMIT"); !committed) {
    if (!sqlite3_get_autocommit(db_.get())) {
      (void)db_.exec("ROLLBACK");
    }
    failAll(committed.error());
    return;
  }
  for (std::size_t i = 0; i < batch.size(); ++i) {
    batch[i].done.set_value(std::move(results[i]));
  }
}

std::expected<Insert, std::string> SqliteBackend::insertUser(const User& user) {
  const std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                               std::chrono::system_clock::now().time_since_epoch())
                               .count();
  auto r = submit([&]() -> Result {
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
  auto r = submit([&]() -> Result {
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
  auto r = submit([&]() -> Result {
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
