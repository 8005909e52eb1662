// PostgreSQL: migrations, changes with their notices, the feed, and riding out outages.
#include "store/postgres_backend.h"

#include <poll.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "store/database_url.h"
#include "store/schema.h"

namespace store {

namespace {

using namespace std::chrono_literals;

constexpr std::string_view kTokenKeyName = "purchase_token_key";
// The one channel every change is announced on; its payloads are written by the
// statements below and read by apply().
#define SF_CHANNEL "storefront_changes"
// Held while migrating, so that instances starting together take turns ("storefro").
constexpr std::int64_t kMigrationLock = 0x73746f726566726f;
constexpr auto kFirstBackoff = 100ms;
constexpr auto kMaxBackoff = 5s;
constexpr auto kPoolWait = 10s;
constexpr std::string_view kUnreachable = "the database is unreachable";
// How long a reader waits for the feed to catch up before it reads what it has.
constexpr auto kCatchUpWait = 2s;

// Every change and its notice in one statement, so both commit together.
struct Statement {
  const char* name;
  const char* sql;
  std::vector<pq::Type> types;
};

const Statement kStatements[] = {
    {"insert_user",
     "WITH ins AS (INSERT INTO users (email, password_hash, created_at) VALUES ($1, $2, $3)"
     " ON CONFLICT (email) DO NOTHING RETURNING email, password_hash)"
     " SELECT pg_notify('" SF_CHANNEL "', 'u ' || encode(email, 'hex') || ' ' || password_hash)"
     " FROM ins",
     {pq::Type::Bytes, pq::Type::Text, pq::Type::Int64}},
    {"insert_session",
     "WITH ins AS (INSERT INTO sessions (token_digest, email, created_at) VALUES ($1, $2, $3)"
     " RETURNING token_digest, email, created_at)"
     " SELECT pg_notify('" SF_CHANNEL "', 's ' || token_digest || ' ' || created_at || ' ' ||"
     " encode(email, 'hex')) FROM ins",
     {pq::Type::Text, pq::Type::Bytes, pq::Type::Int64}},
    {"delete_session",
     "WITH del AS (DELETE FROM sessions WHERE token_digest = $1 RETURNING token_digest)"
     " SELECT pg_notify('" SF_CHANNEL "', 'e ' || token_digest) FROM del",
     {pq::Type::Text}},
    {"insert_purchase",
     "WITH ins AS (INSERT INTO purchases (email, plan, config_raw, created_at_us, purchase_token)"
     " VALUES ($1, $2, $3, $4, $5) ON CONFLICT (purchase_token) DO NOTHING RETURNING *)"
     // The whole purchase when it fits in a notice (8000 bytes, hex doubling each
     // byte), so other instances need not fetch it; else only its number.
     " SELECT seq, pg_notify('" SF_CHANNEL "', CASE WHEN octet_length(email) + octet_length(plan)"
     " + octet_length(config_raw) + coalesce(octet_length(purchase_token), 0) < 3800"
     " THEN 'p ' || seq || ' ' || created_at_us || ' ' || encode(email, 'hex') || ' ' ||"
     " encode(plan, 'hex') || ' ' || coalesce(encode(convert_to(purchase_token, 'UTF8'), 'hex'),"
     " '-') || ' ' || encode(config_raw, 'hex') ELSE 'p ' || seq END) FROM ins",
     {pq::Type::Bytes, pq::Type::Bytes, pq::Type::Bytes, pq::Type::Int64, pq::Type::Text}},
    {"find_session",
     "SELECT token_digest, email, created_at FROM sessions WHERE token_digest = $1",
     {pq::Type::Text}},
    {"find_user", "SELECT email, password_hash FROM users WHERE email = $1", {pq::Type::Bytes}},
    {"purchase_by_seq",
     "SELECT seq, email, plan, config_raw, created_at_us, purchase_token FROM purchases"
     " WHERE seq = $1",
     {pq::Type::Int64}},
};

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
}

std::shared_ptr<Purchase> purchaseFrom(const pq::Result& r, int row) {
  auto p = std::make_shared<Purchase>();
  p->Seq = r.integer(row, 0);
  p->Email = r.bytes(row, 1);
  p->Plan = r.bytes(row, 2);
  p->ConfigRaw = r.bytes(row, 3);
  p->CreatedAt = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::microseconds(r.integer(row, 4))));
  p->Token = r.bytes(row, 5);
  return p;
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out(hex.size() / 2, '\0');
  std::size_t len = 0;
  if (sodium_hex2bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), hex.data(),
                     hex.size(), nullptr, &len, nullptr) != 0 ||
      len != out.size()) {
    return std::nullopt;
  }
  return out;
}

