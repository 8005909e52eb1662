// The stored records: registered users and bought configurations.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace store {

// One registered account.
struct User {
  std::string Email;
  std::string PasswordHash;  // self-describing Argon2id string; never the password
};

// A QR code's dark modules, one bit per module, rows packed from the top left.
struct QrModules {
  int size = 0;      // modules per side; 0 when the text could not be encoded
  std::string bits;  // size*size bits, most significant bit first
};

// One bought configuration. Never changed once stored, except for the display
// data derived from it once, on first use.
struct Purchase {
  std::string Email;
  std::string Plan;
  std::string ConfigRaw;
  std::chrono::system_clock::time_point CreatedAt;
  // The single-use purchase token it was bought with; empty when none was sent.
  std::string Token;
  // Position in the order of recording: the database's sequence, 0 in memory.
  std::int64_t Seq = 0;
  // False when the configuration was bought but the durable store refused it:
  // it lives in this process only and is shown with a warning.
  bool Saved = true;

  // The configuration as a scannable code, made once by whoever first needs it.
  mutable std::once_flag qrOnce;
  mutable QrModules qr;
};

using PurchasePtr = std::shared_ptr<const Purchase>;

}  // namespace store
