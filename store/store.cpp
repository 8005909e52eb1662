// The Store's operations: each takes `mu` itself, for the table operation and the copy-out only;
// a durable backend is written before the tables change, never under the lock.
#include "store/store.h"

#include <sodium.h>

#include <algorithm>
#include <chrono>
#include <utility>

#include "common/fault.h"
#include "store/database_url.h"
#include "store/emails.h"
#include "store/postgres_backend.h"
#include "store/schema.h"
#include "store/sqlite_backend.h"
#include "store/tokens.h"

namespace store {

namespace {

// How well a record is kept: the database over the journal over memory alone.
int heldRank(Held where) {
  switch (where) {
    case Held::kDatabase:
      return 0;
    case Held::kJournal:
      return 1;
    case Held::kMemory:
      return 2;
  }
  return 2;
}

// Where the journal goes when JOURNAL_DIR does not say.
std::expected<std::string, std::string> journalDirFor(const DatabaseUrl& where,
                                                      const StoreOptions& options) {
  if (!options.journalDir.empty()) {
    return options.journalDir;
  }
  if (where.kind == DatabaseUrl::Kind::kSqlite) {
    std::string dir = std::filesystem::path(where.target).parent_path().string();
    return dir.empty() ? "." : dir;
  }
  std::string_view state = options.stateDirectory;
  state = state.substr(0, state.find(':'));
  if (state.empty()) {
    return std::unexpected(
        "no directory for the journal: set JOURNAL_DIR (systemd sets STATE_DIRECTORY)");
  }
  return std::string(state);
}

// Polls of the keeper: quickly while something waits to be replayed.
constexpr auto kReplayPoll = std::chrono::milliseconds(100);
constexpr auto kReplayBackoffMax = std::chrono::seconds(2);
constexpr auto kIdlePoll = std::chrono::milliseconds(1000);
// How often pending purchases are looked at for ones that became unknown: every 5 s, or
// more often when they become unknown sooner.
std::chrono::milliseconds settleEvery(std::chrono::milliseconds unknownAfter) {
  return std::min<std::chrono::milliseconds>(std::chrono::seconds(5), unknownAfter / 6);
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

std::string newReference() {
  static constexpr char kAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";  // 32 symbols
  unsigned char bytes[8];
  randombytes_buf(bytes, sizeof bytes);
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == 4) {
      out += '-';
    }
    out += kAlphabet[bytes[i] & 31];
  }
  return out;
}

std::string quotedForLog(std::string_view bytes) {
  std::string out = "\"";
  for (char ch : bytes) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += ch;
    } else if (c >= 0x20 && c < 0x7F) {
      out += ch;
    } else {
      static constexpr char kDigits[] = "0123456789abcdef";
      out += "\\x";
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  out += '"';
  return out;
}

Store::Store() {
  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  tokenKey_.assign(reinterpret_cast<const char*>(key), sizeof key);
}

Store::Store(std::unique_ptr<Backend> backend, std::unique_ptr<Journal> journal, Logger log,
             StoreOptions options)
    : backend_(std::move(backend)),
      journal_(std::move(journal)),
      log_(std::move(log)),
      options_(std::move(options)) {}

Store::~Store() {
  if (keeper_.joinable()) {
    {
      MutexLock lock(keeperMu_);
      stopping_ = true;
    }
    keeperCv_.notify_all();
    keeper_.join();
  }
}

std::expected<std::unique_ptr<Store>, std::string> Store::open(std::string_view databaseUrl,
                                                               Logger log, StoreOptions options) {
  auto where = parseDatabaseUrl(databaseUrl);
  if (!where) {
    return std::unexpected(where.error());
  }
  if (where->kind == DatabaseUrl::Kind::kMemory) {
    return std::make_unique<Store>();
  }
  auto dir = journalDirFor(*where, options);
  if (!dir) {
    return std::unexpected(dir.error());
  }
  std::unique_ptr<Backend> backend;
  if (where->kind == DatabaseUrl::Kind::kSqlite) {
    auto opened = SqliteBackend::open(where->target);
    if (!opened) {
      return std::unexpected(opened.error().text);
    }
    backend = std::move(*opened);
  } else {
    auto opened = PostgresBackend::open(where->target, log);
    if (!opened) {
      return std::unexpected(opened.error().text);
    }
    backend = std::move(*opened);
  }
  // A database refused at start leaves no journal behind it.
  auto journal = Journal::open(*dir, log);
  if (!journal) {
    return std::unexpected(journal.error());
  }
  auto s = std::make_unique<Store>(std::move(backend), std::move(*journal), std::move(log),
                                   std::move(options));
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
    return std::unexpected(snapshot.error().text);
  }
  tokenKey_ = snapshot->tokenKey;
  // What the journal holds is shown from it until it is replayed.
  for (auto& e : journal_->entries()) {
    if (e.kind == JournalEntry::Kind::kSessionEnd) {
      WriterLock lock(mu);
      endedKeys.insert(e.sessionKey);
    } else {
      snapshot->purchases.push_back(std::const_pointer_cast<Purchase>(e.purchase));
    }
  }
  replaceAll(std::move(*snapshot));
  {
    MutexLock lock(keeperMu_);
    ownersToSettle_ = journal_->adoptedOwners();
  }
  // Replayed before the first request is served, when the database takes writes.
  if (replay()) {
    std::vector<std::string> owners;
    {
      MutexLock lock(keeperMu_);
      owners.swap(ownersToSettle_);
    }
    std::vector<std::string> left;
    for (const auto& owner : owners) {
      if (!settle(toMicros(started_), owner)) {
        left.push_back(owner);
      }
    }
    MutexLock lock(keeperMu_);
    ownersToSettle_ = std::move(left);
  }
  backend_->startFeed(*this);
  keeper_ = std::thread([this] { keeperLoop(); });
  return {};
}

