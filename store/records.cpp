// The records' small helpers: state names and ranks, copying a purchase.
#include "store/records.h"

namespace store {

// Maps purchase states to their stored names and back, ranks them by progress, and copies a
// record's stored fields. The two name functions must agree, or a state would read back
// differently from how it was written.
std::string_view stateName(PurchaseState state) {
  switch (state) {
    case PurchaseState::kPending:
      return "pending";
    case PurchaseState::kBought:
      return "bought";
    case PurchaseState::kFailed:
      return "failed";
    case PurchaseState::kUnknown:
      return "unknown";
  }
  return "unknown";
}

PurchaseState stateFromName(std::string_view name) {
  if (name == "pending") {
    return PurchaseState::kPending;
  }
  if (name == "failed") {
    return PurchaseState::kFailed;
  }
  if (name == "unknown") {
    return PurchaseState::kUnknown;
  }
  return PurchaseState::kBought;
}

// Bought and Failed share rank 2: both are final, so neither counts as later than the other.
int stateRank(PurchaseState state) {
  switch (state) {
    case PurchaseState::kPending:
      return 0;
    case PurchaseState::kUnknown:
      return 1;
    case PurchaseState::kBought:
    case PurchaseState::kFailed:
      return 2;
  }
  return 0;
}

// Written by hand because std::once_flag cannot be copied; a stored field left out here would be
// silently reset to its default in copies.
Purchase::Purchase(const Purchase& other)
    : Email(other.Email),
      Plan(other.Plan),
      ConfigRaw(other.ConfigRaw),
      CreatedAt(other.CreatedAt),
      Token(other.Token),
      Seq(other.Seq),
      Reference(other.Reference),
      State(other.State),
      Where(other.Where),
      StartedAt(other.StartedAt),
      FailureKind(other.FailureKind),
      FailureText(other.FailureText) {}

}  // namespace store
