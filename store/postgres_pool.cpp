// The PostgreSQL backend's connections: the pool changes and lookups run on, and
// noticing that the database went away.
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <optional>

#include "store/postgres_backend.h"
#include "store/postgres_sql.h"

namespace store {

namespace {

using namespace std::chrono_literals;

constexpr auto kPoolWait = 10s;

// A change refused while the database is known to be unreachable: the outage's own log
// lines cover it.
Failure unreachable() { return Failure{Failure::Kind::kOutage, "the database is unreachable"}; }

}  // namespace

std::expected<PostgresBackend::Pooled, Failure> PostgresBackend::connectPooled() {
  std::uint64_t generation = 0;
  {
    std::lock_guard lock(poolMu_);
    generation = generation_;
  }
  auto c = pq::Conn::connect(url_, "storefront");
  if (!c) {
    return std::unexpected(c.error());
  }
  if (auto prepared = postgres::prepareAll(*c); !prepared) {
    return std::unexpected(prepared.error());
  }
  return Pooled{std::move(*c), generation};
}

std::expected<PostgresBackend::Pooled, Failure> PostgresBackend::acquire() {
  if (!up_) {
    return std::unexpected(unreachable());
  }
  std::unique_lock lock(poolMu_);
  if (!poolCv_.wait_for(lock, kPoolWait,
                        [&] { return !idle_.empty() || open_ < kPoolSize || !up_; })) {
    return std::unexpected(
        Failure{Failure::Kind::kBusy, "the database is busy: every connection is in use"});
  }
  if (!up_) {
    return std::unexpected(unreachable());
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
    lost(c.error().text);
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

std::expected<pq::Result, Failure> PostgresBackend::run(const std::string& statement,
                                                        const pq::Params& params) {
  auto c = acquire();
  if (!c) {
    return std::unexpected(c.error());
  }
  auto r = c->conn.run(statement, params);
  releaseAfter(std::move(*c), r ? std::string() : r.error().text);
  return r;
}

void PostgresBackend::releaseAfter(Pooled c, const std::string& error) {
  if (!error.empty() && c.conn.broken()) {
    bool stale = false;
    {
      std::lock_guard lock(poolMu_);
      stale = c.generation != generation_;
    }
    // A connection from before a loss that was already noticed (and perhaps mended)
    // says nothing new about the database.
    if (!stale) {
      lost(error);
    }
  }
  release(std::move(c));
}

namespace {

// One change waiting in the commit queue, and its answer.
struct Change {
  const std::string* statement;
  const pq::Params* params;
  std::optional<pq::Result> result;
};

}  // namespace

std::expected<pq::Result, Failure> PostgresBackend::change(const std::string& statement,
                                                           const pq::Params& params) {
  Change c{&statement, &params, std::nullopt};
  auto done = submit(&c);
  if (!done) {
    return std::unexpected(done.error());
  }
  return std::move(*c.result);
}

void PostgresBackend::commitBatch(const std::vector<Waiter*>& batch) noexcept {
  auto failAll = [&](const Failure& why) {
    for (Waiter* w : batch) {
      w->result = std::unexpected(why);
    }
  };
  try {
    auto c = acquire();
    if (!c) {
      failAll(c.error());
      return;
    }
    std::vector<pq::Conn::Queued> queued;
    queued.reserve(batch.size());
    for (Waiter* w : batch) {
      auto* change = static_cast<Change*>(w->change);
      queued.push_back({change->statement, change->params});
    }
    auto results = c->conn.pipeline(queued, true);
    const bool anyFailed =
        std::any_of(results.begin(), results.end(), [](const auto& r) { return !r.has_value(); });
    if (anyFailed && batch.size() > 1 && !c->conn.broken()) {
      // One refusal must not fail the others: each on its own, still in one round trip.
      results = c->conn.pipeline(queued, false);
    }
    std::string brokenBy;
    for (std::size_t i = 0; i < batch.size(); ++i) {
      if (results[i]) {
        static_cast<Change*>(batch[i]->change)->result = std::move(*results[i]);
        batch[i]->result = 0;
      } else {
        batch[i]->result = std::unexpected(results[i].error());
        brokenBy = results[i].error().text;
      }
    }
    releaseAfter(std::move(*c), brokenBy);
  } catch (const std::exception& e) {
    // Out of memory: the whole batch fails rather than leave a waiter without an answer.
    failAll(Failure::other(e.what()));
  }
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

}  // namespace store
