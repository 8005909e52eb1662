// The records' small helpers: state names and ranks, copying a purchase.
#include "store/records.h"

namespace store {

std::string_view stateName(PurchaseState state) {
  switch (state) {
    case PurchaseState::Pending:
      return "pending";
    case PurchaseState::Bought:
      return "bought";
    case PurchaseState::Failed:
      return "failed";
    case PurchaseState::Unknown:
      return "unknown";
  }
  return "unknown";
}

PurchaseState stateFromName(std::string_view name) {
  if (name == "pending") {
    return PurchaseState::Pending;
  }
  if (name == "failed") {
    return PurchaseState::Failed;
  }
  if (name == "unknown") {
    return PurchaseState::Unknown;
  }
  return PurchaseState::Bought;
}

int stateRank(PurchaseState state) {
  switch (state) {
    case PurchaseState::Pending:
      return 0;
    case PurchaseState::Unknown:
      return 1;
    case PurchaseState::Bought:
    case PurchaseState::Failed:
      return 2;
  }
  return 0;
}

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
