// The SQL of the PostgreSQL backend: its prepared statements (each change with its
// notice), the migrations and the consistent copy of every table.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "store/backend.h"
#include "store/pq.h"

// The one channel every change is announced on; its payloads are written by the
// statements and read by the change feed.
#define SF_CHANNEL "storefront_changes"

namespace store::postgres {

// A statement prepared on every pooled connection under `name`.
struct Statement {
  const char* name;
  const char* sql;
  std::vector<pq::Type> types;
};

// The statement of that name; the name must be one of ours.
const Statement& statement(std::string_view name);

// Prepares every statement on `c`.
std::expected<void, Failure> prepareAll(pq::Conn& c);

// Brings the schema up to kSchemaVersion and makes sure the purchase-token key exists.
// A newer schema, or tables this storefront did not make, is refused.
std::expected<void, Failure> migrate(pq::Conn& c);

// Every table as one consistent copy; sessions from `sessionsSince` (seconds) on.
std::expected<Snapshot, Failure> readSnapshot(pq::Conn& c, std::int64_t sessionsSince);

// The purchase in row `row` of a result whose first columns are SF_PURCHASE_COLUMNS.
std::shared_ptr<Purchase> purchaseFrom(const pq::Result& r, int row);

}  // namespace store::postgres
