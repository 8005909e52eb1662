// Copying a store table by table: every column of every row, read in one consistent
// transaction and written in one, with the counts checked afterwards.
#include "store/copy_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <memory>

#include "store/database_url.h"
#include "store/postgres_backend.h"
#include "store/pq.h"
#include "store/sqlite.h"
#include "store/sqlite_backend.h"

namespace store {

namespace {

// Copies a whole store from one database to another through two Side objects, one SQLite or
// PostgreSQL connection each. The table list drives everything: it gives the SQL its names, pairs
// cell i of a row with column i, and sets the order of work. copyStore opens and checks both ends,
// starts the destination's write transaction, makes sure no shop data is there, reads the source
// completely into memory, writes it, and commits. The row counts are compared only after that
// commit, so a mismatch is reported but no longer undone.
enum class Kind { kBytes, kText, kInt };

// The kind decides which field of a Cell carries the value and how it is bound on writing: kText
// and kBytes share `bytes` but are bound differently.
struct Column {
  const char* name;
  Kind kind;
};

// One table as the current schema has it. A table whose column count differs from this
// list is refused, so that a column added later is never silently left behind.
struct TableDef {
  // The name, the column names and orderBy are pasted into SQL unquoted, so they must remain plain
  // constants from the list below.
  const char* name;
  std::vector<Column> columns;
  const char* orderBy;
  bool identity = false;  // the first column is numbered by PostgreSQL itself
};

// In the order they are written: rows that others refer to first.
const std::vector<TableDef>& tables() {
  // "meta" must stay first: copyStore clears tables().front() and skips "meta" by name when it
  // looks for existing data. The column order here need not match the database's, because both
  // SELECT and INSERT name their columns.
  static const std::vector<TableDef> kTables = {
      {"meta", {{"name", Kind::kText}, {"value", Kind::kBytes}}, "name"},
      {"users",
       {{"email", Kind::kBytes},
        {"password_hash", Kind::kText},
        {"created_at", Kind::kInt},
        {"email_canonical", Kind::kBytes},
        {"case_variant", Kind::kInt},
        {"disabled", Kind::kInt}},
       "created_at, email"},
      {"sessions",
       {{"token_digest", Kind::kText}, {"email", Kind::kBytes}, {"created_at", Kind::kInt}},
       "created_at, token_digest"},
      {"purchases",
       {{"seq", Kind::kInt},
        {"email", Kind::kBytes},
        {"plan", Kind::kBytes},
        {"config_raw", Kind::kBytes},
        {"created_at_us", Kind::kInt},
        {"purchase_token", Kind::kText},
        {"reference", Kind::kText},
        {"state", Kind::kText},
        {"started_at_us", Kind::kInt},
        {"owner", Kind::kText},
        {"failure_kind", Kind::kText},
        {"failure_text", Kind::kBytes}},
       "seq",
       true},
      {"reset_tokens",
       {{"selector", Kind::kText},
        {"verifier", Kind::kText},
        {"email", Kind::kBytes},
        {"created_at", Kind::kInt},
        {"used", Kind::kInt}},
       "created_at, selector"},
  };
  return kTables;
}

// When `null` is set the other two fields mean nothing, and both write methods test it first.
// Otherwise kInt columns use `integer` and the rest use `bytes`. Keeping null apart from 0 and the
// empty string lets the copy preserve the difference.
struct Cell {
  bool null = true;
  std::int64_t integer = 0;
  std::string bytes;
};
using Row = std::vector<Cell>;

// Used for the SELECT on one side and the INSERT on the other, which is what keeps cell i and
// column i together across databases.
std::string columnList(const TableDef& t) {
  std::string out;
  for (const auto& c : t.columns) {
    out += out.empty() ? "" : ", ";
    out += c.name;
  }
  return out;
}

// A placeholder list: "?1, ?2" or "$1, $2".
std::string placeholders(const TableDef& t, char mark) {
  std::string out;
  // Counts from 1, as both databases number their parameters, and yields exactly one placeholder
  // for each name in columnList.
  for (std::size_t i = 1; i <= t.columns.size(); ++i) {
    out += i == 1 ? "" : ", ";
    out += mark;
    out += std::to_string(i);
  }
  return out;
}

using Done = std::expected<void, Failure>;

// One end of the copy: a database at the current schema, read or written in one transaction.
class Side {
 public:
  explicit Side(std::string where) : where(std::move(where)) {}
  virtual ~Side() = default;
  // `write`: a transaction that takes writes at once; else one consistent read.
  virtual Done begin(bool write) = 0;
  virtual Done commit() = 0;
  // Returns nothing: it is called when a failure is already being reported or when the transaction
  // only read, so its own outcome would change nothing.
  virtual void rollback() = 0;
  virtual std::expected<std::int64_t, Failure> count(const std::string& table) = 0;
  // A table that does not exist counts as 0 columns rather than as an error, so checkColumns
  // refuses it like any other mismatch.
  virtual std::expected<std::int64_t, Failure> columnCount(const std::string& table) = 0;
  // Gives the whole table at once, each row with one cell per listed column, in list order.
  virtual std::expected<std::vector<Row>, Failure> read(const TableDef& t) = 0;
  virtual Done clear(const TableDef& t) = 0;
  virtual Done write(const TableDef& t, const std::vector<Row>& rows) = 0;
  // After every table is written: numbering continues after the rows copied.
  virtual Done finishWrites() { return {}; }

