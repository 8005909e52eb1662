// The PostgreSQL backend's change feed: LISTEN for every change, resynchronise after
// an outage, and let readers catch up with what was committed before they asked.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "store/postgres_backend.h"
#include "store/postgres_sql.h"
#include "store/schema.h"
#include "store/text_fields.h"

namespace store {

namespace {

using namespace std::chrono_literals;

constexpr auto kFirstBackoff = 100ms;
// Short, so that an instance learns of the database's return within a second: what waits
// in its journal (a sign-out, say) is then replayed at once.
constexpr auto kMaxBackoff = 500ms;
// How long a reader waits for the feed to catch up before it reads what it has.
constexpr auto kCatchUpWait = 2s;

}  // namespace

std::expected<Snapshot, Failure> PostgresBackend::listenAndSnapshot(std::int64_t since) {
  feed_.reset();
  auto c = pq::Conn::connect(url_, "storefront feed");
  if (!c) {
    return std::unexpected(c.error());
  }
  // Listening first: every change committed after the copy below is announced.
  if (auto r = c->exec("LISTEN " SF_CHANNEL); !r) {
    return std::unexpected(r.error());
  }
  const auto& bySeq = postgres::statement("purchase_by_seq");
  if (auto r = c->prepare(bySeq.name, bySeq.sql, bySeq.types); !r) {
    return std::unexpected(r.error());
  }
  auto snap = postgres::readSnapshot(*c, since);
  if (!snap) {
    return std::unexpected(snap.error());
  }
  feed_ = std::move(*c);
  return snap;
}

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
      backoff = resynchronise(backoff);
      continue;
    }
    if (auto why = readFeed()) {
      feed_.reset();
      lost(*why);
    }
  }
}

std::chrono::milliseconds PostgresBackend::resynchronise(std::chrono::milliseconds backoff) {
  // Reconnected: the copy replaces every table before the cache is trusted
  // again, so a session ended meanwhile is not honoured.
  auto snap = listenAndSnapshot(sessionsSince());
  if (!snap) {
    markLost(snap.error().text);
    waitFor(backoff, -1);
    return std::min<std::chrono::milliseconds>(backoff * 2, kMaxBackoff);
  }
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
  return kFirstBackoff;
}

std::optional<std::string> PostgresBackend::readFeed() {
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
      why = in.error().text;
    }
    broken = !in.has_value() || feed_->broken();
  }
  if (broken) {
    return why;
  }
  return std::nullopt;
}

bool PostgresBackend::apply(const pq::Notification& n) {
  auto f = spaceFields(n.payload);
  if (f[0] == "u" && f.size() == 3) {
    if (auto email = fromHex(f[1])) {
      sink_->userAdded(User{std::move(*email), std::string(f[2])});
    }
  } else if (f[0] == "s" && f.size() == 4) {
    auto email = fromHex(f[3]);
    auto createdAt = decimal(f[2]);
    if (email && createdAt) {
      {
        std::lock_guard lock(lookupMu_);
        misses_.erase(std::string(f[1]));
      }
      sink_->sessionStarted(SessionRow{std::string(f[1]), std::move(*email), *createdAt});
    }
  } else if (f[0] == "e" && f.size() == 2) {
    sink_->sessionEnded(std::string(f[1]));
  } else if (f[0] == "h" && f.size() == 3) {
    if (auto email = fromHex(f[1])) {
      sink_->passwordChanged(*email, std::string(f[2]));
    }
  } else if (f[0] == "x" && f.size() == 3) {
    if (auto email = fromHex(f[1])) {
      sink_->disabledChanged(*email, f[2] != "0");
    }
  } else if (f[0] == "d" && f.size() == 2) {
    if (auto email = fromHex(f[1])) {
      sink_->userDeleted(*email);
    }
  } else if (f[0] == "p" && (f.size() == 10 || f.size() == 7)) {
    // p seq created started state reference email plan token config; an instance from
    // before purchase states sends seq created email plan token config, all bought.
    const bool states = f.size() == 10;
    const std::size_t at = states ? 3 : 0;
    auto seq = decimal(f[1]);
    auto createdAt = decimal(f[2]);
    auto startedAt = states ? decimal(f[3]) : createdAt;
    auto email = fromHex(f[at + 3]);
    auto plan = fromHex(f[at + 4]);
    auto token = f[at + 5] == "-" ? std::optional<std::string>("") : fromHex(f[at + 5]);
    auto config = fromHex(f[at + 6]);
    if (seq && createdAt && startedAt && email && plan && token && config) {
      auto p = std::make_shared<Purchase>();
      p->Seq = *seq;
      p->Email = std::move(*email);
      p->Plan = std::move(*plan);
      p->ConfigRaw = std::move(*config);
      p->CreatedAt = fromMicros(*createdAt);
      p->StartedAt = fromMicros(*startedAt);
      p->Token = std::move(*token);
      if (states) {
        p->State = stateFromName(f[4]);
        p->Reference = f[5] == "-" ? std::string() : std::string(f[5]);
      }
      sink_->purchaseAdded(std::move(p));
    }
  } else if (f[0] == "p" && f.size() == 2) {
    auto seq = decimal(f[1]);
    if (!seq) {
      return true;
    }
    // A configuration larger than a notice can carry: fetched by its number.
    auto r = feed_->run("purchase_by_seq", pq::Params().int64(*seq));
    if (!r) {
      return !feed_->broken();
    }
    if (r->rows() == 1) {
      sink_->purchaseAdded(postgres::purchaseFrom(*r, 0));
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