std::optional<std::int64_t> number(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) {
    return std::nullopt;
  }
  return v;
}

const Statement& statement(std::string_view name) {
  for (const auto& s : kStatements) {
    if (name == s.name) {
      return s;
    }
  }
  std::abort();  // a name of ours that is not in the table
}

std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    auto space = s.find(' ');
    out.push_back(s.substr(0, space));
    if (space == std::string_view::npos) {
      return out;
    }
    s.remove_prefix(space + 1);
  }
}

// Brings the schema up to kSchemaVersion, one transaction per version; the version
// lives in a table of its own (PostgreSQL has no user_version).
std::expected<void, std::string> migrate(pq::Conn& c) {
  const std::set<std::string> ours = {"schema_version", "meta", "users", "sessions", "purchases"};
  auto tables = c.query(
      "SELECT tablename::text FROM pg_tables WHERE schemaname = current_schema()"
      " AND tablename::text = ANY (ARRAY['schema_version', 'meta', 'users', 'sessions',"
      " 'purchases'])");
  if (!tables) {
    return std::unexpected(tables.error());
  }
  std::set<std::string> present;
  for (int i = 0; i < tables->rows(); ++i) {
    present.insert(tables->bytes(i, 0));
  }
  int version = 0;
  if (present.contains("schema_version")) {
    auto v = c.query("SELECT version FROM schema_version");
    if (!v) {
      return std::unexpected(v.error());
    }
    if (v->rows() != 1) {
      return std::unexpected("schema_version holds " + std::to_string(v->rows()) +
                             " rows instead of one");
    }
    version = static_cast<int>(v->integer(0, 0));
  } else if (!present.empty()) {
    return std::unexpected("the database holds a table \"" + *present.begin() +
                           "\" that this storefront did not make");
  }
  if (version > kSchemaVersion) {
    return std::unexpected("schema version " + std::to_string(version) +
                           " is newer than this storefront knows (" +
                           std::to_string(kSchemaVersion) + ")");
  }
  for (int v = version + 1; v <= kSchemaVersion; ++v) {
    auto step = [&]() -> std::expected<void, std::string> {
      if (auto r = c.exec("BEGIN"); !r) {
        return r;
      }
      if (v == 1) {
        for (const char* sql : {"CREATE TABLE schema_version (version INTEGER NOT NULL)",
                                "INSERT INTO schema_version (version) VALUES (0)"}) {
          if (auto r = c.exec(sql); !r) {
            return r;
          }
        }
      }
      for (const auto& sql : migration(v, Dialect::Postgres)) {
        if (auto r = c.exec(sql); !r) {
          return std::unexpected("migration " + std::to_string(v) + ": " + r.error());
        }
      }
      if (auto r = c.query("UPDATE schema_version SET version = $1", pq::Params().int64(v)); !r) {
        return std::unexpected(r.error());
      }
      return c.exec("COMMIT");
    }();
    if (!step) {
      (void)c.exec("ROLLBACK");
      return step;
    }
  }
  // The secret for purchase-token MACs: the first instance to get here picks it.
  unsigned char key[32];
  randombytes_buf(key, sizeof key);
  auto stored =
      c.query("INSERT INTO meta (name, value) VALUES ($1, $2) ON CONFLICT (name) DO NOTHING",
              pq::Params()
                  .text(kTokenKeyName)
                  .bytes(std::string_view(reinterpret_cast<char*>(key), sizeof key)));
  if (!stored) {
    return std::unexpected(stored.error());
  }
  return {};
}