  const std::string where;  // for messages: never holds a password
};

class SqliteSide final : public Side {
 public:
  static std::expected<std::unique_ptr<Side>, Failure> open(const std::string& path,
                                                            bool mustExist) {
    // Has to come before the open below, which would create a missing file: a mistyped source path
    // would then be copied as an empty store. A destination may be missing.
    if (mustExist && ::access(path.c_str(), F_OK) != 0) {
      return std::unexpected(Failure::other(path + ": no such file"));
    }
    // Opening the store's way makes the file (0600) or brings its schema up to date.
    if (auto backend = SqliteBackend::open(path); !backend) {
      return std::unexpected(backend.error());
    }
    auto db = sqlite::Db::open(path, SQLITE_OPEN_READWRITE);
    if (!db) {
      return std::unexpected(prefixed(path + ": ", db.error()));
    }
    // In milliseconds: a lock held by another connection is waited for up to five seconds before a
    // statement fails as busy.
    sqlite3_busy_timeout(db->get(), 5000);
    return std::unique_ptr<Side>(new SqliteSide(path, std::move(*db)));
  }

  // IMMEDIATE takes SQLite's write lock at once, so no other writer can add rows between the check
  // for an empty destination and the commit. A plain BEGIN takes its snapshot at the first SELECT
  // and keeps it for the tables that follow.
  Done begin(bool write) override { return db_.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); }
  Done commit() override { return db_.exec("COMMIT"); }
  void rollback() override { (void)db_.exec("ROLLBACK"); }

  std::expected<std::int64_t, Failure> count(const std::string& table) override {
    return single("SELECT count(*) FROM " + table, "");
  }
  std::expected<std::int64_t, Failure> columnCount(const std::string& table) override {
    // Here the table name is a value passed to a function, so it can be bound; in the count above
    // it is part of the statement and has to be pasted in.
    return single("SELECT count(*) FROM pragma_table_info(?1)", table);
  }

  std::expected<std::vector<Row>, Failure> read(const TableDef& t) override {
    std::vector<Row> rows;
    auto done = sqlite::forEachRow(
        db_, "SELECT " + columnList(t) + " FROM " + t.name + " ORDER BY " + t.orderBy,
        [](sqlite::Stmt&) {},
        [&](const sqlite::Stmt& s) {
          Row row(t.columns.size());
          for (std::size_t i = 0; i < t.columns.size(); ++i) {
            const int col = static_cast<int>(i);
            // The value is fetched even for a null, but it goes no further, since writing looks at
            // this flag first.
            row[i].null = s.isNull(col);
            if (t.columns[i].kind == Kind::kInt) {
              row[i].integer = s.integer(col);
            } else {
              row[i].bytes = s.bytes(col);
            }
          }
          rows.push_back(std::move(row));
        });
    if (!done) {
      return std::unexpected(done.error());
    }
    return rows;
  }

  Done clear(const TableDef& t) override { return db_.exec(std::string("DELETE FROM ") + t.name); }