PurchasePtr Store::putPurchase(std::vector<PurchasePtr>& list, PurchasePtr p) {
  if (p->Seq == 0) {
    list.push_back(p);
    return p;
  }
  // Usually the newest: walk back over later entries.
  auto pos = list.end();
  while (pos != list.begin()) {
    const auto& prev = *(pos - 1);
    if (prev->Seq == p->Seq) {
      const int was = stateRank(prev->State), now = stateRank(p->State);
      if (now > was || (now == was && heldRank(p->Where) < heldRank(prev->Where))) {
        *(pos - 1) = std::move(p);
      }
      return *(pos - 1);
    }
    if (prev->Seq < p->Seq) {
      break;
    }
    --pos;
  }
  return *list.insert(pos, std::move(p));
}

PurchasePtr Store::put(PurchasePtr p) {
  WriterLock lock(mu);
  if (!p->Token.empty()) {
    usedTokens.insert(p->Token);
  }
  if (!users.contains(p->Email)) {
    return p;  // the account was deleted meanwhile, and its purchases with it
  }
  auto& list = purchases[p->Email];
  return putPurchase(list, std::move(p));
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
  Keys newTokens;
  for (auto& p : snapshot.purchases) {
    if (!p->Token.empty()) {
      newTokens.insert(p->Token);
    }
    if (!newUsers.contains(p->Email)) {
      continue;  // a journaled outcome of an account deleted since
    }
    auto& list = newPurchases[p->Email];
    putPurchase(list, std::move(p));
  }
  WriterLock lock(mu);
  // What this process holds better than the database (from its journal, or in memory
  // alone) stays across a reload; so do sign-outs waiting in the journal.
  for (auto& [email, list] : purchases) {
    for (auto& p : list) {
      if (p->Where != Held::kDatabase && newUsers.contains(email)) {
        putPurchase(newPurchases[email], p);
      }
    }
  }
  for (const auto& key : endedKeys) {
    newSessions.erase(key);
  }
  // Sessions point into the old user table, so both are replaced together.
  users.swap(newUsers);
  byCanonical.swap(newCanonical);
  sessions.swap(newSessions);
  purchases.swap(newPurchases);
  usedTokens.swap(newTokens);
}

void Store::logFailure(const std::string& what, const Failure& failure) const {
  // While a shared database is down the backend has logged the outage once; a line
  // per refused request would only repeat it (also for a refusal that is logged just
  // after the database came back).
  if (backend_->available() && failure.kind != Failure::Kind::kOutage) {
    log_(what + failure.text);
  }
}

