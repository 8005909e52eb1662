// PostgreSQL: opening (migrations under a lock), loading, and the changes and lookups
// that run on the pool.
#include "store/postgres_backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "store/database_url.h"
#include "store/emails.h"
#include "store/postgres_sql.h"

namespace store {

namespace {

// Held while migrating, so that instances starting together take turns ("storefro").
constexpr std::int64_t kMigrationLock = 0x73746f726566726f;

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::int64_t micros(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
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
  if (auto migrated = postgres::migrate(*first); !migrated) {
    return fail(migrated.error());
  }
  if (auto unlocked =
          first->query("SELECT pg_advisory_unlock($1)", pq::Params().int64(kMigrationLock));
      !unlocked) {
    return fail(unlocked.error());
  }
  if (auto prepared = postgres::prepareAll(*first); !prepared) {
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
    // Reset tokens older than an hour neither work nor count against a limit.
    if (dropped) {
      dropped = c->conn.run("purge_resets", pq::Params().int64(nowSeconds() - 3600));
    }
    release(std::move(*c));
    if (!dropped) {
      return std::unexpected(dropped.error());
    }
  }
  return listenAndSnapshot(sessionsSince);
}

std::expected<Insert, std::string> PostgresBackend::insertUser(const User& user) {
  auto r = run("insert_user", pq::Params()
                                  .bytes(user.Email)
                                  .text(user.PasswordHash)
                                  .int64(nowSeconds())
                                  .bytes(canonicalEmail(user.Email)));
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
  auto r = run("find_user", pq::Params().bytes(email).bytes(canonicalEmail(email)));
  if (!r || r->rows() == 0) {
    return std::nullopt;
  }
  return User{r->bytes(0, 0), r->bytes(0, 1)};
}

namespace {

std::expected<void, std::string> done(const std::expected<pq::Result, std::string>& r) {
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

std::expected<void, std::string> PostgresBackend::changePassword(std::string_view email,
                                                                 std::string_view hash,
                                                                 std::string_view keepKey) {
  return done(run("change_password", pq::Params().bytes(email).text(hash).text(keepKey)));
}

std::expected<void, std::string> PostgresBackend::deleteSessionsOf(std::string_view email,
                                                                   std::string_view keepKey) {
  return done(run("delete_sessions_of", pq::Params().bytes(email).text(keepKey)));
}

std::expected<void, std::string> PostgresBackend::deleteUser(std::string_view email) {
  return done(run("delete_user", pq::Params().bytes(email)));
}

std::expected<Insert, std::string> PostgresBackend::insertReset(const ResetRow& row, int perHour,
                                                                std::int64_t hourAgo) {
  auto r = run("insert_reset", pq::Params()
                                   .text(row.selector)
                                   .text(row.verifier)
                                   .bytes(row.email)
                                   .int64(row.createdAt)
                                   .int64(hourAgo)
                                   .int64(perHour));
  if (!r) {
    return std::unexpected(r.error());
  }
  return r->rows() == 1 ? Insert::Created : Insert::Exists;
}

std::expected<std::optional<ResetRow>, std::string> PostgresBackend::findReset(
    std::string_view selector, std::int64_t since) {
  auto r = run("find_reset", pq::Params().text(selector).int64(since));
  if (!r) {
    return std::unexpected(r.error());
  }
  if (r->rows() == 0) {
    return std::nullopt;
  }
  return ResetRow{r->bytes(0, 0), r->bytes(0, 1), r->bytes(0, 2), r->integer(0, 3)};
}

std::expected<bool, std::string> PostgresBackend::resetPassword(std::string_view selector,
                                                                std::string_view email,
                                                                std::string_view hash) {
  auto r = run("reset_password", pq::Params().text(selector).bytes(email).text(hash));
  if (!r) {
    return std::unexpected(r.error());
  }
  for (int i = 0; i < r->rows(); ++i) {
    if (r->bytes(i, 0) == "h") {
      return true;
    }
  }
  return false;
}

}  // namespace store