  Done write(const TableDef& t, const std::vector<Row>& rows) override {
    // Prepared once and run again for each row, so only the bindings change.
    auto stmt =
        sqlite::Stmt::prepare(db_, std::string("INSERT INTO ") + t.name + " (" + columnList(t) +
                                       ") VALUES (" + placeholders(t, '?') + ")");
    if (!stmt) {
      return std::unexpected(stmt.error());
    }
    for (const auto& row : rows) {
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        // Cells count from 0, parameters from 1: cell 0 goes to ?1.
        const int at = static_cast<int>(i) + 1;
        if (row[i].null) {
          // Every position is bound for every row, nulls included, so no value from the previous
          // row can linger.
          stmt->bindNull(at);
        } else if (t.columns[i].kind == Kind::kInt) {
          stmt->bindInt(at, row[i].integer);
        } else if (t.columns[i].kind == Kind::kText) {
          stmt->bindText(at, row[i].bytes);
        } else {
          stmt->bindBytes(at, row[i].bytes);
        }
      }
      auto stepped = stmt->step();
      // Reset comes before the outcome is examined, because SQLite takes new bindings only on a
      // statement that has been reset.
      stmt->reset();
      if (!stepped) {
        return std::unexpected(prefixed(t.name + std::string(": "), stepped.error()));
      }
    }
    return {};
  }

 private:
  SqliteSide(std::string path, sqlite::Db db) : Side(std::move(path)), db_(std::move(db)) {}

  // Runs a query that gives one number. An empty `arg` binds nothing, which suits SQL without a
  // parameter; if no row comes back the result is 0.
  std::expected<std::int64_t, Failure> single(const std::string& sql, const std::string& arg) {
    std::int64_t value = 0;
    auto done = sqlite::forEachRow(
        db_, sql,
        [&](sqlite::Stmt& s) {
          if (!arg.empty()) {
            s.bindText(1, arg);
          }
        },
        [&](const sqlite::Stmt& s) { value = s.integer(0); });
    if (!done) {
      return std::unexpected(done.error());
    }
    return value;
  }

  sqlite::Db db_;
};

class PostgresSide final : public Side {
 public:
  static std::expected<std::unique_ptr<Side>, Failure> open(const std::string& url) {
    // Made once, before anything can fail, so that every message from this side names the database
    // by the cleaned form and not by the raw URL.
    const std::string where = pq::scrubbed(redactedUrl(url), pq::secretsOf(url));
    // Opening the store's way brings the schema up to date, under the migration lock.
    if (auto backend = PostgresBackend::open(url, [](std::string_view) {}); !backend) {
      return std::unexpected(prefixed(where + ": ", backend.error()));
    }
    auto conn = pq::Conn::connect(url, "storefront copy-store");
    if (!conn) {
      return std::unexpected(prefixed(where + ": ", conn.error()));
    }
    return std::unique_ptr<Side>(new PostgresSide(where, std::move(*conn)));
  }

  Done begin(bool write) override {
    // REPEATABLE READ gives all the SELECTs one snapshot. At PostgreSQL's default level each
    // statement takes a new one, so a session could be read whose user was registered after the
    // users table had been read.
    return c_.exec(write ? "BEGIN" : "BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY");
  }
  Done commit() override { return c_.exec("COMMIT"); }
  void rollback() override { (void)c_.exec("ROLLBACK"); }

  std::expected<std::int64_t, Failure> count(const std::string& table) override {
    auto r = c_.query("SELECT count(*) FROM " + table);
    if (!r) {
      return std::unexpected(r.error());
    }
    return r->integer(0, 0);
  }
  std::expected<std::int64_t, Failure> columnCount(const std::string& table) override {
    // Limited to the current schema: a table of the same name in another schema would otherwise
    // add its columns to the count.
    auto r = c_.query(
        "SELECT count(*) FROM information_schema.columns WHERE table_schema = current_schema()"
        " AND table_name = $1",
        pq::Params().text(table));
    if (!r) {
      return std::unexpected(r.error());
    }
    return r->integer(0, 0);
  }

