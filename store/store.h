// The Store: users, sessions and purchases under one reader/writer lock, reached only through
// named operations; in memory by default, kept in a durable backend when one is given.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "store/backend.h"
#include "store/records.h"
#include "store/thread_annotations.h"

namespace store {

// Where the Store writes its diagnostics (one message per call).
using Logger = std::function<void(std::string_view)>;

// How long a session lasts in a durable store: the session cookie's Max-Age.
inline constexpr std::int64_t kSessionSeconds = 604800;
// How long a password-reset token is good for, and how many an account gets in an hour.
inline constexpr std::int64_t kResetTokenSeconds = 1800;
inline constexpr int kResetTokensPerHour = 3;

// A registered account as a lookup finds it.
struct Account {
  std::string email;  // as registered
  std::string passwordHash;
};

// One open session of an account, for the account page.
struct SessionInfo {
  std::int64_t createdAt = 0;  // seconds since the epoch
  bool current = false;        // the session the asking request presents
};

class Store : private ChangeSink {
 public:
  // An empty store in memory: nothing is saved and nothing expires.
  Store();
  // A store kept in `backend`; call load() before use.
  Store(std::unique_ptr<Backend> backend, Logger log);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the store that DATABASE_URL names: blank for memory, "sqlite:PATH" or
  // "sqlite:///ABSOLUTE/PATH" for SQLite, "postgres://..." for PostgreSQL. The
  // failure's text never holds a password from the URL.
  static std::expected<std::unique_ptr<Store>, std::string> open(std::string_view databaseUrl,
                                                                 Logger log);

  // Fills the tables from the backend (sessions that have expired are left out).
  std::expected<void, std::string> load() EXCLUDES(mu);

  // True when changes outlive the process.
  bool durable() const { return backend_ != nullptr; }

  // Stores a new user unless an account with the same canonical e-mail exists; a failure
  // means nothing was saved.
  std::expected<Insert, std::string> addUser(const std::string& email, std::string passwordHash)
      EXCLUDES(mu);
  // The stored password hash of the account registered as exactly `email`.
  std::optional<std::string> passwordHashOf(std::string_view email) EXCLUDES(mu);
  // The account an e-mail typed at sign-in reaches: the one registered with exactly this
  // spelling, else the one with the same canonical form (none when several have it).
  std::optional<Account> findAccount(std::string_view email) EXCLUDES(mu);
  // The e-mails of accounts that share their canonical form with another (registered
  // before e-mails were matched by it), sorted.
  std::vector<std::string> caseVariants() const EXCLUDES(mu);

  // Opens a session for a stored user; a failure means nothing was saved.
  std::expected<void, std::string> startSession(std::string_view token, std::string_view email)
      EXCLUDES(mu);
  // Ends a session (nothing happens for an unknown token); a failure means the
  // durable copy could not be removed, though this process no longer honours it.
  std::expected<void, std::string> endSession(std::string_view token) EXCLUDES(mu);
  // The e-mail of the session's user, unless the token is unknown or expired.
  std::optional<std::string> userOfToken(std::string_view token) EXCLUDES(mu);
  // The account's open sessions, oldest first; `currentToken` marks the asking one.
  std::vector<SessionInfo> sessionsOf(std::string_view email, std::string_view currentToken)
      EXCLUDES(mu);
  // Ends every session of the account but the one of `keepToken`.
  std::expected<void, std::string> endOtherSessions(std::string_view email,
                                                    std::string_view keepToken) EXCLUDES(mu);
  // Sets the account's password and ends every session of it but the one of `keepToken`.
  std::expected<void, std::string> changePassword(std::string_view email, std::string hash,
                                                  std::string_view keepToken) EXCLUDES(mu);
  // Removes the account: its sessions, purchases and reset tokens go with it.
  std::expected<void, std::string> deleteAccount(std::string_view email) EXCLUDES(mu);

  // Stores a password-reset token; Exists when its account has had kResetTokensPerHour
  // in the last hour already (nothing stored then).
  std::expected<Insert, std::string> addResetToken(ResetRow row) EXCLUDES(mu);
  // The unused, unexpired reset token with this selector.
  std::expected<std::optional<ResetRow>, std::string> findResetToken(std::string_view selector)
      EXCLUDES(mu);
  // Spends the token and sets the account's password, ending every session of it; false
  // when the token was spent already (by a request racing this one).
  std::expected<bool, std::string> resetPassword(const ResetRow& token, std::string hash)
      EXCLUDES(mu);

