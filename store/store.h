// The Store: users, sessions and purchases under one reader/writer lock, reached only through
// named operations; in memory by default, kept in a durable backend when one is given, with a
// journal on local disk for what the backend cannot take.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/thread_annotations.h"
#include "store/backend.h"
#include "store/journal.h"
#include "store/records.h"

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
  bool disabled = false;
};

// One account as the operator's console lists it.
struct CustomerSummary {
  std::string email;
  std::int64_t createdAt = 0;  // seconds since the epoch
  bool disabled = false;
  std::size_t purchases = 0;  // every purchase recorded, whatever its state
  std::size_t sessions = 0;   // open ones
};

// One open session of an account, for the account page.
struct SessionInfo {
  std::int64_t createdAt = 0;  // seconds since the epoch
  bool current = false;        // the session the asking request presents
};

// Settings of a durable store beyond its URL.
struct StoreOptions {
  // Where the journal lives: this directory when set; else beside an SQLite file, or for
  // PostgreSQL in `stateDirectory` (the first of a colon-separated list, as systemd gives it).
  std::string journalDir;
  std::string stateDirectory;
  // A pending purchase without an outcome for this long becomes Unknown: twice the time
  // limit of the call to the service.
  std::chrono::milliseconds unknownAfter = std::chrono::seconds(30);
  // Told how many purchases were just given an unknown outcome (for metrics); may be empty.
  std::function<void(std::size_t)> markedUnknown;
};

// How a purchase's outcome arrived from the service.
struct Outcome {
  bool bought = false;
  std::string config;       // bought: the configuration
  std::string failureKind;  // failed: its kind and text
  std::string failureText;
};

class Store : private ChangeSink {
 public:
  // An empty store in memory: nothing is saved and nothing expires.
  Store();
  // A store kept in `backend`, with its journal; call load() before use.
  Store(std::unique_ptr<Backend> backend, std::unique_ptr<Journal> journal, Logger log,
        StoreOptions options);
  ~Store() override;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens the store that DATABASE_URL names: blank for memory, "sqlite:PATH" or
  // "sqlite:///ABSOLUTE/PATH" for SQLite, "postgres://..." for PostgreSQL; with a
  // database, also its journal, which is replayed before this returns when the database
  // takes writes. The failure's text never holds a password from the URL.
  static std::expected<std::unique_ptr<Store>, std::string> open(std::string_view databaseUrl,
                                                                 Logger log,
                                                                 StoreOptions options = {});

  // Fills the tables from the backend (sessions that have expired are left out) and the
  // journal, replays the journal if it can, and starts keeping the store.
  std::expected<void, std::string> load() EXCLUDES(mu);

  // True when changes outlive the process.
  bool durable() const { return backend_ != nullptr; }
  // Whether the database takes writes now (a write that changes nothing); always in memory.
  std::expected<void, std::string> checkWrites() {
    if (auto checked = backend_ ? backend_->checkWrites() : std::expected<void, Failure>();
        !checked) {
      return std::unexpected(std::move(checked.error().text));
    }
    return {};
  }
  // The journal's file (empty in memory).
  std::string journalPath() const { return journal_ ? journal_->path().string() : std::string(); }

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
  // Ends a session (nothing happens for an unknown token): at once in this process, and
  // committed, or else journaled and replayed later. A failure means neither could be
  // done, though this process no longer honours it.
  std::expected<void, std::string> endSession(std::string_view token) EXCLUDES(mu);
  // The e-mail of the session's user, unless the token is unknown or expired.
  // May ask the database about a session this process has not seen.
  std::optional<std::string> userOfToken(std::string_view token) EXCLUDES(mu);
  // Whether userOfToken(token) answers from this process's memory, without waiting on the
  // database: the session is held here and still valid, or was ended here.
  bool answersFromMemory(std::string_view token) const EXCLUDES(mu);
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
  // Disables the account and ends every session of it (sign-in is refused from then on), or
  // enables it again. A failure means nothing changed.
  std::expected<void, std::string> setDisabled(std::string_view email, bool disabled) EXCLUDES(mu);

  // For the operator's console, from the tables every backend keeps current.
  // The newest accounts first, at most `limit`; only those whose e-mail contains `search`
  // (ASCII letters matched in either case) when it is not empty.
  std::vector<CustomerSummary> customers(std::string_view search, std::size_t limit) const
      EXCLUDES(mu);
  // The account registered as exactly `email`.
  std::optional<CustomerSummary> customer(std::string_view email) const EXCLUDES(mu);
  // Every purchase of the account in the order recorded, failed ones included.
  std::vector<PurchasePtr> allPurchasesOf(std::string_view email) const EXCLUDES(mu);
  // Every purchase of every account, in the order they began.
  std::vector<PurchasePtr> allPurchases() const EXCLUDES(mu);
  // The purchases an operator should look at, in the order they began: outcome unknown, or
  // held only in the journal or in this process's memory.
  std::vector<PurchasePtr> purchasesNeedingAttention() const EXCLUDES(mu);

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

  // How a purchase began.
  struct Begun {
    // Null when the purchase token was spent already: buy nothing.
    std::shared_ptr<const Purchase> purchase;
  };
  // Records the intent to buy, before the service is asked. With a database it is
  // committed as a pending purchase with a fresh reference (and listed as such); a
  // failure means it could not be, and nothing may be bought. In memory the record
  // stays with the caller until its outcome.
  std::expected<Begun, std::string> beginPurchase(std::string email, std::string plan,
                                                  std::string token) EXCLUDES(mu);
  // Records the outcome of a begun purchase: committed onto its record, else journaled,
  // else kept in this process (and retried) as a last resort; Where says which. Gives the
  // purchase as listed now. In memory a bought one is appended to its user's list (a
  // purchase token used meanwhile is left off it) and a failed one is not kept.
  PurchasePtr finishPurchase(const PurchasePtr& begun, Outcome outcome) EXCLUDES(mu);
  // A snapshot of the user's purchases in the order recorded, failed ones left out.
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
  using Keys = std::unordered_set<std::string, Hash, std::equal_to<>>;