  std::expected<std::vector<Row>, Failure> read(const TableDef& t) override {
    auto r = c_.query("SELECT " + columnList(t) + " FROM " + t.name + " ORDER BY " + t.orderBy);
    if (!r) {
      return std::unexpected(r.error());
    }
    std::vector<Row> rows(static_cast<std::size_t>(r->rows()));
    for (int row = 0; row < r->rows(); ++row) {
      auto& out = rows[static_cast<std::size_t>(row)];
      out.resize(t.columns.size());
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        const int col = static_cast<int>(i);
        out[i].null = r->isNull(row, col);
        if (out[i].null) {
          // The cell keeps its defaults: null, 0 and empty.
          continue;
        }
        if (t.columns[i].kind == Kind::kInt) {
          out[i].integer = r->integer(row, col);
        } else {
          out[i].bytes = r->bytes(row, col);
        }
      }
    }
    return rows;
  }

  Done clear(const TableDef& t) override { return c_.exec(std::string("DELETE FROM ") + t.name); }

  Done write(const TableDef& t, const std::vector<Row>& rows) override {
    // One type per parameter, in column order. The list is used again for nulls, which are sent
    // with their column's type too.
    std::vector<pq::Type> types;
    for (const auto& c : t.columns) {
      types.push_back(c.kind == Kind::kInt    ? pq::Type::kInt64
                      : c.kind == Kind::kText ? pq::Type::kText
                                              : pq::Type::kBytes);
    }
    // A prepared statement lasts as long as its connection, so each table needs a name of its own,
    // such as "copy_users". Writing the same table twice on one connection would clash.
    const std::string name = std::string("copy_") + t.name;
    // OVERRIDING SYSTEM VALUE makes PostgreSQL store the given `seq` instead of drawing a new
    // number, so purchases keep their sequence numbers.
    if (auto prepared = c_.prepare(name,
                                   std::string("INSERT INTO ") + t.name + " (" + columnList(t) +
                                       ")" + (t.identity ? " OVERRIDING SYSTEM VALUE" : "") +
                                       " VALUES (" + placeholders(t, '$') + ")",
                                   types);
        !prepared) {
      return prepared;
    }
    for (const auto& row : rows) {
      pq::Params params;
      for (std::size_t i = 0; i < t.columns.size(); ++i) {
        if (row[i].null) {
          params.null(types[i]);
        } else if (t.columns[i].kind == Kind::kInt) {
          params.int64(row[i].integer);
        } else if (t.columns[i].kind == Kind::kText) {
          params.text(row[i].bytes);
        } else {
          params.bytes(row[i].bytes);
        }
      }
      if (auto r = c_.run(name, params); !r) {
        return std::unexpected(prefixed(t.name + std::string(": "), r.error()));
      }
    }
    return {};
  }

  // Rows inserted with explicit numbers do not move the sequence behind `seq`. With 42 as the
  // highest copied number, setval makes the next one 43; without it, new purchases would be given
  // numbers already in use. For an empty table HAVING leaves no row, so setval is not called.
  Done finishWrites() override {
    auto r = c_.query(
        "SELECT setval(pg_get_serial_sequence('purchases', 'seq'), max(seq)) FROM purchases"
        " HAVING max(seq) IS NOT NULL");
    if (!r) {
      return std::unexpected(r.error());
    }
    return {};
  }

 private:
  PostgresSide(std::string where, pq::Conn c) : Side(std::move(where)), c_(std::move(c)) {}
  pq::Conn c_;
};

// `source` matters only for SQLite, where it demands that the file exist already.
std::expected<std::unique_ptr<Side>, Failure> openSide(std::string_view url, bool source) {
  auto where = parseDatabaseUrl(url);
  if (!where) {
    return std::unexpected(Failure::other(where.error()));
  }
  switch (where->kind) {
    case DatabaseUrl::Kind::kMemory:
      return std::unexpected(
          Failure::other("a blank URL names a store in memory, which no other process sees"));
    case DatabaseUrl::Kind::kSqlite:
      return SqliteSide::open(where->target, source);
    case DatabaseUrl::Kind::kPostgres:
      return PostgresSide::open(where->target);
  }
  // Reached only if `kind` holds none of the values above.
  return std::unexpected(Failure::other("unknown database kind"));
}

// Refuses a side whose tables have columns this copy does not know (or lacks some).
Done checkColumns(Side& side) {
  for (const auto& t : tables()) {
    auto n = side.columnCount(t.name);
    if (!n) {
      return std::unexpected(prefixed(side.where + ": ", n.error()));
    }
    // Only the number of columns is compared, not their names. If sessions had 4 columns, the
    // message would say so and name the 3 expected; a renamed column shows up later, when the
    // SELECT or INSERT fails.
    if (*n != static_cast<std::int64_t>(t.columns.size())) {
      return std::unexpected(Failure::other(side.where + ": table " + t.name + " has " +
                                            std::to_string(*n) + " columns where " +
                                            std::to_string(t.columns.size()) + " were expected"));
    }
  }
  return {};
}

}  // namespace

