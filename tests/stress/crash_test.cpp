// kill -9 in the middle of many clients registering, signing in, buying and signing out, several
// rounds on one SQLite file: after each, every acknowledged change is there and nothing is half
// there.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "store/store.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;

// What the clients were told succeeded (a 303), and what they tried.
struct Ledger {
  // Guards the containers below: 30 client threads write them during a round, and the test reads
  // them after joining those threads. Entries stay from round to round, so later crashes are
  // checked against earlier acknowledgements too.
  std::mutex mu;
  std::set<std::string> users;
  std::map<std::string, std::string> sessions;  // token -> e-mail
  std::set<std::string> endedSessions;
  std::set<std::string> endingSessions;       // sign-out sent, maybe cut off by the kill
  std::map<std::string, int> purchasesAcked;  // e-mail -> count
  // Raised before the request goes out, so a purchase cut off by the kill is counted here but not
  // in purchasesAcked.
  std::map<std::string, int> purchasesTried;
};

// Queries on the database file as the crash left it.
class Db {
 public:
  explicit Db(const fs::path& p) {
    EXPECT_EQ(sqlite3_open_v2(p.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
  }
  ~Db() { sqlite3_close(db_); }
  // Rows of one column as bytes.
  std::vector<std::string> column(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* st = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr), SQLITE_OK) << sql;
    while (sqlite3_step(st) == SQLITE_ROW) {
      const void* b = sqlite3_column_blob(st, 0);
      // Taking the length from SQLite keeps any zero bytes inside a value, which a C string would
      // cut short.
      out.emplace_back(static_cast<const char*>(b),
                       static_cast<std::size_t>(sqlite3_column_bytes(st, 0)));
    }
    sqlite3_finalize(st);
    return out;
  }

 private:
  sqlite3* db_ = nullptr;
};

// Runs one simulated shopper until stop is set: each pass registers a new address, signs in, tries
// up to two purchases and on every third pass signs out. Purchases and sign-outs are noted before
// sending, successes only after a 303, so the two together bound what the database may hold.
void client(int id, int round, int port, std::atomic<bool>& stop, Ledger& ledger) {
  const std::string plans[] = {"month", "quarter", "year"};
  for (int n = 0; !stop; ++n) {
    // Client, round and pass make the address unique (c3r1n0 before the @), so no registration
    // collides with a row kept from an earlier round.
    const std::string email = "c" + std::to_string(id) + "r" + std::to_string(round) + "n" +
                              std::to_string(n) + "@example.com";
    try {
      if (support::postForm(port, "/register", {{"email", email}, {"password", "pw-long-enough"}})
              .status != 303) {
        continue;
      }
      {
        std::lock_guard lock(ledger.mu);
        ledger.users.insert(email);
      }
      auto login =
          support::postForm(port, "/login", {{"email", email}, {"password", "pw-long-enough"}});
      const std::string token = support::sessionTokenFrom(login);
      if (login.status != 303 || token.empty()) {
        continue;
      }
      {
        std::lock_guard lock(ledger.mu);
        ledger.sessions[token] = email;
      }
      for (int k = 0; k < 2 && !stop; ++k) {
        {
          std::lock_guard lock(ledger.mu);
          ledger.purchasesTried[email]++;
        }
        // Plans rotate: pass 4 tries quarter (4 % 3 = 1), then year (5 % 3 = 2).
        auto buy = support::postForm(port, "/buy", {{"plan", plans[(n + k) % 3]}},
                                     {{"Cookie", "session_token=" + token}});
        if (buy.status == 303) {
          std::lock_guard lock(ledger.mu);
          ledger.purchasesAcked[email]++;
        }
      }
      if (n % 3 == 0) {
        {
          std::lock_guard lock(ledger.mu);
          // Noted before sending: if the kill takes the reply, the session may or may not be gone,
          // and the test must accept both.
          ledger.endingSessions.insert(token);
        }
        if (support::get(port, "/logout", {{"Cookie", "session_token=" + token}}).status == 303) {
          std::lock_guard lock(ledger.mu);
          ledger.endedSessions.insert(token);
        }
      }
    } catch (const std::exception&) {
      // The server was killed under this request: nothing was acknowledged.
    }
  }
}