// Every table as one consistent copy.
std::expected<Snapshot, std::string> readSnapshot(pq::Conn& c, std::int64_t sessionsSince) {
  Snapshot snap;
  if (auto r = c.exec("BEGIN ISOLATION LEVEL REPEATABLE READ READ ONLY"); !r) {
    return std::unexpected(r.error());
  }
  auto key = c.query("SELECT value FROM meta WHERE name = $1", pq::Params().text(kTokenKeyName));
  if (!key) {
    return std::unexpected(key.error());
  }
  if (key->rows() != 1) {
    return std::unexpected("the purchase-token key is missing from the meta table");
  }
  snap.tokenKey = key->bytes(0, 0);
  auto users = c.query("SELECT email, password_hash FROM users");
  if (!users) {
    return std::unexpected(users.error());
  }
  snap.users.reserve(static_cast<std::size_t>(users->rows()));
  for (int i = 0; i < users->rows(); ++i) {
    snap.users.push_back(User{users->bytes(i, 0), users->bytes(i, 1)});
  }
  auto sessions =
      c.query("SELECT token_digest, email, created_at FROM sessions WHERE created_at >= $1",
              pq::Params().int64(sessionsSince));
  if (!sessions) {
    return std::unexpected(sessions.error());
  }
  snap.sessions.reserve(static_cast<std::size_t>(sessions->rows()));
  for (int i = 0; i < sessions->rows(); ++i) {
    snap.sessions.push_back(
        SessionRow{sessions->bytes(i, 0), sessions->bytes(i, 1), sessions->integer(i, 2)});
  }
  auto purchases = c.query(
      "SELECT seq, email, plan, config_raw, created_at_us, purchase_token FROM purchases"
      " ORDER BY seq");
  if (!purchases) {
    return std::unexpected(purchases.error());
  }
  snap.purchases.reserve(static_cast<std::size_t>(purchases->rows()));
  for (int i = 0; i < purchases->rows(); ++i) {
    snap.purchases.push_back(purchaseFrom(*purchases, i));
  }
  if (auto r = c.exec("COMMIT"); !r) {
    return std::unexpected(r.error());
  }
  return snap;
}

std::expected<void, std::string> prepareAll(pq::Conn& c) {
  for (const auto& s : kStatements) {
    if (auto r = c.prepare(s.name, s.sql, s.types); !r) {
      return r;
    }
  }
  return {};
}

}  // namespace

PostgresBackend::PostgresBackend(std::string url, std::function<void(std::string_view)> log)
    : url_(std::move(url)),
      log_(std::move(log)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      lookupRefilled_(std::chrono::steady_clock::now()) {}

PostgresBackend::~PostgresBackend() {
  stop_ = true;
  wake();
  if (feedThread_.joinable()) {
    feedThread_.join();
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
  }
}

std::expected<std::unique_ptr<PostgresBackend>, std::string> PostgresBackend::open(
    const std::string& url, std::function<void(std::string_view)> log) {
  const std::string where = pq::scrubbed(redactedUrl(url), pq::secretsOf(url));
  auto fail = [&](const std::string& why) { return std::unexpected(where + ": " + why); };
  std::unique_ptr<PostgresBackend> b(new PostgresBackend(url, std::move(log)));
  auto first = pq::Conn::connect(url, "storefront");
  if (!first) {
    return fail(first.error());
  }
  if (auto locked = first->query("SELECT pg_advisory_lock($1)", pq::Params().int64(kMigrationLock));
      !locked) {
    return fail(locked.error());
  }
  // On failure the connection closes, which lets go of the lock too.
  if (auto migrated = migrate(*first); !migrated) {
    return fail(migrated.error());
  }
  if (auto unlocked =
          first->query("SELECT pg_advisory_unlock($1)", pq::Params().int64(kMigrationLock));
      !unlocked) {
    return fail(unlocked.error());
  }
  if (auto prepared = prepareAll(*first); !prepared) {
    return fail(prepared.error());
  }
  b->idle_.push_back(Pooled{std::move(*first), 0});
  b->open_ = 1;
  return b;
}

std::int64_t PostgresBackend::sessionsSince() const { return nowSeconds() - sessionWindow_; }

std::expected<Snapshot, std::string> PostgresBackend::load(std::int64_t sessionsSince) {
  sessionWindow_ = nowSeconds() - sessionsSince;
  // Sessions that have expired are never honoured again: drop them for good.
  {
    auto c = acquire();
    if (!c) {
      return std::unexpected(c.error());
    }
    auto dropped = c->conn.query("DELETE FROM sessions WHERE created_at < $1",
                                 pq::Params().int64(sessionsSince));
    release(std::move(*c));
    if (!dropped) {
      return std::unexpected(dropped.error());
    }
  }
  return listenAndSnapshot(sessionsSince);
}

std::expected<Snapshot, std::string> PostgresBackend::listenAndSnapshot(std::int64_t since) {
  feed_.reset();
  auto c = pq::Conn::connect(url_, "storefront feed");
  if (!c) {
    return std::unexpected(c.error());
  }
  // Listening first: every change committed after the copy below is announced.
  if (auto r = c->exec("LISTEN " SF_CHANNEL); !r) {
    return std::unexpected(r.error());
  }
  const auto& bySeq = statement("purchase_by_seq");
  if (auto r = c->prepare(bySeq.name, bySeq.sql, bySeq.types); !r) {
    return std::unexpected(r.error());
  }
  auto snap = readSnapshot(*c, since);
  if (!snap) {
    return std::unexpected(snap.error());
  }
  feed_ = std::move(*c);
  return snap;
}

// ---------------------------------------------------------------- the pool

std::expected<PostgresBackend::Pooled, std::string> PostgresBackend::connectPooled() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(poolMu_);
    generation = generation_;
  }
  auto c = pq::Conn::connect(url_, "storefront");
  if (!c) {
    return std::unexpected(c.error());
  }
  if (auto prepared = prepareAll(*c); !prepared) {
    return std::unexpected(prepared.error());
  }
  return Pooled{std::move(*c), generation};
}

