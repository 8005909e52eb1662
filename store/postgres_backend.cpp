// PostgreSQL: opening (migrations under a lock), loading, and the changes and lookups
// that run on the pool.
#include "store/postgres_backend.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>

#include "store/database_url.h"
#include "store/emails.h"
#include "store/postgres_sql.h"
#include "store/schema.h"

namespace store {

namespace {

// Held while migrating, so that instances starting together take turns ("storefro").
constexpr std::int64_t kMigrationLock = 0x73746f726566726f;

}  // namespace

// Nothing is connected here: open() does that and fills the pool. The lookup budget starts full,
// so its refill clock starts now.
PostgresBackend::PostgresBackend(std::string url, std::function<void(std::string_view)> log)
    : CommitQueue(kCommitLeaders),
      url_(std::move(url)),
      log_(std::move(log)),
      wakeFd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
      lookupRefilled_(std::chrono::steady_clock::now()) {}

PostgresBackend::~PostgresBackend() {
  // The order matters: stop_ is set before the wake-up, so that a feed thread roused from its poll
  // sees it at the next loop test. The descriptor is closed after the join because that thread
  // polls and reads it until it ends.
  stop_ = true;
  wake();
  if (feedThread_.joinable()) {
    feedThread_.join();
  }
  if (wakeFd_ >= 0) {
    ::close(wakeFd_);
  }
}

std::expected<std::unique_ptr<PostgresBackend>, Failure> PostgresBackend::open(
    const std::string& url, std::function<void(std::string_view)> log) {
  // Every failure below is prefixed with this form of the URL, not with `url` itself.
  const std::string where = pq::scrubbed(redactedUrl(url), pq::secretsOf(url));
  auto fail = [&](Failure why) { return std::unexpected(prefixed(where + ": ", std::move(why))); };
  std::unique_ptr<PostgresBackend> b(new PostgresBackend(url, std::move(log)));
  auto first = pq::Conn::connect(url, "storefront");
  if (!first) {
    return fail(first.error());
  }
  // An advisory lock taken this way belongs to the connection's session, so the same connection
  // has to lock, migrate and unlock.
  if (auto locked = first->query("SELECT pg_advisory_lock($1)", pq::Params().int64(kMigrationLock));
      !locked) {
    return fail(locked.error());
  }
  // On failure the connection closes, which lets go of the lock too.
  if (auto migrated = postgres::migrate(*first); !migrated) {
    return fail(migrated.error());
  }
  // The connection lives on in the pool, so the lock must be released explicitly; otherwise it
  // would stay held and the next instance to start would block.
  if (auto unlocked =
          first->query("SELECT pg_advisory_unlock($1)", pq::Params().int64(kMigrationLock));
      !unlocked) {
    return fail(unlocked.error());
  }
  if (auto prepared = postgres::prepareAll(*first); !prepared) {
    return fail(prepared.error());
  }
  // Generation 0 is what generation_ starts at, so this connection counts as current. poolMu_ is
  // not needed yet, as no other thread knows of the object.
  b->idle_.push_back(Pooled{std::move(*first), 0});
  b->open_ = 1;
  return b;
}

std::int64_t PostgresBackend::sessionsSince() const { return nowSeconds() - sessionWindow_; }

std::expected<Snapshot, Failure> PostgresBackend::load(std::int64_t sessionsSince) {
  // The cutoff is kept as a length, so that each later resynchronisation gets a cutoff that has
  // moved on. Called at 1,000,000 with 913,600, the window is 86,400; at 1,000,500 sessionsSince()
  // then gives 914,100. The feed thread reads this field and takes over feed_ without a lock, so
  // load() must finish before startFeed().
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
    // Handed back before the result is checked, so that a failed delete does not keep the
    // connection out of the pool. `dropped` holds whichever of the two statements failed first.
    release(std::move(*c));
    if (!dropped) {
      return std::unexpected(dropped.error());
    }
  }
  return listenAndSnapshot(sessionsSince);
}

