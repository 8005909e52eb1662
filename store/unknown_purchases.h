// The purchases whose outcome is unknown, read straight from the database for the operator.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace store {

// The purchases in the database that DATABASE_URL names whose outcome is unknown: marked
// so, or pending for longer than `after` (no running instance marked them yet), oldest
// first. Nothing is written; an SQLite file is opened read-only.
std::expected<std::vector<std::shared_ptr<Purchase>>, std::string> unknownPurchases(
    std::string_view databaseUrl, std::chrono::milliseconds after);

}  // namespace store