TEST(StressCrash, KillNineLosesNothingAcknowledged) {
  support::StandIn service;
  const fs::path tree = support::copyOfProjectTree();
  auto env = service.storefrontEnv();
  // A relative path: the test looks for the file under tree, and since every round reuses env and
  // tree, each restart opens what the previous kill left.
  env["DATABASE_URL"] = "sqlite:shop.db";
  env["STOREFRONT_CHEAP_HASH"] = "1";  // the hash is not what this test is about
  Ledger ledger;
  std::mt19937 rng(std::random_device{}());

  for (int round = 0; round < 4; ++round) {
    auto sf = std::make_unique<support::Storefront>(env, tree);
    std::atomic<bool> stop{false};
    std::vector<std::thread> clients;
    for (int i = 0; i < 30; ++i) {
      clients.emplace_back(client, i, round, sf->port(), std::ref(stop), std::ref(ledger));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400 + rng() % 1200));
    // Killed while stop is still false, so the clients are still sending. Setting stop first would
    // let them wind down and leave little in flight.
    sf->process().kill();  // SIGKILL, mid-load
    stop = true;
    for (auto& t : clients) {
      t.join();
    }

    Db db(tree / "shop.db");
    EXPECT_EQ(db.column("PRAGMA integrity_check"), std::vector<std::string>{"ok"});
    EXPECT_TRUE(db.column("PRAGMA foreign_key_check").empty()) << "a row without its user";
    auto users = db.column("SELECT email FROM users");
    std::set<std::string> userSet(users.begin(), users.end());
    auto sessions = db.column("SELECT token_digest FROM sessions");
    std::set<std::string> sessionSet(sessions.begin(), sessions.end());
    std::map<std::string, int> stored;
    // Every purchase begun leaves one row, whatever its state.
    for (const auto& e : db.column("SELECT email FROM purchases")) {
      stored[e]++;
    }
    EXPECT_TRUE(db.column("SELECT seq FROM purchases WHERE state = 'bought' AND"
                          " (length(config_raw) = 0 OR"
                          " instr(config_raw, CAST('[Interface]' AS BLOB)) = 0)")
                    .empty())
        << "every stored configuration is whole";
    EXPECT_TRUE(db.column("SELECT seq FROM purchases WHERE state <> 'bought' AND"
                          " length(config_raw) > 0")
                    .empty())
        << "only a bought purchase holds a configuration";

    std::lock_guard lock(ledger.mu);
    ASSERT_FALSE(ledger.users.empty()) << "the clients got nothing done in round " << round;
    for (const auto& u : ledger.users) {
      EXPECT_TRUE(userSet.contains(u)) << "acknowledged registration lost: " << u;
    }
    for (const auto& [token, email] : ledger.sessions) {
      // The table holds digests, so the token the client was given must go through sessionKey
      // before the lookup.
      bool present = sessionSet.contains(store::sessionKey(token, true));
      if (ledger.endedSessions.contains(token)) {
        EXPECT_FALSE(present) << "acknowledged sign-out undone for " << email;
      } else if (!ledger.endingSessions.contains(token)) {
        // Only a session with no sign-out sent must still be there; one whose sign-out went
        // unanswered is left unchecked.
        EXPECT_TRUE(present) << "acknowledged sign-in lost for " << email;
      }
    }
    for (const auto& [email, tried] : ledger.purchasesTried) {
      int acked = ledger.purchasesAcked.contains(email) ? ledger.purchasesAcked.at(email) : 0;
      int have = stored.contains(email) ? stored.at(email) : 0;
      // With 1 acknowledged and 2 tried, 1 or 2 rows pass: the unanswered purchase may have been
      // stored before the kill. 0 means a loss, 3 a duplicate.
      EXPECT_GE(have, acked) << "acknowledged purchase lost for " << email;
      EXPECT_LE(have, tried) << "purchase duplicated for " << email;
    }
  }

  // The storefront starts on what the crashes left and serves it.
  auto sf = std::make_unique<support::Storefront>(env, tree);
  std::lock_guard lock(ledger.mu);
  int checked = 0;
  for (const auto& [token, email] : ledger.sessions) {
    // endingSessions also holds every ended token, so what remains are sessions that must still
    // work, of which at most 20 are tried.
    if (ledger.endingSessions.contains(token) || checked >= 20) {
      continue;
    }
    ++checked;
    auto cab = support::get(sf->port(), "/cabinet", {{"Cookie", "session_token=" + token}});
    EXPECT_EQ(cab.status, 200) << email;
    int acked = ledger.purchasesAcked.contains(email) ? ledger.purchasesAcked.at(email) : 0;
    std::size_t shown = 0;
    for (auto at = cab.body.find("<pre class=\"config\""); at != std::string::npos;
         at = cab.body.find("<pre class=\"config\"", at + 1)) {
      ++shown;
    }
    // At least, not exactly: a purchase stored just before a kill can show here though its client
    // never got the 303.
    EXPECT_GE(shown, static_cast<std::size_t>(acked)) << email;
  }
  // Without this, a run with every session skipped would pass unnoticed.
  EXPECT_GT(checked, 0);
  // The storefront must go before the tree it runs on is deleted.
  sf.reset();
  fs::remove_all(tree);
}

}  // namespace