  // Records a purchase at the end of its user's list and gives it its place in the
  // order. Exists: its token was already used, nothing stored. A failure means it
  // was not saved (see keepUnsaved).
  std::expected<Insert, std::string> appendPurchase(const std::shared_ptr<Purchase>& p)
      EXCLUDES(mu);
  // Keeps a purchase the durable store refused, in this process only, marked unsaved.
  void keepUnsaved(const std::shared_ptr<Purchase>& p) EXCLUDES(mu);
  // A snapshot of the user's purchases in the order recorded.
  std::vector<PurchasePtr> purchasesOf(std::string_view email) const EXCLUDES(mu);
  // True when a stored purchase was made with this purchase token.
  bool purchaseTokenUsed(std::string_view token) const EXCLUDES(mu);

  // A secret key for purchase-token MACs: kept in the durable store, so every
  // instance and restart agrees; random per process in memory.
  const std::string& tokenKey() const { return tokenKey_; }

 private:
  // Hash-map lookups by string_view without building a std::string.
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  template <class V>
  using Table = std::unordered_map<std::string, V, Hash, std::equal_to<>>;

  // A session shares its user's record (and so its e-mail) instead of copying it;
  // map nodes never move, and a user is removed only after its sessions.
  struct Session {
    const User* user = nullptr;
    std::int64_t createdAt = 0;  // seconds; only checked in a durable store
  };

  bool expired(const Session& s, std::int64_t now) const;
  // Logs a change the backend refused, unless the backend is down and has said so.
  void logFailure(const std::string& what, const std::string& error) const;
  // Inserts by sequence number, unless a purchase with that number is already there.
  static void insertInOrder(std::vector<PurchasePtr>& list, PurchasePtr p);
  void replaceAll(Snapshot snapshot) EXCLUDES(mu);
  // Table changes under the exclusive hold.
  void insertUserLocked(User user) REQUIRES(mu);
  void eraseSessionsLocked(std::string_view email, std::string_view keepKey) REQUIRES(mu);
  void eraseUserLocked(const std::string& email) REQUIRES(mu);

  // Changes made by other processes sharing the database.
  void userAdded(User user) override EXCLUDES(mu);
  void sessionStarted(SessionRow row) override EXCLUDES(mu);
  void sessionEnded(const std::string& key) override EXCLUDES(mu);
  void purchaseAdded(std::shared_ptr<Purchase> purchase) override EXCLUDES(mu);
  void passwordChanged(const std::string& email, std::string passwordHash) override EXCLUDES(mu);
  void userDeleted(const std::string& email) override EXCLUDES(mu);
  void resynchronised(Snapshot snapshot) override EXCLUDES(mu);

  // Guards users, byCanonical, sessions, purchases, usedTokens and resets. Held only for
  // one table operation and the copy-out; never across I/O, hashing, a remote call or
  // rendering.
  mutable SharedMutex mu;
  Table<User> users GUARDED_BY(mu);
  // Canonical e-mail -> the e-mails registered with it (more than one only for accounts
  // that differed by case before e-mails were matched canonically).
  Table<std::vector<std::string>> byCanonical GUARDED_BY(mu);
  Table<Session> sessions GUARDED_BY(mu);  // session key -> session
  Table<std::vector<PurchasePtr>> purchases GUARDED_BY(mu);
  std::unordered_set<std::string, Hash, std::equal_to<>> usedTokens GUARDED_BY(mu);
  // Reset tokens by selector, in memory only (a durable store keeps them in the database).
  struct Reset {
    ResetRow row;
    bool used = false;
  };
  Table<Reset> resets GUARDED_BY(mu);

  const std::unique_ptr<Backend> backend_;  // null in memory
  const Logger log_;
  std::string tokenKey_;
};

// The key a session is kept under: the token itself in memory; in a durable store
// its digest as hex, so a copy of the database holds no usable token.
std::string sessionKey(std::string_view token, bool durable);

}  // namespace store
