// The DATABASE_URL setting: which store to open, told apart without ever echoing a password.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace store {

struct DatabaseUrl {
  enum class Kind { kMemory, kSqlite, kPostgres };
  Kind kind = Kind::kMemory;
  std::string scheme;  // as written, lower-cased ("sqlite", "postgres", "postgresql")
  // Sqlite: the file's path ("sqlite:PATH" relative to the working directory,
  // "sqlite:///ABSOLUTE/PATH"). Postgres: the whole URL, for the client library.
  std::string target;
};

// Parses a trimmed DATABASE_URL; blank means memory.
std::expected<DatabaseUrl, std::string> parseDatabaseUrl(std::string_view url);

// The URL with any password in its user information replaced by "***", for messages.
std::string redactedUrl(std::string_view url);

}  // namespace store
