// What a durable store (SQLite, PostgreSQL) must do for the Store: load everything, save each
// change.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/failure.h"
#include "store/records.h"

namespace store {

// One stored session: the key is the token's digest, never the token itself.
struct SessionRow {
  std::string key;
  std::string email;
  std::int64_t createdAt = 0;  // seconds since the epoch
};

// One password-reset token: found by the digest of its first half (selector), proven by
// the digest of its second half (verifier); the token itself is never stored.
struct ResetRow {
  std::string selector;  // hex digest
  std::string verifier;  // hex digest
  std::string email;     // the account's e-mail as registered
  std::int64_t createdAt = 0;
};

// Everything a store holds, as loaded at start.
struct Snapshot {
  std::vector<User> users;
  std::vector<SessionRow> sessions;                  // only those not yet expired
  std::vector<std::shared_ptr<Purchase>> purchases;  // in the order recorded, every state
  std::string tokenKey;                              // key for purchase-token MACs
};

// The outcome of an insert that a unique key may refuse.
enum class Insert { kCreated, kExists };

// Receives the changes other processes made (shared databases only). Each call
// may come from the feed's own thread.
class ChangeSink {
 public:
  virtual ~ChangeSink() = default;
  virtual void userAdded(User user) = 0;
  virtual void sessionStarted(SessionRow row) = 0;
  virtual void sessionEnded(const std::string& key) = 0;
  // A purchase recorded or changed: the record in its latest state.
  virtual void purchaseAdded(std::shared_ptr<Purchase> purchase) = 0;
  virtual void passwordChanged(const std::string& email, std::string passwordHash) = 0;
  // The account and everything of it are gone.
  virtual void userDeleted(const std::string& email) = 0;
  // The operator disabled or enabled the account (its sessions end by notices of their own).
  virtual void disabledChanged(const std::string& email, bool disabled) = 0;
  // The feed was interrupted: replace every table with this fresh copy.
  virtual void resynchronised(Snapshot snapshot) = 0;
};

// A durable backend. Every call is safe from any thread and returns only once the
// change is committed (or has failed, leaving nothing behind). A change refused because a
// shared database was unreachable when it was asked fails with Failure::Kind::kOutage.
class Backend {
 public:
  virtual ~Backend() = default;

  // Everything stored; sessions made before `sessionsSince` (seconds) are left out.
  virtual std::expected<Snapshot, Failure> load(std::int64_t sessionsSince) = 0;

  // Stores a user unless the e-mail, or another with the same canonical form, is taken.
  virtual std::expected<Insert, Failure> insertUser(const User& user) = 0;
  virtual std::expected<void, Failure> insertSession(const SessionRow& row) = 0;
  virtual std::expected<void, Failure> deleteSession(std::string_view key) = 0;
  // Records a purchase as pending, before the service is asked, under its reference and
  // the journal `owner` of the instance that starts it; gives its sequence number.
  enum class Begin { kCreated, kTokenUsed, kReferenceTaken };
  struct PendingInsert {
    Begin outcome = Begin::kCreated;
    std::int64_t seq = 0;  // Created only
  };
  virtual std::expected<PendingInsert, Failure> insertPending(const Purchase& p,
                                                              std::string_view owner) = 0;
  // Records a purchase's outcome (Bought or Failed) onto its pending or unknown record,
  // found by reference; a record that is missing is made whole (without its purchase
  // token) unless its account is gone. Gives its sequence number, or nullopt when the
  // record was settled already (or its account deleted) and nothing changed: so recording
  // the same outcome twice is harmless.
  virtual std::expected<std::optional<std::int64_t>, Failure> recordOutcome(
      const Purchase& p, std::string_view owner) = 0;
  // Marks unknown the pending purchases begun before `beforeUs` (microseconds since the
  // epoch), only those of `owner` when it is not empty; the records as changed.
  virtual std::expected<std::vector<std::shared_ptr<Purchase>>, Failure> markUnknown(
      std::int64_t beforeUs, std::string_view owner) = 0;

  // Sets a new password hash and ends every session of the account but the one kept under
  // `keepKey` (empty: every one), in one transaction.
  virtual std::expected<void, Failure> changePassword(std::string_view email, std::string_view hash,
                                                      std::string_view keepKey) = 0;
  // Ends every session of the account but the one kept under `keepKey`.
  virtual std::expected<void, Failure> deleteSessionsOf(std::string_view email,
                                                        std::string_view keepKey) = 0;
  // Removes the account with its sessions, purchases and reset tokens.
  virtual std::expected<void, Failure> deleteUser(std::string_view email) = 0;
  // Disables the account, ending every session of it, in one transaction; or enables it.
  virtual std::expected<void, Failure> setDisabled(std::string_view email, bool disabled) = 0;
  // Stores a reset token unless its account already has `perHour` tokens made from
  // `hourAgo` (seconds) on; Exists then, and nothing is stored.
  virtual std::expected<Insert, Failure> insertReset(const ResetRow& row, int perHour,
                                                     std::int64_t hourAgo) = 0;
  // The unused token with this selector made from `since` (seconds) on.
  virtual std::expected<std::optional<ResetRow>, Failure> findReset(std::string_view selector,
                                                                    std::int64_t since) = 0;
  // Spends the token (false, changing nothing, when it was spent already) and with it sets
  // the account's password hash, ends every session of the account and spends its other
  // tokens, in one transaction.
  virtual std::expected<bool, Failure> resetPassword(std::string_view selector,
                                                     std::string_view email,
                                                     std::string_view hash) = 0;

  // Shared databases only: a session that another process may have just made.
  virtual std::optional<SessionRow> findSession(std::string_view /*key*/) { return std::nullopt; }
  // Shared databases only: a user that another process may have just registered.
  virtual std::optional<User> findUser(std::string_view /*email*/) { return std::nullopt; }
  // Shared databases only: start delivering other processes' changes to `sink`.
  virtual void startFeed(ChangeSink& /*sink*/) {}
  // Shared databases only: returns once every change committed before the call has
  // reached this process's tables (or at once when that cannot be known).
  virtual void catchUp() {}
  // False while a shared database is unreachable; the backend logs the outage
  // itself (once when lost, once when back), so failures then need no line each.
  virtual bool available() const { return true; }
  // A cheap write that changes nothing, through the same path as real changes: fails when
  // the database refuses writes (unreachable, read-only, its commits failing).
  virtual std::expected<void, Failure> checkWrites() { return {}; }
};

}  // namespace store
