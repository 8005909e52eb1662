// Listing the purchases whose outcome is unknown, from SQLite or PostgreSQL, without opening
// the Store.
#include "store/unknown_purchases.h"

#include <sqlite3.h>

#include "store/database_url.h"
#include "store/pq.h"
#include "store/schema.h"
#include "store/sqlite.h"

namespace store {

namespace {

// Reads purchases straight from the database, with one reader for each kind. unknownPurchases
// turns the waiting time into a cutoff in microseconds and passes it on. Each reader checks the
// schema version before it runs the shared query and builds records through purchaseFromColumns. A
// schema too old for purchase states gives an empty list, while a failed open, connection or query
// gives an error that starts with the database's place.
constexpr const char* kUnknownSql =
    " FROM purchases WHERE state = 'unknown' OR (state = 'pending' AND started_at_us < ";

std::expected<std::vector<std::shared_ptr<Purchase>>, std::string> fromSqlite(
    const std::string& path, std::int64_t beforeUs) {
  std::vector<std::shared_ptr<Purchase>> out;
  auto db = sqlite::Db::open(path, SQLITE_OPEN_READONLY);
  if (!db) {
    return std::unexpected(path + ": " + db.error().text);
  }
  // A running store may hold the file's lock, so wait up to 5000 ms for it before giving up with a
  // busy error.
  sqlite3_busy_timeout(db->get(), 5000);
  // SQLite reports 0 for a file whose version was never set, which also ends in the empty list
  // below.
  int version = 0;
  if (auto done = sqlite::forEachRow(
          *db, "PRAGMA user_version", [](sqlite::Stmt&) {},
          [&](const sqlite::Stmt& s) { version = static_cast<int>(s.integer(0)); });
      !done) {
    return std::unexpected(path + ": " + done.error().text);
  }
  if (version < kPurchaseStatesVersion) {
    return out;  // from before purchase states: every purchase there was bought
  }
  // kUnknownSql stops inside an open parenthesis, right after the less-than sign: each reader adds
  // its own placeholder, ?1 or $1, and closes it.
  if (auto done = sqlite::forEachRow(
          *db, std::string("SELECT " SF_PURCHASE_COLUMNS) + kUnknownSql + "?1) ORDER BY seq",
          [&](sqlite::Stmt& s) { s.bindInt(1, beforeUs); },
          [&](const sqlite::Stmt& s) {
            out.push_back(purchaseFromColumns([&](int i) { return s.bytes(i); },
                                              [&](int i) { return s.integer(i); }));
          });
      !done) {
    return std::unexpected(path + ": " + done.error().text);
  }
  return out;
}

std::expected<std::vector<std::shared_ptr<Purchase>>, std::string> fromPostgres(
    const std::string& url, std::int64_t beforeUs) {
  std::vector<std::shared_ptr<Purchase>> out;
  // This text starts every error below, so the URL is redacted and scrubbed before any of them can
  // show it.
  const std::string where = pq::scrubbed(redactedUrl(url), pq::secretsOf(url));
  auto c = pq::Conn::connect(url, "storefront purchases");
  if (!c) {
    return std::unexpected(where + ": " + c.error().text);
  }
  // The catalogue is asked first, because selecting from a missing table would be an error and not
  // an empty list.
  auto tables = c->query(
      "SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"
      " AND tablename = 'schema_version'");
  if (!tables) {
    return std::unexpected(where + ": " + tables.error().text);
  }
  if (tables->integer(0, 0) == 0) {
    return out;  // no storefront has started on this database yet
  }
  auto version = c->query("SELECT version FROM schema_version");
  if (!version) {
    return std::unexpected(where + ": " + version.error().text);
  }
  // The row count is tested first, so the version is read only when there is exactly one row.
  if (version->rows() != 1 || version->integer(0, 0) < kPurchaseStatesVersion) {
    return out;  // from before purchase states: every purchase there was bought
  }
  auto rows =
      c->query(std::string("SELECT " SF_PURCHASE_COLUMNS) + kUnknownSql + "$1) ORDER BY seq",
               pq::Params().int64(beforeUs));
  if (!rows) {
    return std::unexpected(where + ": " + rows.error().text);
  }
  for (int i = 0; i < rows->rows(); ++i) {
    out.push_back(purchaseFromColumns([&](int col) { return rows->bytes(i, col); },
                                      [&](int col) { return rows->integer(i, col); }));
  }
  return out;
}

}  // namespace

std::expected<std::vector<std::shared_ptr<Purchase>>, std::string> unknownPurchases(
    std::string_view databaseUrl, std::chrono::milliseconds after) {
  auto where = parseDatabaseUrl(databaseUrl);
  if (!where) {
    return std::unexpected(where.error());
  }
  // With a waiting time of 60 seconds at 12:00:00, a pending purchase is listed if it started
  // before 11:59:00. One marked unknown is listed whatever its age.
  const std::int64_t beforeUs = toMicros(std::chrono::system_clock::now() - after);
  switch (where->kind) {
    case DatabaseUrl::Kind::kMemory:
      return std::unexpected("DATABASE_URL is not set: in memory no purchase outlives its process");
    case DatabaseUrl::Kind::kSqlite:
      return fromSqlite(where->target, beforeUs);
    case DatabaseUrl::Kind::kPostgres:
      return fromPostgres(where->target, beforeUs);
  }
  // Reached only if kind holds none of the listed values; the function must still return
  // something.
  return std::unexpected("unknown database kind");
}

}  // namespace store
