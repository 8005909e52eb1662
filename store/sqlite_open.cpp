// Opening an SQLite store: the checks before anything is written, migrations by PRAGMA
// user_version, and the first load.
#include <fcntl.h>
#include <sodium.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "common/sys_error.h"
#include "store/emails.h"
#include "store/schema.h"
#include "store/sqlite_backend.h"

namespace store {

namespace {

// Names the meta row that load() both reads and inserts. Under a different name load() would find
// no row in an existing database and make a new key.
constexpr std::string_view kTokenKeyName = "purchase_token_key";

// The kind of a failure to make the file.
Failure::Kind kindOfErrno(int e) {
  switch (e) {
    case ENOSPC:
    case EDQUOT:
      return Failure::Kind::kFull;
    case EROFS:
      return Failure::Kind::kReadOnly;
    default:
      return Failure::Kind::kIo;
  }
}

// Creates the file with mode 0600 when it does not exist yet; an existing file is left as it is.
std::expected<void, Failure> createIfMissing(const std::string& path) {
  // O_EXCL makes the existence test and the creation one step, so the mode applies only to a file
  // made here. The descriptor is not kept: SQLite opens the still empty file itself.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  if (errno == EEXIST) {
    // A stat that fails is not reported here; open() goes on and the database open gives the
    // error.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
      return std::unexpected(Failure::other(path + ": is a directory"));
    }
    return {};
  }
  // Saved first, because building the message may change errno.
  const int e = errno;
  return std::unexpected(Failure{kindOfErrno(e), path + ": " + common::errnoMessage(e)});
}

// Fills users.email_canonical and users.case_variant (see kAccountsVersion).
std::expected<void, Failure> fillCanonicalEmails(sqlite::Db& db) {
  // The addresses are collected before any update, so the table is not changed while the SELECT
  // walks it. Ordering by time and then address gives canonicalRows the same order on each run.
  std::vector<std::string> emails;
  auto none = [](sqlite::Stmt&) {};
  if (auto done = sqlite::forEachRow(db, "SELECT email FROM users ORDER BY created_at, email", none,
                                     [&](const sqlite::Stmt& s) { emails.push_back(s.bytes(0)); });
      !done) {
    return done;
  }
  // Runs inside the migration's transaction; on an error the caller rolls back the rows already
  // updated.
  for (const auto& row : canonicalRows(emails)) {
    auto done = sqlite::forEachRow(
        db, "UPDATE users SET email_canonical = ?2, case_variant = ?3 WHERE email = ?1",
        [&](sqlite::Stmt& s) {
          s.bindBytes(1, row.email);
          s.bindBytes(2, row.canonical);
          s.bindInt(3, row.caseVariant ? 1 : 0);
        },
        [](const sqlite::Stmt&) {});
    if (!done) {
      return done;
    }
  }
  return {};
}

}  // namespace

