// Single-use purchase tokens, so that one rendered buy form buys at most once however often
// it is sent; and the "just bought" note the next cabinet page shows after a purchase.
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "store/records.h"

namespace pages {

// The form field that carries the token.
inline constexpr std::string_view kPurchaseTokenField = "purchase_token";

// Tokens are a random nonce and a MAC over (nonce, e-mail) under a secret of the process,
// so a token is bound to the user it was issued to and nothing is stored when one is
// issued. Only claimed tokens are remembered (in memory), to refuse a second use.
class PurchaseTokens {
 public:
  static constexpr std::size_t kSecretBytes = 32;
  using Secret = std::array<unsigned char, kSecretBytes>;

  // How a claimed token stands.
  enum class Claim {
    kFresh,     // first use: go ahead and buy, then finish() it
    kReused,    // an earlier use has finished: buy nothing
    kInFlight,  // an earlier use is still buying: buy nothing
    kForeign,   // issued to another user, made with another secret, or malformed
  };

  explicit PurchaseTokens(const Secret& secret);

  // A secret from libsodium's random source.
  static Secret randomSecret();

  // A new token for `email`: 64 lower-case hex digits (nonce, then MAC).
  std::string issue(std::string_view email) const;

  // Checks `token` against `email` and, when fresh, marks it in flight.
  Claim claim(std::string_view email, std::string_view token);

  // Ends the use of a token claimed Fresh, whatever the purchase's outcome: a failed call
  // spends the token too, because a failure such as a time-out can come after the service
  // has sold the configuration; trying again is one deliberate click on the new form that
  // the failure page carries.
  void finish(std::string_view token);

  // Waits, at most `limit`, until `token` is no longer in flight; true when it is not.
  bool awaitFinished(std::string_view token, std::chrono::milliseconds limit);

 private:
  enum class Use { kInFlight, kDone };
  Secret secret_;
  std::mutex mu_;                              // guards uses_
  std::condition_variable done_;               // signalled whenever a use is finished
  std::unordered_map<std::string, Use> uses_;  // nonce (hex) -> state of its claimed use
};

// Per session, the purchase just made, until the next cabinet page shows it.
class JustBought {
 public:
  void mark(std::string_view session, store::PurchasePtr purchase);
  // The marked purchase (removing the mark), or null.
  store::PurchasePtr take(std::string_view session);

 private:
  std::mutex mu_;  // guards marks_
  std::unordered_map<std::string, store::PurchasePtr> marks_;
};

}  // namespace pages