std::expected<Insert, Failure> PostgresBackend::insertUser(const User& user) {
  auto r = change("insert_user", pq::Params()
                                     .bytes(user.Email)
                                     .text(user.PasswordHash)
                                     .int64(nowSeconds())
                                     .bytes(canonicalEmail(user.Email)));
  if (!r) {
    return std::unexpected(r.error());
  }
  // No row back is an answer, not a failure: the account was not created.
  return r->rows() == 1 ? Insert::kCreated : Insert::kExists;
}

std::expected<void, Failure> PostgresBackend::insertSession(const SessionRow& row) {
  auto r =
      change("insert_session", pq::Params().text(row.key).bytes(row.email).int64(row.createdAt));
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<void, Failure> PostgresBackend::deleteSession(std::string_view key) {
  auto r = change("delete_session", pq::Params().text(key));
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

std::expected<Backend::PendingInsert, Failure> PostgresBackend::insertPending(
    const Purchase& p, std::string_view owner) {
  pq::Params params;
  params.bytes(p.Email).bytes(p.Plan).int64(toMicros(p.StartedAt));
  // A missing token goes in as NULL, not as an empty string: a PostgreSQL unique key by default
  // lets many NULLs stand side by side, while a second empty string would be refused.
  if (p.Token.empty()) {
    params.null(pq::Type::kText);
  } else {
    params.text(p.Token);
  }
  params.text(p.Reference).text(owner);
  auto r = change("insert_pending", params);
  if (!r) {
    return std::unexpected(r.error());
  }
  if (r->rows() == 1) {
    return PendingInsert{Begin::kCreated, r->integer(0, 0)};
  }
  // Refused by a unique key: the purchase token's (spent) or the reference's.
  if (p.Token.empty()) {
    return PendingInsert{Begin::kReferenceTaken, 0};
  }
  auto used = run("token_used", pq::Params().text(p.Token));
  if (!used) {
    return std::unexpected(used.error());
  }
  // When both the token and the reference are taken, the token is the one reported.
  return PendingInsert{used->rows() > 0 ? Begin::kTokenUsed : Begin::kReferenceTaken, 0};
}

std::expected<std::optional<std::int64_t>, Failure> PostgresBackend::recordOutcome(
    const Purchase& p, std::string_view owner) {
  pq::Params params;
  params.bytes(p.Email)
      .bytes(p.Plan)
      .bytes(p.ConfigRaw)
      .int64(toMicros(p.CreatedAt))
      .text(p.Reference)
      .text(stateName(p.State))
      .int64(toMicros(p.StartedAt))
      .text(owner);
  // The statement takes ten parameters by position, so the last two are bound even when there is
  // no failure to describe.
  if (p.State == PurchaseState::kFailed) {
    params.text(p.FailureKind).bytes(p.FailureText);
  } else {
    params.null(pq::Type::kText).null(pq::Type::kBytes);
  }
  auto r = change("record_outcome", params);
  if (!r) {
    return std::unexpected(r.error());
  }
  // An empty optional inside a success: callers have to tell it apart from a failure, which leaves
  // the outcome unrecorded.
  if (r->rows() == 0) {
    return std::nullopt;  // settled already
  }
  return r->integer(0, 0);
}

std::expected<std::vector<std::shared_ptr<Purchase>>, Failure> PostgresBackend::markUnknown(
    std::int64_t beforeUs, std::string_view owner) {
  auto r = change("mark_unknown", pq::Params().int64(beforeUs).text(owner));
  if (!r) {
    return std::unexpected(r.error());
  }
  std::vector<std::shared_ptr<Purchase>> changed;
  for (int i = 0; i < r->rows(); ++i) {
    changed.push_back(postgres::purchaseFrom(*r, i));
  }
  return changed;
}

// A token bucket shared by findSession() and findUser(). With 0.5 left and 10 ms gone by, the
// refill adds 2, the lookup takes 1 and 1.5 remain. The cap keeps a quiet spell from saving up
// more than 200.
bool PostgresBackend::takeLookup() {
  std::lock_guard lock(lookupMu_);
  auto now = std::chrono::steady_clock::now();
  std::chrono::duration<double> elapsed = now - lookupRefilled_;
  lookupRefilled_ = now;
  lookupBudget_ = std::min(kLookupsPerSecond, lookupBudget_ + elapsed.count() * kLookupsPerSecond);
  // A refusal loses nothing: the fraction refilled so far is already stored and counts towards the
  // next call.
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
    // Checked before the budget, so a key presented again and again costs no lookups. The lock
    // ends with this block because takeLookup() locks the same mutex, which is not recursive.
    std::lock_guard lock(lookupMu_);
    if (misses_.contains(k)) {
      return std::nullopt;
    }
  }
  if (!takeLookup()) {
    return std::nullopt;
  }
  auto r = run("find_session", pq::Params().text(key));
  // A failed query is not remembered as a miss, since it says nothing about whether the session
  // exists.
  if (!r) {
    return std::nullopt;
  }
  if (r->rows() == 0) {
    std::lock_guard lock(lookupMu_);
    // Two threads may miss the same key at once; only the one whose insert succeeds queues it.
    // Past 4,096 queued keys the oldest is forgotten. apply() takes a key out of misses_ when its
    // session is announced.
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
  // up_ is tested first, so an outage does not use up the budget. Unlike a session key, an address
  // not found is not remembered, as it may be registered later.
  if (!up_ || !takeLookup()) {
    return std::nullopt;
  }
  auto r = run("find_user", pq::Params().bytes(email).bytes(canonicalEmail(email)));
  if (!r || r->rows() == 0) {
    return std::nullopt;
  }
  return User{r->bytes(0, 0), r->bytes(0, 1), r->integer(0, 2), r->integer(0, 3) != 0};
}

namespace {

// Keeps only whether the statement ran: one that matched nothing still counts as success.
std::expected<void, Failure> done(const std::expected<pq::Result, Failure>& r) {
  if (!r) {
    return std::unexpected(r.error());
  }
  return {};
}

}  // namespace

std::expected<void, Failure> PostgresBackend::setDisabled(std::string_view email, bool disabled) {
  return done(run("set_disabled", pq::Params().bytes(email).int64(disabled ? 1 : 0)));
}

// The hash and keepKey go to a single statement, so its effects are committed together or not at
// all.
std::expected<void, Failure> PostgresBackend::changePassword(std::string_view email,
                                                             std::string_view hash,
                                                             std::string_view keepKey) {
  return done(run("change_password", pq::Params().bytes(email).text(hash).text(keepKey)));
}

std::expected<void, Failure> PostgresBackend::deleteSessionsOf(std::string_view email,
                                                               std::string_view keepKey) {
  return done(run("delete_sessions_of", pq::Params().bytes(email).text(keepKey)));
}

std::expected<void, Failure> PostgresBackend::checkWrites() {
  return done(run("check_writes", pq::Params()));
}

std::expected<void, Failure> PostgresBackend::deleteUser(std::string_view email) {
  return done(run("delete_user", pq::Params().bytes(email)));
}

std::expected<Insert, Failure> PostgresBackend::insertReset(const ResetRow& row, int perHour,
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
  // kExists means only that no row came back; the hourly limit is passed to the statement and not
  // checked here.
  return r->rows() == 1 ? Insert::kCreated : Insert::kExists;
}

std::expected<std::optional<ResetRow>, Failure> PostgresBackend::findReset(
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

std::expected<bool, Failure> PostgresBackend::resetPassword(std::string_view selector,
                                                            std::string_view email,
                                                            std::string_view hash) {
  auto r = run("reset_password", pq::Params().text(selector).bytes(email).text(hash));
  if (!r) {
    return std::unexpected(r.error());
  }
  // The statement may return several rows, told apart by their first column, so all are searched
  // for an "h". Finding none is a plain false, not a failure.
  for (int i = 0; i < r->rows(); ++i) {
    if (r->bytes(i, 0) == "h") {
      return true;
    }
  }
  return false;
}

}  // namespace store