std::expected<PostgresBackend::Pooled, std::string> PostgresBackend::acquire() {
  if (!up_) {
    return std::unexpected(std::string(kUnreachable));
  }
  std::unique_lock lock(poolMu_);
  if (!poolCv_.wait_for(lock, kPoolWait,
                        [&] { return !idle_.empty() || open_ < kPoolSize || !up_; })) {
    return std::unexpected("the database is busy: every connection is in use");
  }
  if (!up_) {
    return std::unexpected(std::string(kUnreachable));
  }
  if (!idle_.empty()) {
    Pooled c = std::move(idle_.back());
    idle_.pop_back();
    return c;
  }
  ++open_;
  lock.unlock();
  auto c = connectPooled();
  if (!c) {
    {
      std::lock_guard relock(poolMu_);
      --open_;
    }
    poolCv_.notify_one();
    lost(c.error());
    return std::unexpected(c.error());
  }
  return c;
}

void PostgresBackend::release(Pooled c) {
  {
    std::lock_guard lock(poolMu_);
    if (!c.conn.broken() && c.generation == generation_) {
      idle_.push_back(std::move(c));
      poolCv_.notify_one();
      return;
    }
    --open_;
  }
  poolCv_.notify_one();
  // `c` is closed here, outside the lock.
}

std::expected<pq::Result, std::string> PostgresBackend::run(const std::string& statement,
                                                            const pq::Params& params) {
  auto c = acquire();
  if (!c) {
    return std::unexpected(c.error());
  }
  auto r = c->conn.run(statement, params);
  if (!r && c->conn.broken()) {
    bool stale = false;
    {
      std::lock_guard lock(poolMu_);
      stale = c->generation != generation_;
    }
    // A connection from before a loss that was already noticed (and perhaps mended)
    // says nothing new about the database.
    if (!stale) {
      lost(r.error());
    }
  }
  release(std::move(*c));
  return r;
}

void PostgresBackend::lost(const std::string& why) {
  markLost(why);
  reconnect_ = true;
  wake();
}

void PostgresBackend::markLost(const std::string& why) {
  std::vector<Pooled> dropped;  // closed after the lock is let go
  bool wasUp = false;
  {
    std::lock_guard lock(poolMu_);
    ++generation_;
    dropped.swap(idle_);
    open_ -= static_cast<int>(dropped.size());
    wasUp = up_.exchange(false);
    if (wasUp) {
      lostAt_ = std::chrono::steady_clock::now();
    }
  }
  poolCv_.notify_all();
  {
    std::lock_guard lock(syncMu_);  // so that no reader misses the wake-up below
  }
  syncCv_.notify_all();
  if (wasUp) {
    log_("database connection lost: " + why + "; changes are refused until it is back");
  }
}

void PostgresBackend::wake() {
  if (wakeFd_ >= 0) {
    std::uint64_t one = 1;
    (void)::write(wakeFd_, &one, sizeof one);
  }
}

// ---------------------------------------------------------------- changes

bool PostgresBackend::refusedForOutage(std::string_view error) const {
  return error == kUnreachable;
}

