// The SQL of the PostgreSQL backend: the statements, migrations and the snapshot.
#include "store/postgres_sql.h"

#include <sodium.h>

#include <chrono>
#include <cstdlib>
#include <set>

#include "store/emails.h"
#include "store/schema.h"

namespace store::postgres {

namespace {

// Keeps the SQL run against PostgreSQL in one table, and the code that prepares it, upgrades the
// schema and copies the tables into memory. A statement that announces a change wraps it in a WITH
// clause and calls pg_notify over the rows that come back, so a change that touched no row returns
// no row and sends nothing. migrate() must have run on the database first: the server resolves
// tables and columns while prepareAll() runs, and readSnapshot() needs the key row that migrate()
// stores. statement() and prepareAll() read the same table, so a name can be run on a connection
// once prepareAll() has succeeded there.
constexpr std::string_view kTokenKeyName = "purchase_token_key";

// A purchase row's notice: the whole purchase when it fits in a notice (8000 bytes, hex
// doubling each byte), so other instances need not fetch it; else only its number.
#define SF_PURCHASE_NOTICE                                                                     \
  "pg_notify('" SF_CHANNEL                                                                     \
  "', CASE WHEN octet_length(email) + octet_length(plan)"                                      \
  " + octet_length(config_raw) + coalesce(octet_length(purchase_token), 0) < 3800"             \
  " THEN 'p ' || seq || ' ' || created_at_us || ' ' || coalesce(started_at_us, created_at_us)" \
  " || ' ' || state || ' ' || coalesce(reference, '-') || ' ' || encode(email, 'hex') || ' '"  \
  " || encode(plan, 'hex') || ' ' || coalesce(encode(convert_to(purchase_token, 'UTF8'),"      \
  " 'hex'), '-') || ' ' || encode(config_raw, 'hex') ELSE 'p ' || seq END)"

// Every change and its notice in one statement, so both commit together.
const Statement kStatements[] = {
    // Refused by either unique key: the e-mail, or its canonical form.
    {"insert_user",
     "WITH ins AS (INSERT INTO users (email, password_hash, created_at, email_canonical)"
     " VALUES ($1, $2, $3, $4) ON CONFLICT DO NOTHING RETURNING email, password_hash)"
     " SELECT pg_notify('" SF_CHANNEL "', 'u ' || encode(email, 'hex') || ' ' || password_hash)"
     " FROM ins",
     {pq::Type::kBytes, pq::Type::kText, pq::Type::kInt64, pq::Type::kBytes}},
    {"insert_session",
     "WITH ins AS (INSERT INTO sessions (token_digest, email, created_at) VALUES ($1, $2, $3)"
     " RETURNING token_digest, email, created_at)"
     " SELECT pg_notify('" SF_CHANNEL "', 's ' || token_digest || ' ' || created_at || ' ' ||"
     " encode(email, 'hex')) FROM ins",
     {pq::Type::kText, pq::Type::kBytes, pq::Type::kInt64}},
    // Refused in a read-only transaction or on a standby; deletes nothing.
    {"check_writes", "DELETE FROM sessions WHERE false", {}},
    {"delete_session",
     "WITH del AS (DELETE FROM sessions WHERE token_digest = $1 RETURNING token_digest)"
     " SELECT pg_notify('" SF_CHANNEL "', 'e ' || token_digest) FROM del",
     {pq::Type::kText}},
    {"insert_pending",
     "WITH ins AS (INSERT INTO purchases (email, plan, config_raw, created_at_us, purchase_token,"
     " reference, state, started_at_us, owner) VALUES ($1, $2, '', $3, $4, $5, 'pending', $3, $6)"
     " ON CONFLICT DO NOTHING RETURNING *)"
     " SELECT seq, " SF_PURCHASE_NOTICE " FROM ins",
     {pq::Type::kBytes, pq::Type::kBytes, pq::Type::kInt64, pq::Type::kText, pq::Type::kText,
      pq::Type::kText}},
    {"token_used", "SELECT 1 FROM purchases WHERE purchase_token = $1", {pq::Type::kText}},
    {"record_outcome",
     "WITH up AS (INSERT INTO purchases (email, plan, config_raw, created_at_us, purchase_token,"
     " reference, state, started_at_us, owner, failure_kind, failure_text)"
     " SELECT $1, $2, $3, $4, NULL, $5, $6, $7, $8, $9, $10"
     // Not for an account deleted meanwhile: its purchases went with it.
     " WHERE EXISTS (SELECT 1 FROM users WHERE email = $1)"
     " ON CONFLICT (reference) DO UPDATE SET state = excluded.state,"
     " config_raw = excluded.config_raw, created_at_us = excluded.created_at_us,"
     " failure_kind = excluded.failure_kind, failure_text = excluded.failure_text"
     " WHERE purchases.state IN ('pending', 'unknown') RETURNING *)"
     " SELECT seq, " SF_PURCHASE_NOTICE " FROM up",
     {pq::Type::kBytes, pq::Type::kBytes, pq::Type::kBytes, pq::Type::kInt64, pq::Type::kText,
      pq::Type::kText, pq::Type::kInt64, pq::Type::kText, pq::Type::kText, pq::Type::kBytes}},
    {"mark_unknown",
     "WITH up AS (UPDATE purchases SET state = 'unknown' WHERE state = 'pending'"
     " AND started_at_us < $1 AND ($2 = '' OR owner = $2) RETURNING *)"
     " SELECT " SF_PURCHASE_COLUMNS ", " SF_PURCHASE_NOTICE " FROM up",
     {pq::Type::kInt64, pq::Type::kText}},
    {"find_session",
     "SELECT token_digest, email, created_at FROM sessions WHERE token_digest = $1",
     {pq::Type::kText}},
    // The exact spelling first, else one with the same canonical form.
    {"find_user",
     "SELECT email, password_hash, created_at, disabled FROM users"
     " WHERE email = $1 OR email_canonical = $2"
     " ORDER BY email = $1 DESC LIMIT 1",
     {pq::Type::kBytes, pq::Type::kBytes}},
    {"change_password",
     "WITH upd AS (UPDATE users SET password_hash = $2 WHERE email = $1"
     " RETURNING email, password_hash),"
     " del AS (DELETE FROM sessions WHERE email = $1 AND token_digest <> $3"
     " RETURNING token_digest)"
     " SELECT pg_notify('" SF_CHANNEL "', 'h ' || encode(email, 'hex') || ' ' || password_hash)"
     " FROM upd UNION ALL SELECT pg_notify('" SF_CHANNEL "', 'e ' || token_digest) FROM del",
     {pq::Type::kBytes, pq::Type::kText, pq::Type::kText}},
    // Disabling ends every session of the account in the same statement.
    {"set_disabled",
     "WITH upd AS (UPDATE users SET disabled = $2 WHERE email = $1 RETURNING email, disabled),"
     " del AS (DELETE FROM sessions WHERE email = $1 AND $2 <> 0 RETURNING token_digest)"
     " SELECT pg_notify('" SF_CHANNEL "', 'x ' || encode(email, 'hex') || ' ' || disabled)"
     " FROM upd UNION ALL SELECT pg_notify('" SF_CHANNEL "', 'e ' || token_digest) FROM del",
     {pq::Type::kBytes, pq::Type::kInt64}},
    {"delete_sessions_of",
     "WITH del AS (DELETE FROM sessions WHERE email = $1 AND token_digest <> $2"
     " RETURNING token_digest)"
     " SELECT pg_notify('" SF_CHANNEL "', 'e ' || token_digest) FROM del",
     {pq::Type::kBytes, pq::Type::kText}},
    // Every row of the account in one statement: the users row's references are checked
    // at its end, when the others are gone.
    {"delete_user",
     "WITH s AS (DELETE FROM sessions WHERE email = $1),"
     " p AS (DELETE FROM purchases WHERE email = $1),"
     " r AS (DELETE FROM reset_tokens WHERE email = $1),"
     " u AS (DELETE FROM users WHERE email = $1 RETURNING email)"
     " SELECT pg_notify('" SF_CHANNEL "', 'd ' || encode(email, 'hex')) FROM u",
     {pq::Type::kBytes}},
    // Reset tokens are read from the database itself, never from memory: no notice.
    {"insert_reset",
     "INSERT INTO reset_tokens (selector, verifier, email, created_at)"
     " SELECT $1, $2, $3, $4 WHERE EXISTS (SELECT 1 FROM users WHERE email = $3)"
     " AND (SELECT count(*) FROM reset_tokens WHERE email = $3 AND created_at >= $5) < $6"
     " RETURNING selector",
     {pq::Type::kText, pq::Type::kText, pq::Type::kBytes, pq::Type::kInt64, pq::Type::kInt64,
      pq::Type::kInt64}},
    {"purge_resets", "DELETE FROM reset_tokens WHERE created_at < $1", {pq::Type::kInt64}},
    {"find_reset",
     "SELECT selector, verifier, email, created_at FROM reset_tokens"
     " WHERE selector = $1 AND used = 0 AND created_at >= $2",
     {pq::Type::kText, pq::Type::kInt64}},
    // The token is spent first; everything else happens only when that took.
    {"reset_password",
     "WITH claim AS (UPDATE reset_tokens SET used = 1 WHERE selector = $1 AND email = $2"
     " AND used = 0 RETURNING email),"
     " upd AS (UPDATE users SET password_hash = $3 WHERE email IN (SELECT email FROM claim)"
     " RETURNING email, password_hash),"
     " del AS (DELETE FROM sessions WHERE email IN (SELECT email FROM claim)"
     " RETURNING token_digest),"
     " spent AS (UPDATE reset_tokens SET used = 1 WHERE email IN (SELECT email FROM claim)"
     " AND selector <> $1)"
     " SELECT 'h', pg_notify('" SF_CHANNEL "', 'h ' || encode(email, 'hex') || ' ' ||"
     " password_hash) FROM upd"
     " UNION ALL SELECT 'e', pg_notify('" SF_CHANNEL "', 'e ' || token_digest) FROM del",
     {pq::Type::kText, pq::Type::kBytes, pq::Type::kText}},
    {"purchase_by_seq",
     "SELECT " SF_PURCHASE_COLUMNS " FROM purchases WHERE seq = $1",
     {pq::Type::kInt64}},
};

// The version the database's schema is at: 0 for an empty database.
std::expected<int, Failure> schemaVersion(pq::Conn& c) {
  // Looks only in the current schema, so tables of the same name elsewhere in the database do not
  // count. The casts to text let the name column be compared with a text array.
  auto tables = c.query(
      "SELECT tablename::text FROM pg_tables WHERE schemaname = current_schema()"
      " AND tablename::text = ANY (ARRAY['schema_version', 'meta', 'users', 'sessions',"
      " 'purchases'])");
  if (!tables) {
    return std::unexpected(tables.error());
  }
  // The set answers the lookup below and is sorted, so the table named in an error does not depend
  // on the order the server returned the rows in.
  std::set<std::string> present;
  for (int i = 0; i < tables->rows(); ++i) {
    present.insert(tables->bytes(i, 0));
  }
  int version = 0;
  if (present.contains("schema_version")) {
    auto v = c.query("SELECT version FROM schema_version");
    if (!v) {
      return std::unexpected(v.error());
    }
    // migrateTo() updates the row without a WHERE clause and relies on there being exactly one.
    // With none the update would change nothing, and with several the current version would be
    // ambiguous.
    if (v->rows() != 1) {
      return std::unexpected(Failure::other("schema_version holds " + std::to_string(v->rows()) +
                                            " rows instead of one"));
    }
    version = static_cast<int>(v->integer(0, 0));
  } else if (!present.empty()) {
    // Tables with our names but no schema_version belong to something else, and migrating over
    // them could damage them. With "users" and "sessions" present, the message names "sessions",
    // the first in sorted order.
    return std::unexpected(Failure::other("the database holds a table \"" + *present.begin() +
                                          "\" that this storefront did not make"));
  }
  return version;
}

// Fills users.email_canonical and users.case_variant (see kAccountsVersion).
std::expected<void, Failure> fillCanonicalEmails(pq::Conn& c) {
  // Oldest account first, with the e-mail breaking ties, so canonicalRows() gets the same order on
  // each run over the same rows.
  auto users = c.query("SELECT email FROM users ORDER BY created_at, email");
  if (!users) {
    return std::unexpected(users.error());
  }
  std::vector<std::string> emails;
  for (int i = 0; i < users->rows(); ++i) {
    emails.push_back(users->bytes(i, 0));
  }
  // One UPDATE per row, all inside the transaction migrateTo() opened. A failure halfway is undone
  // together with the rest of that version.
  for (const auto& row : canonicalRows(emails)) {
    auto done =
        c.query("UPDATE users SET email_canonical = $2, case_variant = $3 WHERE email = $1",
                pq::Params().bytes(row.email).bytes(row.canonical).int64(row.caseVariant ? 1 : 0));
    if (!done) {
      return std::unexpected(done.error());
    }
  }
  return {};
}

// One version's migration in a transaction of its own.
std::expected<void, Failure> migrateTo(pq::Conn& c, int v) {
  // On an error after this point the function returns with the transaction still open, and
  // migrate() sends the ROLLBACK. Another caller would have to do the same before using the
  // connection again.
  if (auto r = c.exec("BEGIN"); !r) {
    return r;
  }
  // The version table has to exist and hold its single row before the UPDATE further down, which
  // would otherwise match nothing. It starts at 0 and is set to 1 in the same transaction.
  if (v == 1) {
    for (const char* sql : {"CREATE TABLE schema_version (version INTEGER NOT NULL)",
                            "INSERT INTO schema_version (version) VALUES (0)"}) {
      if (auto r = c.exec(sql); !r) {
        return r;
      }
    }
  }
  // PostgreSQL rolls back table definitions like any other change, so a version whose third
  // statement fails leaves no trace of the first two.
  for (const auto& sql : migration(v, Dialect::kPostgres)) {
    if (auto r = c.exec(sql); !r) {
      return std::unexpected(prefixed("migration " + std::to_string(v) + ": ", r.error()));
    }
  }
  // Runs after that version's own statements and before the commit, so no other connection sees
  // the database at this version with the columns still unfilled.
  if (v == kAccountsVersion) {
    if (auto r = fillCanonicalEmails(c); !r) {
      return std::unexpected(prefixed("migration " + std::to_string(v) + ": ", r.error()));
    }
  }
  // The number is written in the same transaction as the changes it stands for. A crash leaves
  // either the old schema with the old number or the new schema with the new one.
  if (auto r = c.query("UPDATE schema_version SET version = $1", pq::Params().int64(v)); !r) {
    return std::unexpected(r.error());
  }
  return c.exec("COMMIT");
}

// The secret for purchase-token MACs: the first instance to get here picks it.
std::expected<void, Failure> storeTokenKey(pq::Conn& c) {
  // A fresh key is drawn on each call, even when one is already stored; in that case the insert
  // does nothing and these bytes are dropped.
  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  auto stored =
      c.query("INSERT INTO meta (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
              pq::Params()
                  .text(kTokenKeyName)
                  .bytes(std::string_view(reinterpret_cast<char*>(key), sizeof key)));
  // An existing key is not an error: DO NOTHING succeeds without inserting. Success therefore does
  // not mean that this key was kept, and the one in force has to be read back from the table, as
  // readSnapshot() does.
  if (!stored) {
    return std::unexpected(stored.error());
  }
  return {};
}

}  // namespace

// Adapts one row to the two column readers purchaseFromColumns() takes. An SQL null reads as 0
// through the integer reader and as an empty string through the other, so the two cannot be told
// apart from a real 0 or empty value. Columns are read by position, which is why mark_unknown puts
// its notice after SF_PURCHASE_COLUMNS.
std::shared_ptr<Purchase> purchaseFrom(const pq::Result& r, int row) {
  return purchaseFromColumns([&](int i) { return r.bytes(row, i); },
                             [&](int i) { return r.isNull(row, i) ? 0 : r.integer(row, i); });
}

// A linear search through the static table. The reference stays valid for as long as the program
// runs, so callers may keep it or point into it.
const Statement& statement(std::string_view name) {
  for (const auto& s : kStatements) {
    if (name == s.name) {
      return s;
    }
  }
  std::abort();  // a name of ours that is not in the table
}

// Stops at the first refusal, leaving the connection with only some of the statements;
// connectPooled() then gives that connection up. Every statement is checked against the real
// schema here, so a missing column shows up on connecting and not at the first use.
std::expected<void, Failure> prepareAll(pq::Conn& c) {
  for (const auto& s : kStatements) {
    if (auto r = c.prepare(s.name, s.sql, s.types); !r) {
      return r;
    }
  }
  return {};
}

// Brings the schema up to kSchemaVersion, one transaction per version; the version
// lives in a table of its own (PostgreSQL has no user_version).
std::expected<void, Failure> migrate(pq::Conn& c) {
  auto version = schemaVersion(c);
  if (!version) {
    return std::unexpected(version.error());
  }
  // There are no steps back to an older schema, so a database already upgraded by a newer program
  // is refused before anything is written.
  if (*version > kSchemaVersion) {
    return std::unexpected(Failure::other("schema version " + std::to_string(*version) +
                                          " is newer than this storefront knows (" +
                                          std::to_string(kSchemaVersion) + ")"));
  }
  // Starts just after the stored version: at 2 with kSchemaVersion at 4, steps 3 and 4 run; at 4,
  // none does. Versions already committed stay when a later one fails, and the next start resumes
  // from there.
  for (int v = *version + 1; v <= kSchemaVersion; ++v) {
    if (auto step = migrateTo(c, v); !step) {
      (void)c.exec("ROLLBACK");
      // Hands back the step's own failure. The outcome of the rollback is ignored because it would
      // hide the cause.
      return step;
    }
  }
  // Done on every call and not just after an upgrade, and only after the loop, since it needs the
  // meta table. No transaction is open by now, so the insert commits by itself.
  return storeTokenKey(c);
}

// Every table as one consistent copy.
std::expected<Snapshot, Failure> readSnapshot(pq::Conn& c, std::int64_t sessionsSince) {
  Snapshot snap;
  // Under REPEATABLE READ the queries up to the COMMIT all see the database as of the first one.
  // At the default level each would see its own moment, and a session could turn up whose user was
  // created after the users were read.
  if (auto r = c.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r) {
    return std::unexpected(r.error());
  }
  auto key = c.query("SELECT value FROM meta WHERE name = $1", pq::Params().text(kTokenKeyName));
  if (!key) {
    return std::unexpected(key.error());
  }
  // Going on without the key would leave nothing to check purchase tokens with, so the whole copy
  // is refused. migrate() makes sure the row is there.
  if (key->rows() != 1) {
    return std::unexpected(Failure::other("the purchase-token key is missing from the meta table"));
  }
  snap.tokenKey = key->bytes(0, 0);
  auto users = c.query("SELECT email, password_hash, created_at, disabled FROM users");
  if (!users) {
    return std::unexpected(users.error());
  }
  snap.users.reserve(static_cast<std::size_t>(users->rows()));
  for (int i = 0; i < users->rows(); ++i) {
    // The indexes follow the order of the select list above, so a column added or moved there has
    // to be changed here too. The integer column disabled becomes a bool: 0 is false and any other
    // number true.
    snap.users.push_back(User{users->bytes(i, 0), users->bytes(i, 1), users->integer(i, 2),
                              users->integer(i, 3) != 0});
  }
  // The bound is inclusive: a session created exactly at sessionsSince is part of the copy. Older
  // ones are left out of the copy but stay in the table.
  auto sessions =
      c.query("SELECT token_digest, email, created_at FROM sessions WHERE created_at >= $1",
              pq::Params().int64(sessionsSince));
  if (!sessions) {
    return std::unexpected(sessions.error());
  }
  snap.sessions.reserve(static_cast<std::size_t>(sessions->rows()));
  for (int i = 0; i < sessions->rows(); ++i) {
    snap.sessions.push_back(
        SessionRow{sessions->bytes(i, 0), sessions->bytes(i, 1), sessions->integer(i, 2)});
  }
  // The order by seq carries over into snap.purchases, because the loop below appends row by row.
  auto purchases = c.query("SELECT " SF_PURCHASE_COLUMNS " FROM purchases ORDER BY seq");
  if (!purchases) {
    return std::unexpected(purchases.error());
  }
  snap.purchases.reserve(static_cast<std::size_t>(purchases->rows()));
  for (int i = 0; i < purchases->rows(); ++i) {
    snap.purchases.push_back(purchaseFrom(*purchases, i));
  }
  // Nothing was written; this ends the transaction so that the connection does not go on holding
  // its old view of the data. If it fails the copy is dropped and the caller gets the error.
  if (auto r = c.exec("COMMIT"); !r) {
    return std::unexpected(r.error());
  }
  return snap;
}

}  // namespace store::postgres