void Store::logPurchase(const Purchase& p, std::string_view what) const {
  std::string line = "purchase ";
  line += p.Reference;
  line += ' ';
  line += what;
  line += " (e-mail ";
  line += quotedForLog(p.Email);
  line += ", plan ";
  line += quotedForLog(p.Plan);
  line += ')';
  log_(line);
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
      return Insert::kExists;
    }
    insertUserLocked(User{email, std::move(passwordHash), nowSeconds()});
    return Insert::kCreated;
  }
  {
    ReaderLock lock(mu);
    if (users.contains(email) || byCanonical.contains(canonical)) {
      return Insert::kExists;
    }
  }
  User user{email, std::move(passwordHash), nowSeconds()};
  // The database's unique key decides between two registrations racing past the check above.
  auto saved = backend_->insertUser(user);
  if (!saved) {
    logFailure("could not save a registration: ", saved.error());
    return std::unexpected(saved.error().text);
  }
  if (*saved == Insert::kCreated) {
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
    return Account{it->second.Email, it->second.PasswordHash, it->second.Disabled};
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
  {
    // Disabled between the password check and here: no session. (A disabling that commits
    // after this check ends the session with the others.)
    ReaderLock lock(mu);
    if (auto it = users.find(email); it != users.end() && it->second.Disabled) {
      return std::unexpected("the account is disabled");
    }
  }
  if (backend_) {
    if (auto saved = backend_->insertSession(row); !saved) {
      logFailure("could not save a sign-in: ", saved.error());
      return std::unexpected(saved.error().text);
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
  if (!backend_) {
    return {};
  }
  auto saved = backend_->deleteSession(key);
  if (saved) {
    return {};
  }
  logFailure("could not save a sign-out: ", saved.error());
  // Not honoured here from now on, and journaled for the database.
  {
    WriterLock lock(mu);
    endedKeys.insert(key);
  }
  JournalEntry e;
  e.kind = JournalEntry::Kind::kSessionEnd;
  e.sessionKey = key;
  if (!journal(std::move(e))) {
    return std::unexpected(saved.error().text);
  }
  return {};
}

bool Store::answersFromMemory(std::string_view token) const {
  if (!backend_) {
    return true;
  }
  std::string key = sessionKey(token, true);
  ReaderLock lock(mu);
  if (auto it = sessions.find(key); it != sessions.end()) {
    return !expired(it->second, nowSeconds());
  }
  return endedKeys.contains(key);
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
    } else if (endedKeys.contains(key)) {
      return std::nullopt;  // ended here; the database does not know it yet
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

std::expected<Store::Begun, std::string> Store::beginPurchase(std::string email, std::string plan,
                                                              std::string token) {
  auto p = std::make_shared<Purchase>();
  p->Email = std::move(email);
  p->Plan = std::move(plan);
  p->Token = std::move(token);
  p->State = PurchaseState::kPending;
  p->StartedAt = p->CreatedAt = std::chrono::system_clock::now();
  if (!p->Token.empty()) {
    ReaderLock lock(mu);
    if (usedTokens.contains(p->Token)) {
      return Begun{nullptr};
    }
  }
  if (!backend_) {
    return Begun{std::move(p)};
  }
  for (int attempt = 0;; ++attempt) {
    p->Reference = newReference();
    auto saved = backend_->insertPending(*p, journal_->owner());
    if (!saved) {
      logFailure("could not record a purchase, so none was made: ", saved.error());
      return std::unexpected(saved.error().text);
    }
    if (saved->outcome == Backend::Begin::kTokenUsed) {
      WriterLock lock(mu);
      usedTokens.insert(p->Token);
      return Begun{nullptr};
    }
    if (saved->outcome == Backend::Begin::kCreated) {
      p->Seq = saved->seq;
      break;
    }
    if (attempt == 3) {
      return std::unexpected("no free purchase reference");
    }
  }
  logPurchase(*p, "started");
  return Begun{put(std::move(p))};
}

PurchasePtr Store::finishPurchase(const PurchasePtr& begun, Outcome outcome) {
  auto p = std::make_shared<Purchase>(*begun);
  p->CreatedAt = std::chrono::system_clock::now();
  if (outcome.bought) {
    p->State = PurchaseState::kBought;
    p->ConfigRaw = std::move(outcome.config);
  } else {
    p->State = PurchaseState::kFailed;
    p->FailureKind = std::move(outcome.failureKind);
    p->FailureText = std::move(outcome.failureText);
  }
  if (!backend_) {
    if (!outcome.bought) {
      return p;
    }
    WriterLock lock(mu);
    // A token spent meanwhile: the customer paid for this one all the same.
    if (!p->Token.empty() && !usedTokens.insert(p->Token).second) {
      p->Token.clear();
    }
    if (users.contains(p->Email)) {  // unless the account was deleted meanwhile
      purchases[p->Email].push_back(p);
    }
    return p;
  }
  const std::string what = outcome.bought
                               ? std::string("bought")
                               : "failed (" + p->FailureKind + ": " + p->FailureText + ")";
  std::expected<std::optional<std::int64_t>, Failure> saved =
      std::unexpected(Failure::other("the step failed on purpose (test build)"));
  if (!common::fault("outcome-commit")) {
    saved = backend_->recordOutcome(*p, journal_->owner());
  }
  if (saved) {
    logPurchase(*p, what);
    return put(std::move(p));
  }
  p->Where = Held::kJournal;
  JournalEntry e;
  e.purchase = p;
  e.owner = journal_->owner();
  if (journal(std::move(e))) {
    logPurchase(*p,
                what + ", journaled: the database did not take it (" + saved.error().text + ")");
    return put(std::move(p));
  }
  // Neither took it: this process keeps it, shows it with a warning, and keeps trying.
  p->Where = Held::kMemory;
  logPurchase(*p, what + ", recorded nowhere yet: neither the database nor the journal took it");
  {
    MutexLock lock(keeperMu_);
    unrecorded_.push_back(p);
  }
  poke();
  return put(std::move(p));
}

bool Store::journal(JournalEntry e) {
  auto written = common::fault("journal-append")
                     ? std::expected<void, std::string>(std::unexpected("failed on purpose"))
                     : journal_->append(std::move(e));
  if (!written) {
    log_("could not write the journal: " + written.error());
    return false;
  }
  poke();
  return true;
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
  if (!backend_) {
    return it->second;
  }
  std::vector<PurchasePtr> out;
  out.reserve(it->second.size());
  for (const auto& p : it->second) {
    if (p->State != PurchaseState::kFailed) {
      out.push_back(p);
    }
  }
  return out;
}

bool Store::purchaseTokenUsed(std::string_view token) const {
  if (backend_) {
    backend_->catchUp();  // spent on another instance an instant ago
  }
  ReaderLock lock(mu);
  return usedTokens.contains(token);
}

void Store::poke() {
  {
    MutexLock lock(keeperMu_);
    poked_ = true;
  }
  keeperCv_.notify_all();
}

bool Store::replay() {
  if (!backend_->available() || common::fault("replay")) {
    return false;
  }
  auto entries = journal_->entries();
  std::size_t done = 0;
  for (const auto& e : entries) {
    if (e.kind == JournalEntry::Kind::kSessionEnd) {
      if (!backend_->deleteSession(e.sessionKey)) {
        break;
      }
      WriterLock lock(mu);
      endedKeys.erase(e.sessionKey);
      sessions.erase(e.sessionKey);
    } else {
      auto saved = backend_->recordOutcome(*e.purchase, e.owner);
      if (!saved) {
        break;
      }
      auto p = std::make_shared<Purchase>(*e.purchase);
      p->Where = Held::kDatabase;
      if (*saved) {
        p->Seq = **saved;
        logPurchase(*p,
                    std::string("replayed from the journal: ") + std::string(stateName(p->State)));
      }
      put(std::move(p));
    }
    ++done;
    (void)common::fault("mid-replay");
  }
  if (done > 0) {
    if (auto emptied = journal_->replayed(done); !emptied) {
      log_("could not empty the journal: " + emptied.error());
    }
  }
  if (done < entries.size()) {
    return false;
  }
  // Outcomes only memory holds: into the database, or at least the journal.
  std::vector<PurchasePtr> waiting;
  {
    MutexLock lock(keeperMu_);
    waiting.swap(unrecorded_);
  }
  std::vector<PurchasePtr> left;
  for (const auto& held : waiting) {
    auto p = std::make_shared<Purchase>(*held);
    if (auto saved = backend_->recordOutcome(*p, journal_->owner()); saved) {
      p->Where = Held::kDatabase;
      logPurchase(*p, std::string("recorded late: ") + std::string(stateName(p->State)));
      put(std::move(p));
      continue;
    }
    p->Where = Held::kJournal;
    JournalEntry e;
    e.purchase = p;
    e.owner = journal_->owner();
    if (journal_->append(std::move(e))) {
      logPurchase(*p, std::string("journaled late: ") + std::string(stateName(p->State)));
      put(std::move(p));
      continue;
    }
    left.push_back(held);
  }
  MutexLock lock(keeperMu_);
  unrecorded_.insert(unrecorded_.end(), left.begin(), left.end());
  return left.empty();
}

bool Store::settle(std::int64_t beforeUs, const std::string& owner) {
  auto changed = backend_->markUnknown(beforeUs, owner);
  if (!changed) {
    return false;
  }
  if (options_.markedUnknown && !changed->empty()) {
    options_.markedUnknown(changed->size());
  }
  for (auto& p : *changed) {
    logPurchase(*p, "outcome unknown: no outcome was recorded; the customer is asked to quote it");
    put(std::move(p));
  }
  return true;
}

void Store::keeperLoop() {
  auto backoff = std::chrono::milliseconds(kReplayPoll);
  const auto settlePause = settleEvery(options_.unknownAfter);
  auto nextSettle = std::chrono::steady_clock::now() + settlePause;
  bool wasAvailable = false;
  while (true) {
    bool busy = journal_->holdsEntries();
    {
      MutexLock lock(keeperMu_);
      busy = busy || !unrecorded_.empty() || !ownersToSettle_.empty();
      if (!stopping_ && !poked_) {
        keeperCv_.wait_for(keeperMu_, std::min(busy ? backoff : kIdlePoll, settlePause));
      }
      if (stopping_) {
        return;
      }
      poked_ = false;
    }
    const bool available = backend_->available();
    if (available && (busy || journal_->holdsEntries())) {
      if (replay()) {
        backoff = kReplayPoll;
        std::vector<std::string> owners;
        {
          MutexLock lock(keeperMu_);
          owners.swap(ownersToSettle_);
        }
        const std::int64_t startUs = toMicros(started_);
        for (const auto& owner : owners) {
          if (!settle(startUs, owner)) {
            MutexLock lock(keeperMu_);
            ownersToSettle_.push_back(owner);
          }
        }
      } else {
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kReplayBackoffMax);
      }
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= nextSettle) {
      nextSettle = now + settlePause;
      // Only once the database has been back a while, so that an instance holding the
      // outcome in its journal has had its chance to replay it.
      if (available && wasAvailable) {
        (void)settle(toMicros(std::chrono::system_clock::now() - options_.unknownAfter), "");
      }
      wasAvailable = available;
    }
  }
}

void Store::userAdded(User user) {
  if (user.CreatedAt == 0) {
    user.CreatedAt = nowSeconds();  // a notice carries no time: it arrives within moments
  }
  WriterLock lock(mu);
  insertUserLocked(std::move(user));
}

void Store::sessionStarted(SessionRow row) {
  WriterLock lock(mu);
  auto it = users.find(row.email);
  if (it == users.end() || endedKeys.contains(row.key)) {
    return;
  }
  sessions.try_emplace(std::move(row.key), Session{&it->second, row.createdAt});
}

void Store::sessionEnded(const std::string& key) {
  WriterLock lock(mu);
  sessions.erase(key);
}

void Store::purchaseAdded(std::shared_ptr<Purchase> purchase) { put(std::move(purchase)); }

void Store::resynchronised(Snapshot snapshot) {
  replaceAll(std::move(snapshot));
  poke();  // the database is back: replay what waits
}

}  // namespace store