std::expected<Insert, std::string> PostgresBackend::insertUser(const User& user) {
  auto r = run("insert_user",
               pq::Params().bytes(user.Email).text(user.PasswordHash).int64(nowSeconds()));
  if (!r) {
    return std::unexpected(r.error());
  }
  return r->rows() == 1 ? Insert::Created : Insert::Exists;
}

std::expected<void, std::string> PostgresBackend::insertSession(const SessionRow& row) {
  auto r = run("insert_session", pq::Params().text(row.key).bytes(row.email).int64(row.createdAt));
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, std::string> PostgresBackend::deleteSession(std::string_view key) {
  auto r = run("delete_session", pq::Params().text(key));
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<Backend::PurchaseInsert, std::string> PostgresBackend::insertPurchase(
    const Purchase& p) {
  pq::Params params;
  params.bytes(p.Email).bytes(p.Plan).bytes(p.ConfigRaw).int64(micros(p.CreatedAt));
  if (p.Token.empty()) {
    params.null(pq::Type::Text);
  } else {
    params.text(p.Token);
  }
  auto r = run("insert_purchase", params);
  if (!r) {
    return std::unexpected(r.error());
  }
  if (r->rows() == 0) {
    return PurchaseInsert{Insert::Exists, 0};  // the token was used already
  }
  return PurchaseInsert{Insert::Created, r->integer(0, 0)};
}

// ---------------------------------------------------------------- lookups

bool PostgresBackend::takeLookup() {
  std::lock_guard lock(lookupMu_);
  auto now = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed = now - lookupRefilled_;
  lookupRefilled_ = now;
  lookupBudget_ = std::min(kLookupsPerSecond, lookupBudget_ + elapsed.count() * kLookupsPerSecond);
  if (lookupBudget_ < 1) {
    return false;
  }
  lookupBudget_ -= 1;
  return true;
}

std::optional<SessionRow> PostgresBackend::findSession(std::string_view key) {
  if (!up_) {
    return std::nullopt;
  }
  std::string k(key);
  {
    std::lock_guard lock(lookupMu_);
    if (misses_.contains(k)) {
      return std::nullopt;
    }
  }
  if (!takeLookup()) {
    return std::nullopt;
  }
  auto r = run("find_session", pq::Params().text(key));
  if (!r) {
    return std::nullopt;
  }
  if (r->rows() == 0) {
    std::lock_guard lock(lookupMu_);
    if (misses_.insert(k).second) {
      missOrder_.push_back(std::move(k));
      if (missOrder_.size() > kRememberedMisses) {
        misses_.erase(missOrder_.front());
        missOrder_.pop_front();
      }
    }
    return std::nullopt;
  }
  return SessionRow{r->bytes(0, 0), r->bytes(0, 1), r->integer(0, 2)};
}

std::optional<User> PostgresBackend::findUser(std::string_view email) {
  if (!up_ || !takeLookup()) {
    return std::nullopt;
  }
  auto r = run("find_user", pq::Params().bytes(email));
  if (!r || r->rows() == 0) {
    return std::nullopt;
  }
  return User{r->bytes(0, 0), r->bytes(0, 1)};
}

// ---------------------------------------------------------------- the feed

void PostgresBackend::startFeed(ChangeSink& sink) {
  sink_ = &sink;
  feedThread_ = std::thread([this] { feedLoop(); });
}

bool PostgresBackend::waitFor(std::chrono::milliseconds d, int socket) {
  pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {socket, POLLIN, 0}};
  int n = ::poll(fds, socket >= 0 ? 2 : 1, static_cast<int>(d.count()));
  if (n > 0 && (fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    (void)::read(wakeFd_, &count, sizeof count);
  }
  return n > 0 && socket >= 0 && fds[1].revents != 0;
}

void PostgresBackend::feedLoop() {
  auto backoff = std::chrono::milliseconds(kFirstBackoff);
  while (!stop_) {
    if (reconnect_.exchange(false)) {
      feed_.reset();
    }
    if (!feed_) {
      // Reconnected: the copy replaces every table before the cache is trusted
      // again, so a session ended meanwhile is not honoured.
      auto snap = listenAndSnapshot(sessionsSince());
      if (!snap) {
        markLost(snap.error());
        waitFor(backoff, -1);
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
        continue;
      }
      backoff = kFirstBackoff;
      sink_->resynchronised(std::move(*snap));
      double seconds = 0;
      bool wasDown = false;
      {
        std::lock_guard lock(poolMu_);
        wasDown = !up_.exchange(true);
        seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - lostAt_).count();
      }
      if (wasDown) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "database connection back after %.1f s; tables reloaded from it", seconds);
        log_(text);
      }
      continue;
    }
    // Notices libpq already read (during a query) come first.
    bool broken = false;
    while (auto n = feed_->nextNotification()) {
      if (!apply(*n)) {
        broken = true;
        break;
      }
    }
    if (!broken) {
      broken = !syncRoundTrip();
    }
    std::string why = "the change feed's connection broke";
    if (!broken && waitFor(1s, feed_->socket())) {
      auto in = feed_->consumeInput();
      if (!in) {
        why = in.error();
      }
      broken = !in.has_value() || feed_->broken();
    }
    if (broken) {
      feed_.reset();
      lost(why);
    }
  }
}