  // A session shares its user's record (and so its e-mail) instead of copying it;
  // map nodes never move, and a user is removed only after its sessions.
  struct Session {
    const User* user = nullptr;
    std::int64_t createdAt = 0;  // seconds; only checked in a durable store
  };

  bool expired(const Session& s, std::int64_t now) const;
  CustomerSummary summaryLocked(const User& user, std::int64_t now) const REQUIRES_SHARED(mu);
  // Logs a change the backend refused, unless the backend is down and has said so.
  void logFailure(const std::string& what, const Failure& failure) const;
  // One line about a purchase: its reference, what happened, its e-mail and plan.
  void logPurchase(const Purchase& p, std::string_view what) const;
  // Puts a purchase in its user's list: by sequence number in its place, replacing an
  // earlier state of it; unless the list already holds it in the same or a later state.
  // Gives the record the list holds afterwards.
  static PurchasePtr putPurchase(std::vector<PurchasePtr>& list, PurchasePtr p);
  PurchasePtr put(PurchasePtr p) EXCLUDES(mu);
  void replaceAll(Snapshot snapshot) EXCLUDES(mu);
  // Table changes under the exclusive hold.
  void insertUserLocked(User user) REQUIRES(mu);
  void eraseSessionsLocked(std::string_view email, std::string_view keepKey) REQUIRES(mu);
  void eraseUserLocked(const std::string& email) REQUIRES(mu);

  // Keeping the store: replaying the journal, retrying what only memory holds, settling
  // pending purchases nobody will finish.
  void keeperLoop();
  void poke();
  // Replays what it can; true when nothing is left to replay.
  bool replay() EXCLUDES(mu);
  // Marks unknown the pending purchases begun before `beforeUs` (of `owner` if given).
  bool settle(std::int64_t beforeUs, const std::string& owner) EXCLUDES(mu);
  // The journal's copy of an outcome or sign-out; false when it cannot be written.
  bool journal(JournalEntry e);

  // Changes made by other processes sharing the database.
  void userAdded(User user) override EXCLUDES(mu);
  void sessionStarted(SessionRow row) override EXCLUDES(mu);
  void sessionEnded(const std::string& key) override EXCLUDES(mu);
  void purchaseAdded(std::shared_ptr<Purchase> purchase) override EXCLUDES(mu);
  void passwordChanged(const std::string& email, std::string passwordHash) override EXCLUDES(mu);
  void userDeleted(const std::string& email) override EXCLUDES(mu);
  void disabledChanged(const std::string& email, bool disabled) override EXCLUDES(mu);
  void resynchronised(Snapshot snapshot) override EXCLUDES(mu);

  // Guards users, byCanonical, sessions, purchases, usedTokens, resets and endedKeys. Held
  // only for one table operation and the copy-out; never across I/O, hashing, a remote call
  // or rendering.
  mutable SharedMutex mu;
  Table<User> users GUARDED_BY(mu);
  // Canonical e-mail -> the e-mails registered with it (more than one only for accounts
  // that differed by case before e-mails were matched canonically).
  Table<std::vector<std::string>> byCanonical GUARDED_BY(mu);
  Table<Session> sessions GUARDED_BY(mu);  // session key -> session
  Table<std::vector<PurchasePtr>> purchases GUARDED_BY(mu);
  Keys usedTokens GUARDED_BY(mu);
  // Reset tokens by selector, in memory only (a durable store keeps them in the database).
  struct Reset {
    ResetRow row;
    bool used = false;
  };
  Table<Reset> resets GUARDED_BY(mu);
  // Sessions ended here whose ending waits in the journal: never honoured again, even
  // when the database still holds them.
  Keys endedKeys GUARDED_BY(mu);

  // The keeper's wake-ups and the work only it does. Declared before the backend, so that
  // they outlive its feed thread, which pokes the keeper.
  Mutex keeperMu_;
  std::condition_variable_any keeperCv_;
  bool stopping_ GUARDED_BY(keeperMu_) = false;
  bool poked_ GUARDED_BY(keeperMu_) = false;
  // Outcomes neither the database nor the journal took.
  std::vector<PurchasePtr> unrecorded_ GUARDED_BY(keeperMu_);
  // Journals taken over at start whose pending purchases are still to be settled.
  std::vector<std::string> ownersToSettle_ GUARDED_BY(keeperMu_);

  const std::unique_ptr<Backend> backend_;  // null in memory
  const std::unique_ptr<Journal> journal_;  // null in memory
  const Logger log_;
  const StoreOptions options_;
  std::string tokenKey_;
  const std::chrono::system_clock::time_point started_ = std::chrono::system_clock::now();

  std::thread keeper_;  // joined first, in the destructor
};

// The key a session is kept under: the token itself in memory; in a durable store
// its digest as hex, so a copy of the database holds no usable token.
std::string sessionKey(std::string_view token, bool durable);

// A purchase reference: eight characters from an alphabet without look-alikes (no 0, O,
// 1 or I), in two groups of four ("7KQ2-M9XD").
std::string newReference();

// `bytes` in double quotes for a log line: printable ASCII as it is, quote and backslash
// escaped, every other byte as \xNN.
std::string quotedForLog(std::string_view bytes);

}  // namespace store
