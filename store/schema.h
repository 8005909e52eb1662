// The database schema and its migrations: one description for SQLite and PostgreSQL.
#pragma once

#include <string>
#include <vector>

namespace store {

enum class Dialect { Sqlite, Postgres };

// The schema version this binary writes; a database with a newer one is refused.
inline constexpr int kSchemaVersion = 2;

// The migration that gives every account its canonical e-mail and adds password-reset
// tokens. After its statements each backend fills users.email_canonical and
// users.case_variant from canonicalRows(), in the same transaction: SQL's lower() folds
// neither dialect's text the way canonicalEmail() does.
inline constexpr int kAccountsVersion = 2;

// The statements that take a database from `version - 1` to `version`, in the
// given dialect. Versions run from 1 to kSchemaVersion.
std::vector<std::string> migration(int version, Dialect dialect);

}  // namespace store
