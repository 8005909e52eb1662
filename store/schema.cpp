// Migrations, written once with the few words that differ between dialects as placeholders.
#include "store/schema.h"

#include <string_view>

namespace store {

namespace {

// Each migration's statements. {BYTES} holds values byte for byte (e-mails and
// plans are whatever the forms carried, not necessarily UTF-8); {SEQ} is the
// column that numbers purchases in the order they were recorded.
const std::vector<std::vector<std::string_view>> kMigrations = {
    // 1: users, sessions (by token digest), purchases, and settings of the store itself.
    {
        "CREATE TABLE meta (name TEXT PRIMARY KEY, value {BYTES} NOT NULL)",
        "CREATE TABLE users (email {BYTES} PRIMARY KEY, password_hash TEXT NOT NULL,"
        " created_at BIGINT NOT NULL)",
        "CREATE TABLE sessions (token_digest TEXT PRIMARY KEY,"
        " email {BYTES} NOT NULL REFERENCES users (email), created_at BIGINT NOT NULL)",
        "CREATE INDEX sessions_by_age ON sessions (created_at)",
        "CREATE TABLE purchases (seq {SEQ}, email {BYTES} NOT NULL REFERENCES users (email),"
        " plan {BYTES} NOT NULL, config_raw {BYTES} NOT NULL, created_at_us BIGINT NOT NULL,"
        " purchase_token TEXT UNIQUE)",
    },
    // kAccountsVersion: one account per canonical e-mail (accounts that differed only by
    // case before are kept, marked as case variants, outside the unique index), and
    // password-reset tokens, stored only as digests.
    {
        "ALTER TABLE users ADD COLUMN email_canonical {BYTES}",
        "ALTER TABLE users ADD COLUMN case_variant INTEGER NOT NULL DEFAULT 0",
        "CREATE UNIQUE INDEX users_one_per_mailbox ON users (email_canonical)"
        " WHERE case_variant = 0",
        "CREATE INDEX users_by_canonical ON users (email_canonical)",
        "CREATE TABLE reset_tokens (selector TEXT PRIMARY KEY, verifier TEXT NOT NULL,"
        " email {BYTES} NOT NULL REFERENCES users (email), created_at BIGINT NOT NULL,"
        " used INTEGER NOT NULL DEFAULT 0)",
        "CREATE INDEX reset_tokens_by_email ON reset_tokens (email, created_at)",
    },
    // kPurchaseStatesVersion: purchase states. A purchase is recorded as pending (with a reference
    // the customer
    // can quote and the journal of the instance that started it) before the service is
    // asked, and its outcome is recorded onto it. Rows from before were all bought.
    {
        "ALTER TABLE purchases ADD COLUMN reference TEXT",
        "CREATE UNIQUE INDEX purchases_by_reference ON purchases (reference)",
        "ALTER TABLE purchases ADD COLUMN state TEXT NOT NULL DEFAULT 'bought'",
        "ALTER TABLE purchases ADD COLUMN started_at_us BIGINT",
        "UPDATE purchases SET started_at_us = created_at_us",
        "ALTER TABLE purchases ADD COLUMN owner TEXT",
        "ALTER TABLE purchases ADD COLUMN failure_kind TEXT",
        "ALTER TABLE purchases ADD COLUMN failure_text {BYTES}",
        "CREATE INDEX purchases_pending ON purchases (started_at_us) WHERE state = 'pending'",
    },
    // kDisabledVersion: accounts the operator has disabled.
    {
        "ALTER TABLE users ADD COLUMN disabled INTEGER NOT NULL DEFAULT 0",
    },
};

std::string_view word(std::string_view placeholder, Dialect d) {
  if (placeholder == "{BYTES}") {
    return d == Dialect::kSqlite ? "BLOB" : "BYTEA";
  }
  // "{SEQ}"
  // SQLite's rowid grows with each insert; purchases are never deleted, so no number is
  // used twice without AUTOINCREMENT's extra table write per insert.
  return d == Dialect::kSqlite ? "INTEGER PRIMARY KEY"
                               : "BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY";
}

std::string expand(std::string_view text, Dialect d) {
  std::string out;
  while (!text.empty()) {
    auto open = text.find('{');
    if (open == std::string_view::npos) {
      out += text;
      break;
    }
    auto close = text.find('}', open);
    out += text.substr(0, open);
    out += word(text.substr(open, close - open + 1), d);
    text.remove_prefix(close + 1);
  }
  return out;
}

}  // namespace

std::vector<std::string> migration(int version, Dialect dialect) {
  std::vector<std::string> out;
  if (version < 1 || version > static_cast<int>(kMigrations.size())) {
    return out;
  }
  for (auto statement : kMigrations[static_cast<std::size_t>(version - 1)]) {
    out.push_back(expand(statement, dialect));
  }
  return out;
}

}  // namespace store
