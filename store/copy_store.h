// Copying every table of one store into another (SQLite or PostgreSQL, either way round),
// for moving a shop between databases.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// How many rows of one table were copied.
struct CopiedTable {
  std::string table;
  std::int64_t rows = 0;
};

// Copies users, sessions, purchases, password-reset tokens and the store's own settings
// from the store at `fromUrl` into the one at `toUrl`, in one transaction on the
// destination. Both are brought to this binary's schema first. A destination that already
// holds an account, session, purchase or reset token is refused, and nothing is written.
// After the commit each table's rows are counted on the destination and compared with
// what was read; a difference is a failure. Texts never hold a password from a URL.
std::expected<std::vector<CopiedTable>, std::string> copyStore(std::string_view fromUrl,
                                                               std::string_view toUrl);

}  // namespace store
