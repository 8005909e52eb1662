// The Store's operations: each takes `mu` itself, for the table operation and the copy-out only;
// a durable backend is written before the tables change, never under the lock.
#include "store/store.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "store/database_url.h"
#include "store/emails.h"
#include "store/postgres_backend.h"
#include "store/sqlite_backend.h"
#include "store/tokens.h"

namespace store {

namespace {

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string sessionKey(std::string_view token, bool durable) {
  if (!durable) {
    return std::string(token);
  }
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  return hexBytes(digest, sizeof digest);
}

Store::Store() {
  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  tokenKey_.assign(reinterpret_cast<const char*>(key), sizeof key);
}

Store::Store(std::unique_ptr<Backend> backend, Logger log)
    : backend_(std::move(backend)), log_(std::move(log)) {}

Store::~Store() = default;

std::expected<std::unique_ptr<Store>, std::string> Store::open(std::string_view databaseUrl,
                                                               Logger log) {
  auto where = parseDatabaseUrl(databaseUrl);
  if (!where) {
    return std::unexpected(where.error());
  }
  if (where->kind == DatabaseUrl::Kind::Memory) {
    return std::make_unique<Store>();
  }
  std::unique_ptr<Backend> backend;
  if (where->kind == DatabaseUrl::Kind::Sqlite) {
    auto opened = SqliteBackend::open(where->target);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    backend = std::move(*opened);
  } else {
    auto opened = PostgresBackend::open(where->target, log);
    if (!opened) {
      return std::unexpected(opened.error());
    }
    backend = std::move(*opened);
  }
  auto s = std::make_unique<Store>(std::move(backend), std::move(log));
  if (auto loaded = s->load(); !loaded) {
    return std::unexpected(loaded.error());
  }
  return s;
}

std::expected<void, std::string> Store::load() {
  if (!backend_) {
    return {};
  }
  auto snapshot = backend_->load(nowSeconds() - kSessionSeconds);
  if (!snapshot) {
    return std::unexpected(snapshot.error());
  }
  tokenKey_ = snapshot->tokenKey;
  replaceAll(std::move(*snapshot));
  backend_->startFeed(*this);
  return {};
}

void Store::replaceAll(Snapshot snapshot) {
  Table<User> newUsers;
  Table<std::vector<std::string>> newCanonical;
  newUsers.reserve(snapshot.users.size());
  newCanonical.reserve(snapshot.users.size());
  for (auto& u : snapshot.users) {
    std::string key = u.Email;
    if (newUsers.try_emplace(key, std::move(u)).second) {
      newCanonical[canonicalEmail(key)].push_back(key);
    }
  }
  Table<Session> newSessions;
  newSessions.reserve(snapshot.sessions.size());
  for (auto& row : snapshot.sessions) {
    auto it = newUsers.find(row.email);
    if (it != newUsers.end()) {
      newSessions.try_emplace(std::move(row.key), Session{&it->second, row.createdAt});
    }
  }
  Table<std::vector<PurchasePtr>> newPurchases;
  std::unordered_set<std::string, Hash, std::equal_to<>> newTokens;
  for (auto& p : snapshot.purchases) {
    if (!p->Token.empty()) {
      newTokens.insert(p->Token);
    }
    auto& list = newPurchases[p->Email];
    insertInOrder(list, std::move(p));
  }
  WriterLock lock(mu);
  // Purchases this process could not save are kept across a reload.
  for (auto& [email, list] : purchases) {
    for (auto& p : list) {
      if (!p->Saved) {
        newPurchases[email].push_back(p);
      }
    }
  }
  // Sessions point into the old user table, so both are replaced together.
  users.swap(newUsers);
  byCanonical.swap(newCanonical);
  sessions.swap(newSessions);
  purchases.swap(newPurchases);
  usedTokens.swap(newTokens);
}

void Store::logFailure(const std::string& what, const std::string& error) const {
  // While a shared database is down the backend has logged the outage once; a line
  // per refused request would only repeat it (also for a refusal that is logged just
  // after the database came back).
  if (backend_->available() && !backend_->refusedForOutage(error)) {
    log_(what + error);
  }
}

bool Store::expired(const Session& s, std::int64_t now) const {
  return backend_ && now - s.createdAt >= kSessionSeconds;
}

void Store::insertUserLocked(User user) {
  std::string key = user.Email;
  if (users.try_emplace(key, std::move(user)).second) {
    byCanonical[canonicalEmail(key)].push_back(std::move(key));
  }
}

std::expected<Insert, std::string> Store::addUser(const std::string& email,
                                                  std::string passwordHash) {
  const std::string canonical = canonicalEmail(email);
  if (!backend_) {
    // One exclusive hold for the existence check and the insertion, so two
    // registrations of one mailbox cannot both succeed.
    WriterLock lock(mu);
    if (users.contains(email) || byCanonical.contains(canonical)) {
      return Insert::Exists;
    }
    insertUserLocked(User{email, std::move(passwordHash)});
    return Insert::Created;
  }
  {
    ReaderLock lock(mu);
    if (users.contains(email) || byCanonical.contains(canonical)) {
      return Insert::Exists;
    }
  }
  User user{email, std::move(passwordHash)};
  // The database's unique key decides between two registrations racing past the check above.
  auto saved = backend_->insertUser(user);
  if (!saved) {
    logFailure("could not save a registration: ", saved.error());
    return std::unexpected(saved.error());
  }
  if (*saved == Insert::Created) {
    WriterLock lock(mu);
    insertUserLocked(std::move(user));
  }
  return *saved;
}

std::optional<std::string> Store::passwordHashOf(std::string_view email) {
  {
    ReaderLock lock(mu);
    if (auto it = users.find(email); it != users.end()) {
      return it->second.PasswordHash;
    }
  }
  if (!backend_) {
    return std::nullopt;
  }
  // Registered by another instance an instant ago, before its change arrived.
  auto user = backend_->findUser(email);
  if (!user || user->Email != email) {
    return std::nullopt;
  }
  std::string hash = user->PasswordHash;
  userAdded(std::move(*user));
  return hash;
}

std::optional<Account> Store::findAccount(std::string_view email) {
  const std::string canonical = canonicalEmail(email);
  auto lookup = [&]() -> std::optional<Account> {
    ReaderLock lock(mu);
    auto it = users.find(email);
    if (it == users.end()) {
      auto same = byCanonical.find(canonical);
      if (same == byCanonical.end() || same->second.size() != 1) {
        return std::nullopt;
      }
      it = users.find(same->second.front());
      if (it == users.end()) {
        return std::nullopt;
      }
    }
    return Account{it->second.Email, it->second.PasswordHash};
  };
  if (auto found = lookup()) {
    return found;
  }
  if (!backend_) {
    return std::nullopt;
  }
  // Registered by another instance an instant ago, before its change arrived.
  auto user = backend_->findUser(email);
  if (!user) {
    return std::nullopt;
  }
  userAdded(std::move(*user));
  return lookup();
}

std::vector<std::string> Store::caseVariants() const {
  std::vector<std::string> out;
  {
    ReaderLock lock(mu);
    for (const auto& [canonical, emails] : byCanonical) {
      if (emails.size() > 1) {
        out.insert(out.end(), emails.begin(), emails.end());
      }
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::expected<void, std::string> Store::startSession(std::string_view token,
                                                     std::string_view email) {
  SessionRow row{sessionKey(token, durable()), std::string(email), nowSeconds()};
  if (backend_) {
    if (auto saved = backend_->insertSession(row); !saved) {
      logFailure("could not save a sign-in: ", saved.error());
      return std::unexpected(saved.error());
    }
  }
  WriterLock lock(mu);
  auto it = users.find(email);
  if (it == users.end()) {
    return std::unexpected("no such user");
  }
  sessions.insert_or_assign(std::move(row.key), Session{&it->second, row.createdAt});
  return {};
}

std::expected<void, std::string> Store::endSession(std::string_view token) {
  std::string key = sessionKey(token, durable());
  {
    WriterLock lock(mu);
    if (auto it = sessions.find(key); it != sessions.end()) {
      sessions.erase(it);
    }
  }
  if (backend_) {
    if (auto saved = backend_->deleteSession(key); !saved) {
      logFailure("could not save a sign-out: ", saved.error());
      return std::unexpected(saved.error());
    }
  }
  return {};
}

std::optional<std::string> Store::userOfToken(std::string_view token) {
  if (!backend_) {
    ReaderLock lock(mu);
    auto it = sessions.find(token);
    if (it == sessions.end()) {
      return std::nullopt;
    }
    return it->second.user->Email;
  }
  std::string key = sessionKey(token, true);
  const std::int64_t now = nowSeconds();
  bool found = false;
  {
    ReaderLock lock(mu);
    if (auto it = sessions.find(key); it != sessions.end()) {
      if (!expired(it->second, now)) {
        return it->second.user->Email;
      }
      found = true;
    }
  }
  if (found) {
    // Expired: refused, and deleted here and in the database (best effort; an
    // expired row is never loaded again anyway).
    {
      WriterLock lock(mu);
      if (auto it = sessions.find(key); it != sessions.end() && expired(it->second, now)) {
        sessions.erase(it);
      }
    }
    (void)backend_->deleteSession(key);
    return std::nullopt;
  }
  // Made by another instance an instant ago, before its change arrived.
  auto row = backend_->findSession(key);
  if (!row || now - row->createdAt >= kSessionSeconds) {
    return std::nullopt;
  }
  if (!passwordHashOf(row->email)) {
    return std::nullopt;
  }
  // Not kept: a sign-out elsewhere could be applied between the lookup and keeping
  // it, and would then be undone here. The feed's notice brings it in an instant.
  return row->email;
}

void Store::insertInOrder(std::vector<PurchasePtr>& list, PurchasePtr p) {
  if (p->Seq == 0) {
    list.push_back(std::move(p));
    return;
  }
  // Usually the newest: walk back over later and unsaved entries.
  auto pos = list.end();
  while (pos != list.begin()) {
    const auto& prev = *(pos - 1);
    if (prev->Saved && prev->Seq == p->Seq) {
      return;  // already here (our own change, echoed by the feed)
    }
    if (prev->Saved && prev->Seq < p->Seq) {
      break;
    }
    --pos;
  }
  list.insert(pos, std::move(p));
}

std::expected<Insert, std::string> Store::appendPurchase(const std::shared_ptr<Purchase>& p) {
  if (!p->Token.empty()) {
    ReaderLock lock(mu);
    if (usedTokens.contains(p->Token)) {
      return Insert::Exists;
    }
  }
  if (backend_) {
    auto saved = backend_->insertPurchase(*p);
    if (!saved) {
      log_("could not save a purchase (kept in memory only): " + saved.error());
      return std::unexpected(saved.error());
    }
    if (saved->outcome == Insert::Exists) {
      WriterLock lock(mu);
      usedTokens.insert(p->Token);
      return Insert::Exists;
    }
    p->Seq = saved->seq;
  }
  WriterLock lock(mu);
  if (!p->Token.empty() && !usedTokens.insert(p->Token).second && !backend_) {
    return Insert::Exists;
  }
  insertInOrder(purchases[p->Email], p);
  return Insert::Created;
}

void Store::keepUnsaved(const std::shared_ptr<Purchase>& p) {
  p->Saved = false;
  p->Seq = 0;
  WriterLock lock(mu);
  purchases[p->Email].push_back(p);
}

std::vector<PurchasePtr> Store::purchasesOf(std::string_view email) const {
  if (backend_) {
    // Sharing a database: first whatever another instance recorded an instant ago
    // (the customer who just bought there and was sent here).
    backend_->catchUp();
  }
  ReaderLock lock(mu);
  auto it = purchases.find(email);
  if (it == purchases.end()) {
    return {};
  }
  return it->second;
}

bool Store::purchaseTokenUsed(std::string_view token) const {
  if (backend_) {
    backend_->catchUp();  // spent on another instance an instant ago
  }
  ReaderLock lock(mu);
  return usedTokens.contains(token);
}

void Store::userAdded(User user) {
  WriterLock lock(mu);
  insertUserLocked(std::move(user));
}

void Store::sessionStarted(SessionRow row) {
  WriterLock lock(mu);
  auto it = users.find(row.email);
  if (it == users.end()) {
    return;
  }
  sessions.try_emplace(std::move(row.key), Session{&it->second, row.createdAt});
}

void Store::sessionEnded(const std::string& key) {
  WriterLock lock(mu);
  sessions.erase(key);
}

void Store::purchaseAdded(std::shared_ptr<Purchase> purchase) {
  WriterLock lock(mu);
  if (!purchase->Token.empty()) {
    usedTokens.insert(purchase->Token);
  }
  auto& list = purchases[purchase->Email];
  insertInOrder(list, std::move(purchase));
}

void Store::resynchronised(Snapshot snapshot) { replaceAll(std::move(snapshot)); }

}  // namespace store
