// Writing purchases as CSV.
#include "admin/csv.h"

#include "admin/times.h"

namespace admin {

// Builds the whole export in one string: purchasesCsv writes the header, then passes each field
// through csvCell, with commas between cells. csvCell adds its apostrophe before looking for
// characters that need quoting, so the apostrophe lands inside the quotes: =1,2 becomes "'=1,2".
std::string csvCell(std::string_view value) {
  std::string cell;
  if (!value.empty() &&
      std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos) {
    cell += '\'';
  }
  cell += value;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) {
    return cell;
  }
  std::string quoted = "\"";
  for (char c : cell) {
    quoted += c;
    if (c == '"') {
      quoted += '"';
    }
  }
  quoted += '"';
  return quoted;
}

namespace {

std::string_view heldName(store::Held where) {
  switch (where) {
    case store::Held::kDatabase:
      return "database";
    case store::Held::kJournal:
      return "journal";
    case store::Held::kMemory:
      return "memory";
  }
  // Reached only by a value that is none of the enumerators above.
  return "memory";
}

}  // namespace

std::string purchasesCsv(const std::vector<store::PurchasePtr>& purchases) {
  std::string out =
      "reference,email,plan,state,held,started_utc,recorded_utc,failure_kind,failure_text\r\n";
  for (const auto& p : purchases) {
    // The order has to match the nine column names in the header line.
    const std::string cells[] = {
        p->Reference,
        p->Email,
        p->Plan,
        std::string(store::stateName(p->State)),
        std::string(heldName(p->Where)),
        isoUtc(p->StartedAt),
        isoUtc(p->CreatedAt),
        p->FailureKind,
        p->FailureText,
    };
    bool first = true;
    for (const auto& c : cells) {
      out += first ? "" : ",";
      out += csvCell(c);
      first = false;
    }
    out += "\r\n";
  }
  return out;
}

}  // namespace admin
