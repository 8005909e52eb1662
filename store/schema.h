// The database schema and its migrations: one description for SQLite and PostgreSQL.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "store/records.h"

namespace store {

enum class Dialect { kSqlite, kPostgres };

// The columns a purchase is read from, in this order, by both dialects.
#define SF_PURCHASE_COLUMNS                                                        \
  "seq, email, plan, config_raw, created_at_us, purchase_token, reference, state," \
  " started_at_us, failure_kind, failure_text"

// A time stored as microseconds since the epoch.
inline std::chrono::system_clock::time_point fromMicros(std::int64_t us) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(us)));
}
inline std::int64_t toMicros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

// A purchase from a row of SF_PURCHASE_COLUMNS: `bytes(i)` gives column i's value,
// `integer(i)` its number (0 for NULL).
template <class Bytes, class Integer>
std::shared_ptr<Purchase> purchaseFromColumns(const Bytes& bytes, const Integer& integer) {
  auto p = std::make_shared<Purchase>();
  p->Seq = integer(0);
  p->Email = bytes(1);
  p->Plan = bytes(2);
  p->ConfigRaw = bytes(3);
  p->CreatedAt = fromMicros(integer(4));
  p->Token = bytes(5);
  p->Reference = bytes(6);
  p->State = stateFromName(bytes(7));
  const std::int64_t started = integer(8);
  p->StartedAt = started != 0 ? fromMicros(started) : p->CreatedAt;
  p->FailureKind = bytes(9);
  p->FailureText = bytes(10);
  return p;
}

// The schema version this binary writes; a database with a newer one is refused.
inline constexpr int kSchemaVersion = 4;

// The migration that gives every account its canonical e-mail and adds password-reset
// tokens. After its statements each backend fills users.email_canonical and
// users.case_variant from canonicalRows(), in the same transaction: SQL's lower() folds
// neither dialect's text the way canonicalEmail() does.
inline constexpr int kAccountsVersion = 2;

// The migration that records purchases as pending before the service is asked, with their
// states, references, owning journals and failures.
inline constexpr int kPurchaseStatesVersion = 3;

// The migration that lets the operator disable an account: it keeps its data but cannot
// sign in.
inline constexpr int kDisabledVersion = 4;

// The statements that take a database from `version - 1` to `version`, in the
// given dialect. Versions run from 1 to kSchemaVersion.
std::vector<std::string> migration(int version, Dialect dialect);

}  // namespace store