std::expected<std::unique_ptr<SqliteBackend>, Failure> SqliteBackend::open(
    const std::string& path) {
  if (auto created = createIfMissing(path); !created) {
    return std::unexpected(created.error());
  }
  // SQLITE_OPEN_CREATE is not passed, so a file that vanished since the step above is not made
  // anew without the 0600 mode.
  auto db = sqlite::Db::open(path, SQLITE_OPEN_READWRITE);
  if (!db) {
    return std::unexpected(prefixed(path + ": ", db.error()));
  }
  auto fail = [&](Failure why) { return std::unexpected(prefixed(path + ": ", std::move(why))); };
  // Set before the first read: a statement that meets another connection's lock retries for up to
  // 5 seconds before it fails as busy.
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
  // An equal version passes, and the migration loop below then runs zero times.
  if (version > kSchemaVersion) {
    return fail(Failure::other("schema version " + std::to_string(version) +
                               " is newer than this storefront knows (" +
                               std::to_string(kSchemaVersion) + ")"));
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
    // quick_check gives the single row "ok" for a sound file, otherwise a row for each problem;
    // only the first is reported.
    if (*row && stmt->bytes(0) != "ok") {
      return fail(Failure{Failure::Kind::kIo, "the database is damaged: " + stmt->bytes(0)});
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
    // sqlite_schema lists indexes, views and triggers as well as tables. A file just created
    // counts 0 and goes on to the first migration.
    if (stmt->integer(0) != 0) {
      return fail(Failure::other("the database holds tables of another program"));
    }
  }

  // WAL with synchronous=FULL: a commit is on disk (the log synced) before it is confirmed.
  for (const char* pragma :
       {"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL", "PRAGMA foreign_keys=ON"}) {
    // These come after the checks because switching to WAL writes to the file, and before the
    // migrations because foreign_keys has no effect inside a transaction. The last two hold per
    // connection, so each open sets them again.
    if (auto done = db->exec(pragma); !done) {
      return fail(done.error());
    }
  }
  // Each version has its own transaction. If a file is at 1 and kSchemaVersion were 3, a failure
  // in step 3 would leave the file at 2, and the next open would resume with 3.
  for (int v = version + 1; v <= kSchemaVersion; ++v) {
    if (auto begun = db->exec("BEGIN IMMEDIATE"); !begun) {
      return fail(begun.error());
    }
    for (const auto& statement : migration(v, Dialect::kSqlite)) {
      if (auto done = db->exec(statement); !done) {
        (void)db->exec("ROLLBACK");
        return fail(prefixed("migration " + std::to_string(v) + ": ", done.error()));
      }
    }
    // Needs the columns it fills, so it follows this version's statements, still before the
    // version is raised.
    if (v == kAccountsVersion) {
      if (auto done = fillCanonicalEmails(*db); !done) {
        (void)db->exec("ROLLBACK");
        return fail(prefixed("migration " + std::to_string(v) + ": ", done.error()));
      }
    }
    // The version is a fixed number of ours, not outside input.
    if (auto done = db->exec("PRAGMA user_version=" + std::to_string(v)); !done) {
      (void)db->exec("ROLLBACK");
      return fail(done.error());
    }
    // user_version is part of the transaction, so the schema and its number become visible
    // together or not at all.
    if (auto done = db->exec("COMMIT"); !done) {
      (void)db->exec("ROLLBACK");
      return fail(done.error());
    }
  }

  std::unique_ptr<SqliteBackend> backend(new SqliteBackend(path, std::move(*db)));
  // Only after the migrations: SQLite resolves table and column names when a statement is
  // prepared.
  if (auto prepared = backend->prepareStatements(); !prepared) {
    return fail(prepared.error());
  }
  return backend;
}

// Runs its statements directly on db_, each committing by itself, and creates commits_ last. An
// error on the way returns with commits_ still unset.
std::expected<Snapshot, Failure> SqliteBackend::load(std::int64_t sessionsSince) {
  Snapshot snap;
  auto fail = [&](Failure why) { return std::unexpected(prefixed(path_ + ": ", std::move(why))); };
  auto none = [](sqlite::Stmt&) {};
  auto noRows = [](const sqlite::Stmt&) {};
  // Sessions that have expired are never honoured again: drop them for good.
  if (auto done = sqlite::forEachRow(
          db_, "DELETE FROM sessions WHERE created_at < ?1",
          [&](sqlite::Stmt& s) { s.bindInt(1, sessionsSince); }, noRows);
      !done) {
    return fail(done.error());
  }
  // Reset tokens older than an hour neither work nor count against a limit.
  if (auto done = sqlite::forEachRow(
          db_, "DELETE FROM reset_tokens WHERE created_at < ?1",
          [&](sqlite::Stmt& s) {
            // With the clock at 10000 the limit is 6400: a token made at 6399 goes, one made at
            // 6400 stays.
            s.bindInt(1, std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                                 .count() -
                             3600);
          },
          noRows);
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
  // No stored row leaves the key empty, which marks the first load. The new key is stored before
  // it is returned, so later starts read the same one.
  if (snap.tokenKey.empty()) {
    unsigned char key[32];
    randombytes_buf(key, sizeof key);
    snap.tokenKey.assign(reinterpret_cast<const char*>(key), sizeof key);
    if (auto done = sqlite::forEachRow(
            db_, "INSERT INTO meta (name, value) VALUES (?1, ?2)",
            [&](sqlite::Stmt& s) {
              s.bindText(1, kTokenKeyName);
              // Bound as bytes because random data may contain zeros and need not be valid UTF-8.
              s.bindBytes(2, snap.tokenKey);
            },
            noRows);
        !done) {
      return fail(done.error());
    }
  }
  if (auto done = sqlite::forEachRow(
          db_, "SELECT email, password_hash, created_at, disabled FROM users", none,
          [&](const sqlite::Stmt& s) {
            snap.users.push_back(User{s.bytes(0), s.bytes(1), s.integer(2), s.integer(3) != 0});
          });
      !done) {
    return fail(done.error());
  }
  // Same limit as the DELETE above. A row exactly at it is loaded, yet Store::expired, which
  // compares with >=, already refuses it.
  if (auto done = sqlite::forEachRow(
          db_, "SELECT token_digest, email, created_at FROM sessions WHERE created_at >= ?1",
          [&](sqlite::Stmt& s) { s.bindInt(1, sessionsSince); },
          [&](const sqlite::Stmt& s) {
            // The key is the digest that sessionKey() makes of a token, so lookups must hash the
            // token first.
            snap.sessions.push_back(SessionRow{s.bytes(0), s.bytes(1), s.integer(2)});
          });
      !done) {
    return fail(done.error());
  }
  if (auto done = sqlite::forEachRow(
          db_, "SELECT " SF_PURCHASE_COLUMNS " FROM purchases ORDER BY seq", none,
          [&](const sqlite::Stmt& s) {
            // Rows arrive by ascending seq, so Store::putPurchase, which searches from the end,
            // can append each without walking back.
            snap.purchases.push_back(purchaseFromColumns([&](int i) { return s.bytes(i); },
                                                         [&](int i) { return s.integer(i); }));
          });
      !done) {
    return fail(done.error());
  }
  // From here on the connection is used only through the group commit.
  auto commits = sqlite::GroupCommit::create(db_);
  if (!commits) {
    return fail(commits.error());
  }
  commits_ = std::move(*commits);
  return snap;
}

}  // namespace store