bool PostgresBackend::apply(const pq::Notification& n) {
  auto f = fields(n.payload);
  if (f[0] == "u" && f.size() == 3) {
    if (auto email = fromHex(f[1])) {
      sink_->userAdded(User{std::move(*email), std::string(f[2])});
    }
  } else if (f[0] == "s" && f.size() == 4) {
    auto email = fromHex(f[3]);
    auto createdAt = number(f[2]);
    if (email && createdAt) {
      {
        std::lock_guard lock(lookupMu_);
        misses_.erase(std::string(f[1]));
      }
      sink_->sessionStarted(SessionRow{std::string(f[1]), std::move(*email), *createdAt});
    }
  } else if (f[0] == "e" && f.size() == 2) {
    sink_->sessionEnded(std::string(f[1]));
  } else if (f[0] == "p" && f.size() == 7) {
    auto seq = number(f[1]);
    auto createdAt = number(f[2]);
    auto email = fromHex(f[3]);
    auto plan = fromHex(f[4]);
    auto token = f[5] == "-" ? std::optional<std::string>("") : fromHex(f[5]);
    auto config = fromHex(f[6]);
    if (seq && createdAt && email && plan && token && config) {
      auto p = std::make_shared<Purchase>();
      p->Seq = *seq;
      p->Email = std::move(*email);
      p->Plan = std::move(*plan);
      p->ConfigRaw = std::move(*config);
      p->CreatedAt = std::chrono::system_clock::time_point(
          std::chrono::duration_cast<std::chrono::system_clock::duration>(
              std::chrono::microseconds(*createdAt)));
      p->Token = std::move(*token);
      sink_->purchaseAdded(std::move(p));
    }
  } else if (f[0] == "p" && f.size() == 2) {
    auto seq = number(f[1]);
    if (!seq) {
      return true;
    }
    // A configuration larger than a notice can carry: fetched by its number.
    auto r = feed_->run("purchase_by_seq", pq::Params().int64(*seq));
    if (!r) {
      return !feed_->broken();
    }
    if (r->rows() == 1) {
      sink_->purchaseAdded(purchaseFrom(*r, 0));
    }
  }
  return true;
}

void PostgresBackend::catchUp() {
  std::unique_lock lock(syncMu_);
  if (!up_ || !feedThread_.joinable()) {
    return;  // nothing to wait for: the tables are all there is
  }
  // A round trip that starts after this call; one serves every reader waiting for it.
  const std::uint64_t target = syncStarted_ + 1;
  syncWanted_ = true;
  wake();
  syncCv_.wait_for(lock, kCatchUpWait, [&] { return syncDone_ >= target || !up_; });
}

bool PostgresBackend::syncRoundTrip() {
  std::uint64_t id = 0;
  {
    std::lock_guard lock(syncMu_);
    if (!syncWanted_) {
      return true;
    }
    syncWanted_ = false;
    id = ++syncStarted_;
  }
  // PostgreSQL sends a session every notice pending for it before it says it is
  // ready for the next query, so once this answer is in, every change committed
  // before the query went out has been received; it is applied just below.
  auto done = feed_->exec("SELECT 1");
  bool ok = done.has_value();
  while (ok) {
    auto n = feed_->nextNotification();
    if (!n) {
      break;
    }
    ok = apply(*n);
  }
  {
    std::lock_guard lock(syncMu_);
    syncDone_ = id;
  }
  syncCv_.notify_all();
  return ok && !feed_->broken();
}

}  // namespace store
