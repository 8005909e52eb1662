// Purchases as CSV for a spreadsheet: RFC 4180 quoting, and no cell a spreadsheet would run
// as a formula.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace admin {

// One cell: a value that begins with "=", "+", "-", "@", a tab or a carriage return gets an
// apostrophe in front (spreadsheets then show it as text instead of evaluating it); a
// value holding a comma, double quote, carriage return or line feed is put in double
// quotes with each double quote doubled.
std::string csvCell(std::string_view value);

// The header line and one line per purchase (reference, e-mail, plan, state, where it is
// held, started and recorded in UTC, failure kind and text), each ending in CRLF. The
// configurations themselves are left out: they hold the customers' keys.
std::string purchasesCsv(const std::vector<store::PurchasePtr>& purchases);

}  // namespace admin
