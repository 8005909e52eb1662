// The stored records: registered users and bought configurations.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace server {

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

// One bought configuration. Never changed once stored.
struct Purchase {
  std::string Email;
  std::string Plan;
  std::string ConfigRaw;
  std::chrono::system_clock::time_point CreatedAt;
  QrModules Qr;  // the configuration as a scannable code, made once when recorded
};

using PurchasePtr = std::shared_ptr<const Purchase>;

}  // namespace server