// From the start of the destination's transaction up to its commit, each failure rolls that
// transaction back, so no copied rows remain. What opening did before that, creating a file or
// updating a schema, is not undone. Errors come back as text that says which end failed.
std::expected<std::vector<CopiedTable>, std::string> copyStore(std::string_view fromUrl,
                                                               std::string_view toUrl) {
  auto from = openSide(fromUrl, true);
  if (!from) {
    return std::unexpected("FROM: " + from.error().text);
  }
  auto to = openSide(toUrl, false);
  if (!to) {
    return std::unexpected("TO: " + to.error().text);
  }
  Side& src = **from;
  Side& dst = **to;
  // Both ends are checked before either transaction starts, so a refusal here has nothing to roll
  // back.
  for (Side* side : {&src, &dst}) {
    if (auto checked = checkColumns(*side); !checked) {
      return std::unexpected(checked.error().text);
    }
  }

  // For use only once `side` has begun a transaction; failures before that return directly.
  auto fail = [](Side& side, const std::string& why) {
    side.rollback();
    return std::unexpected(side.where + ": " + why);
  };
  // The destination goes first, so a store that already holds data is refused before any source
  // table is read.
  if (auto begun = dst.begin(true); !begun) {
    return std::unexpected(dst.where + ": " + begun.error().text);
  }
  // Anything but the store's own settings means another shop's data: never mixed or replaced.
  std::string held;
  for (const auto& t : tables()) {
    if (std::string_view(t.name) == "meta") {
      continue;
    }
    auto n = dst.count(t.name);
    if (!n) {
      return fail(dst, n.error().text);
    }
    if (*n > 0) {
      // Every table is counted before refusing, so the message is complete: 3 users and 2 sessions
      // give "3 users, 2 sessions".
      held += held.empty() ? "" : ", ";
      held += std::to_string(*n) + " " + t.name;
    }
  }
  if (!held.empty()) {
    return fail(dst, "the destination is not empty (" + held + "); nothing was copied");
  }

  // rows[i] belongs to tables()[i], here and in the writing and counting below. The whole source
  // is held in memory until the function returns.
  std::vector<std::vector<Row>> rows;
  if (auto begun = src.begin(false); !begun) {
    return fail(dst, "FROM " + src.where + ": " + begun.error().text);
  }
  for (const auto& t : tables()) {
    auto read = src.read(t);
    if (!read) {
      // Both transactions are open at this point: the source's is ended here, the destination's by
      // fail.
      src.rollback();
      return fail(dst, "FROM " + src.where + ": " + read.error().text);
    }
    rows.push_back(std::move(*read));
  }
  src.rollback();  // only read

  // The destination's own purchase-token key gives way to the source's, so that tokens in
  // forms already served stay good.
  if (auto cleared = dst.clear(tables().front()); !cleared) {
    return fail(dst, cleared.error().text);
  }
  // Follows the list order, so users are in place before the sessions, purchases and reset tokens
  // that carry their e-mail.
  for (std::size_t i = 0; i < tables().size(); ++i) {
    if (auto written = dst.write(tables()[i], rows[i]); !written) {
      return fail(dst, written.error().text);
    }
  }
  if (auto finished = dst.finishWrites(); !finished) {
    return fail(dst, finished.error().text);
  }
  // A commit can fail and leave the transaction open, as SQLite's does when the database is busy,
  // so this path rolls back as well.
  if (auto committed = dst.commit(); !committed) {
    return fail(dst, committed.error().text);
  }

  std::vector<CopiedTable> out;
  for (std::size_t i = 0; i < tables().size(); ++i) {
    const std::string name = tables()[i].name;
    // Asked after the commit, so it counts what the database really holds. The transaction is
    // over, which is why the errors below return without fail.
    auto n = dst.count(name);
    if (!n) {
      return std::unexpected(dst.where + ": counting " + name +
                             " after the copy: " + n.error().text);
    }
    const auto want = static_cast<std::int64_t>(rows[i].size());
    if (*n != want) {
      return std::unexpected(dst.where + ": " + name + " holds " + std::to_string(*n) +
                             " rows after the copy where " + std::to_string(want) + " were copied");
    }
    // The result lists the tables in the order they were written, "meta" and empty ones included.
    out.push_back(CopiedTable{name, want});
  }
  return out;
}

}  // namespace store
