// The stored records: registered users and purchases with their states.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace store {

// Now, in whole seconds since the epoch: how records and rows keep their times.
inline std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// One registered account.
struct User {
  std::string Email;
  std::string PasswordHash;    // self-describing Argon2id string; never the password
  std::int64_t CreatedAt = 0;  // seconds since the epoch: when it registered
  bool Disabled = false;       // by the operator: keeps its data, cannot sign in
};

// A QR code's dark modules, one bit per module, rows packed from the top left.
struct QrModules {
  int size = 0;      // modules per side; 0 when the text could not be encoded
  std::string bits;  // size*size bits, most significant bit first
};

// Where a purchase stands. With a database every purchase is recorded as Pending before
// the service is asked, and its outcome is recorded onto that record.
enum class PurchaseState : std::uint8_t {
  kPending,  // recorded, the service's answer not yet
  kBought,   // the service sold the configuration
  kFailed,   // the service refused or could not be reached: nothing was bought
  kUnknown,  // no outcome came within twice the purchase time limit
};

// The name a state is stored and logged under ("pending", "bought", ...).
std::string_view stateName(PurchaseState state);
// The state stored under `name`; Bought for any name it does not know.
PurchaseState stateFromName(std::string_view name);

// Where a purchase's latest state is kept.
enum class Held : std::uint8_t {
  kDatabase,  // committed (or in memory mode: the tables are all there is)
  kJournal,   // in this instance's journal, until it is replayed into the database
  kMemory,    // neither took it: in this process only, retried until one does
};

// One purchase. A record is never changed once shared: a change of state is a new
// record in its place.
struct Purchase {
  Purchase() = default;
  // A copy of the recorded fields, with display data of its own (made anew when needed).
  Purchase(const Purchase& other);
  Purchase& operator=(const Purchase&) = delete;

  std::string Email;
  std::string Plan;
  std::string ConfigRaw;  // the configuration; empty unless Bought
  // When it was bought (the outcome's time); for a purchase without one, when it began.
  std::chrono::system_clock::time_point CreatedAt;
  // The single-use purchase token it was bought with; empty when none was sent.
  std::string Token;
  // Position in the order of recording: the database's sequence, 0 in memory.
  std::int64_t Seq = 0;
  // The short reference a customer quotes (empty for purchases recorded before there
  // were references, and in memory mode).
  std::string Reference;
  PurchaseState State = PurchaseState::kBought;
  Held Where = Held::kDatabase;
  // When the purchase began (its pending record).
  std::chrono::system_clock::time_point StartedAt;
  // Failed only: the kind of failure and its text.
  std::string FailureKind;
  std::string FailureText;

  // The configuration as a scannable code, made once by whoever first needs it.
  mutable std::once_flag qrOnce;
  mutable QrModules qr;
};

using PurchasePtr = std::shared_ptr<const Purchase>;

// How far along a state is: a record only ever moves to a later one.
int stateRank(PurchaseState state);

}  // namespace store
