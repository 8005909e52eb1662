// Database faults with two storefronts: bad starts, outages, a cut-off instance, token floods.
#include <gtest/gtest.h>
#include <sodium.h>

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "pages/shop.h"
#include "pages/texts.h"
#include "store/schema.h"
#include "two_instances.h"

namespace {

using namespace std::chrono_literals;
using cluster::TwoInstances;
using cluster::waitForLog;
using support::signedInAs;

constexpr char kRegisterRefused[] = "Your account could not be saved.";
constexpr char kSignInRefused[] = "You could not be signed in just now.";
using pages::texts::kNothingBought;
constexpr char kLost[] = "database connection lost";
constexpr char kBack[] = "database connection back";

std::string randomToken() {
  unsigned char raw[32];
  randombytes_buf(raw, sizeof raw);
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, raw, sizeof raw);
  return hex;
}

TEST_F(TwoInstances, StartUpRefusesADatabaseItCannotUseWithoutShowingThePassword) {
  const std::string port = std::to_string(pg->port());
  pg->query("CREATE DATABASE other OWNER storefront", "postgres");
  pg->query("CREATE TABLE users (id integer)", "other");
  struct Case {
    std::string name, url, expected, secret;
    std::string setUp, tearDown;  // SQL run around the start
  } cases[] = {
      {"nothing listens",
       "postgres://storefront:Gone-Secret-1@127.0.0.1:" + std::to_string(support::freePort()) +
           "/storefront",
       "failed", "Gone-Secret-1", "", ""},
      {"wrong password", pg->url(support::Postgres::kRole, "Wrong-Secret-2"),
       "password authentication failed", "Wrong-Secret-2", "", ""},
      {"password as a parameter",
       "postgresql://storefront@127.0.0.1:" + port +
           "/storefront?sslmode=disable&password=Wrong-Secret-3",
       "password=***", "Wrong-Secret-3", "", ""},
      {"percent-encoded password",
       "postgres://storefront:Wr%6Fng-Secret-4@127.0.0.1:" + port + "/storefront",
       "password authentication failed", "Wrong-Secret-4", "", ""},
      {"no such database",
       "postgres://storefront:" + std::string(support::Postgres::kPassword) + "@127.0.0.1:" + port +
           "/nosuchdb",
       "database \"nosuchdb\" does not exist", "", "", ""},
      {"newer schema", pg->url(),
       "schema version 99 is newer than this storefront knows (" +
           std::to_string(store::kSchemaVersion) + ")",
       "", "UPDATE schema_version SET version = 99",
       "UPDATE schema_version SET version = " + std::to_string(store::kSchemaVersion)},
      {"another program's tables",
       "postgres://storefront:" + std::string(support::Postgres::kPassword) + "@127.0.0.1:" + port +
           "/other",
       "the database holds a table \"users\" that this storefront did not make", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.setUp.empty()) {
      pg->query(c.setUp);
    }
    auto env = support::storefrontEnv(*service, c.url, journals.string());
    env["APP_ADDR"] = "127.0.0.1:" + std::to_string(support::freePort());
    support::Process p;
    p.start(STOREFRONT_BIN, support::sourceDir(), env);
    auto status = p.waitExit(30s);
    std::string log = p.stderrText();
    EXPECT_EQ(status, std::optional<int>(1)) << log;
    EXPECT_EQ(support::countLines(log, "open store: "), 1) << log;
    EXPECT_NE(log.find(c.expected), std::string::npos) << log;
    EXPECT_EQ(log.find("server started at"), std::string::npos) << log;
    EXPECT_EQ(log.find(support::Postgres::kPassword), std::string::npos) << log;
    if (!c.secret.empty()) {
      EXPECT_EQ(log.find(c.secret), std::string::npos) << log;
    }
    if (!c.tearDown.empty()) {
      pg->query(c.tearDown);
    }
  }
  // The refused starts changed nothing: the instances still serve the same schema.
  EXPECT_EQ(pg->query("SELECT version FROM schema_version")[0][0],
            std::to_string(store::kSchemaVersion));
  EXPECT_EQ(pg->query("SELECT count(*) FROM users", "other")[0][0], "0");
}

// What a client was told, kept to check against the database afterwards.
struct Record {
  std::mutex mu;
  std::map<std::string, std::string> users;     // e-mail -> password, registration answered 303
  std::set<std::string> maybeUsers;             // e-mails whose registration was refused
  std::map<std::string, std::string> sessions;  // token -> e-mail, sign-in answered 303
  std::set<std::string> endedSessions;          // sign-out answered 303
  std::map<std::string, int> purchases;         // e-mail -> purchases answered 303
  std::vector<std::string> badReplies;          // anything but success or a clean refusal
  int refusals = 0;
};

// One client: its own account, bought into and signed in and out of, in a loop;
// a new account every few rounds.
void client(int id, const int (&ports)[2], std::atomic<bool>& stop, Record& rec) {
  auto bad = [&](const std::string& what, const support::Reply& r) {
    std::lock_guard lock(rec.mu);
    rec.badReplies.push_back(what + ": " + r.raw.substr(0, 300));
  };
  std::string email;
  std::string password = "password-" + std::to_string(id);
  for (int round = 0; !stop; ++round) {
    const int port = ports[round % 2];
    if (email.empty() || round % 5 == 4) {
      std::string candidate = "c" + std::to_string(id) + "-" + std::to_string(round) + "@load.test";
      auto r = support::postForm(port, "/register", {{"email", candidate}, {"password", password}});
      std::lock_guard lock(rec.mu);
      if (r.status == 303) {
        rec.users[candidate] = password;
        email = candidate;
      } else if (r.status == 503 && r.body.find(kRegisterRefused) != std::string::npos) {
        rec.maybeUsers.insert(candidate);
        ++rec.refusals;
      } else {
        rec.badReplies.push_back("register: " + r.raw.substr(0, 300));
      }
      if (email.empty()) {
        std::this_thread::sleep_for(50ms);
        continue;
      }
    }
    auto login = support::postForm(port, "/login", {{"email", email}, {"password", password}});
    std::string token;
    if (login.status == 303) {
      token = support::sessionTokenFrom(login);
      std::lock_guard lock(rec.mu);
      rec.sessions[token] = email;
    } else if (login.status == 503 && login.body.find(kSignInRefused) != std::string::npos) {
      std::lock_guard lock(rec.mu);
      ++rec.refusals;
      continue;
    } else if (login.body.find("Invalid credentials.") != std::string::npos) {
      // Registered on the other instance an instant ago with the database gone
      // before its notice arrived: the account is known there only. Start over.
      email.clear();
      continue;
    } else {
      bad("login", login);
      continue;
    }
    auto bought = support::buy(ports[(round + 1) % 2], token, "month");
    if (bought.status == 303 && bought.header("Location") == "/cabinet") {
      std::lock_guard lock(rec.mu);
      ++rec.purchases[email];
    } else if (bought.status == 303 && bought.header("Location") == "/login") {
      // The session was made on the other instance and neither its notice nor the
      // database could vouch for it during the outage: treated as signed out, nothing bought.
      std::lock_guard lock(rec.mu);
      ++rec.refusals;
      continue;
    } else if (bought.status == 503 && bought.body.find(kNothingBought) != std::string::npos) {
      // Could not be recorded before asking the service: nothing bought.
      std::lock_guard lock(rec.mu);
      ++rec.refusals;
    } else {
      bad("buy", bought);
    }
    if (round % 2 == 1) {
      auto out = support::get(port, "/logout", support::cookie(token));
      std::lock_guard lock(rec.mu);
      // Recorded during an outage too (in the journal), so it always succeeds.
      if (out.status == 303 && out.header("Set-Cookie") == pages::kSignOutCookie) {
        rec.endedSessions.insert(token);
      } else {
        rec.badReplies.push_back("logout: " + out.raw.substr(0, 300));
      }
    }
  }
}

TEST_F(TwoInstances, PostgresStoppedAndStartedUnderLoadLosesNothingAcknowledged) {
  const int ports[2] = {a->port(), b->port()};
  // A reader whose session and purchase exist before the outage.
  std::string reader = registerAndSignIn(ports[0], ports[1], "reader@load.test");
  ASSERT_EQ(support::buy(ports[0], reader, "year").status, 303);
  auto readerCabinet = support::cabinetOf(ports[0], reader);
  ASSERT_EQ(readerCabinet.size(), 1u);

  Record rec;
  std::atomic<bool> stop{false};
  std::vector<std::thread> clients;
  for (int i = 0; i < 4; ++i) {
    clients.emplace_back(client, i, std::cref(ports), std::ref(stop), std::ref(rec));
  }
  std::this_thread::sleep_for(1500ms);

  pg->stop();
  for (auto* sf : {a.get(), b.get()}) {
    EXPECT_TRUE(waitForLog(sf->process(), kLost, 1)) << sf->process().stderrText();
  }
  std::this_thread::sleep_for(1500ms);
  // Pages that only read keep working from memory; changes are refused plainly.
  for (int port : ports) {
    EXPECT_EQ(signedInAs(port, reader), "reader@load.test");
    EXPECT_EQ(support::cabinetOf(port, reader), readerCabinet);
    auto reg = support::postForm(port, "/register",
                                 {{"email", "during@load.test"}, {"password", "pw-long-enough"}});
    EXPECT_EQ(reg.status, 503);
    EXPECT_NE(reg.body.find(kRegisterRefused), std::string::npos) << reg.body;
  }

  pg->start();
  for (auto* sf : {a.get(), b.get()}) {
    EXPECT_TRUE(waitForLog(sf->process(), kBack, 1)) << sf->process().stderrText();
  }
  std::this_thread::sleep_for(1000ms);
  stop = true;
  for (auto& t : clients) {
    t.join();
  }

  // No crash, one line for the loss and one for the return, none per refused request.
  for (auto* sf : {a.get(), b.get()}) {
    EXPECT_EQ(sf->process().waitExit(0ms), std::nullopt);
    std::string log = sf->process().stderrText();
    EXPECT_EQ(support::countLines(log, kLost), 1) << log;
    EXPECT_EQ(support::countLines(log, kBack), 1) << log;
    static const std::regex kLogLine(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d .*)");
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(std::regex_match(line, kLogLine)) << "not a log line: " << line;
    }
    for (const char* quiet : {"could not save a registration", "could not save a sign-in",
                              "could not save a sign-out"}) {
      EXPECT_EQ(support::countLines(log, quiet), 0) << log;
    }
  }
  EXPECT_TRUE(rec.badReplies.empty())
      << rec.badReplies.size()
      << " bad replies, first: " << (rec.badReplies.empty() ? "" : rec.badReplies[0]);
  EXPECT_GT(rec.refusals, 0) << "the outage refused nothing: the test saw no outage";
  EXPECT_GT(rec.purchases.size(), 0u);

  // Everything acknowledged is in the database.
  std::map<std::string, int> storedPurchases;
  for (const auto& row : pg->query("SELECT convert_from(email, 'UTF8'), count(*) FROM purchases"
                                   " WHERE state = 'bought' GROUP BY email")) {
    storedPurchases[row[0]] = std::stoi(row[1]);
  }
  std::set<std::string> storedUsers, storedSessions;
  for (const auto& row : pg->query("SELECT convert_from(email, 'UTF8') FROM users")) {
    storedUsers.insert(row[0]);
  }
  for (const auto& row : pg->query("SELECT token_digest FROM sessions")) {
    storedSessions.insert(row[0]);
  }
  for (const auto& [email, password] : rec.users) {
    EXPECT_TRUE(storedUsers.contains(email)) << email;
  }
  for (const auto& [email, n] : rec.purchases) {
    EXPECT_GE(storedPurchases[email], n) << email;
  }
  // Every configuration the service sold is a bought purchase; none is left without an
  // outcome (the ones bought during the outage came back from the journals).
  EXPECT_EQ(pg->query("SELECT count(*) FROM purchases WHERE state = 'bought'")[0][0],
            std::to_string(service->sold().size()));
  EXPECT_EQ(pg->query("SELECT count(*) FROM purchases WHERE state IN ('pending', 'unknown')")[0][0],
            "0");
  for (const auto& [token, email] : rec.sessions) {
    // Every sign-out answered is in the database (the outage's from the journals), and
    // only those.
    EXPECT_EQ(storedSessions.contains(support::sessionDigest(token)),
              !rec.endedSessions.contains(token))
        << "session of " << email;
  }

  // Each instance's memory equals the database: with the database gone again, the
  // instances can only answer from memory. First each takes in every change committed so
  // far: a cabinet page waits for that.
  for (int port : ports) {
    (void)support::cabinetOf(port, reader);
  }
  pg->stop();
  for (auto* sf : {a.get(), b.get()}) {
    ASSERT_TRUE(waitForLog(sf->process(), kLost, 2)) << sf->process().stderrText();
  }
  std::map<std::string, std::string> passwords = rec.users;
  for (const auto& e : rec.maybeUsers) {
    passwords.emplace(e, "password-" + e.substr(1, e.find('-') - 1));
  }
  for (int port : ports) {
    SCOPED_TRACE("instance on port " + std::to_string(port));
    for (const auto& [email, password] : passwords) {
      auto r = support::postForm(port, "/login", {{"email", email}, {"password", password}});
      if (storedUsers.contains(email)) {
        // Known, so the password checks out; the new session cannot be saved.
        EXPECT_NE(r.body.find(kSignInRefused), std::string::npos) << email;
      } else {
        EXPECT_NE(r.body.find("Invalid credentials."), std::string::npos) << email;
      }
    }
    std::map<std::string, std::string> tokenOf;  // a session in the database, per user
    for (const auto& [token, email] : rec.sessions) {
      bool stored = storedSessions.contains(support::sessionDigest(token));
      auto who = signedInAs(port, token);
      EXPECT_EQ(who.has_value(), stored) << "session of " << email;
      if (stored) {
        tokenOf[email] = token;
      }
    }
    for (const auto& [email, token] : tokenOf) {
      int shown = 0;
      for (const auto& p : support::cabinetOf(port, token)) {
        shown += p.state == "bought" ? 1 : 0;
      }
      EXPECT_EQ(shown, storedPurchases[email]) << email;
    }
  }
}

TEST_F(TwoInstances, AnInstanceCutOffReloadsEverythingBeforeTrustingItsTablesAgain) {
  pg->query("CREATE ROLE alpha SUPERUSER LOGIN PASSWORD 'alpha-pw'");
  pg->query("CREATE ROLE beta SUPERUSER LOGIN PASSWORD 'beta-pw'");
  auto c = startInstance(pg->url("alpha", "alpha-pw"));
  auto d = startInstance(pg->url("beta", "beta-pw"));
  const int C = c->port(), D = d->port();

  std::string x = registerAndSignIn(D, D, "uma@cut.test");
  std::string z = signIn(C, "uma@cut.test");
  ASSERT_EQ(support::buy(D, x, "month").status, 303);
  ASSERT_EQ(signedInAs(C, x), "uma@cut.test");

  // C loses the database: its role may no longer log in and its connections end.
  pg->query("ALTER ROLE alpha NOLOGIN");
  pg->query("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE usename = 'alpha'");
  ASSERT_TRUE(waitForLog(c->process(), kLost, 1)) << c->process().stderrText();

  // Meanwhile D ends x, registers a user, and records a purchase.
  ASSERT_EQ(support::get(D, "/logout", support::cookie(x)).status, 303);
  std::string y = registerAndSignIn(D, D, "vic@cut.test");
  ASSERT_EQ(support::buy(D, z, "quarter").status, 303);
  // C keeps answering from memory, where x is still open; changes are refused.
  EXPECT_EQ(signedInAs(C, x), "uma@cut.test");
  EXPECT_EQ(
      support::postForm(C, "/register", {{"email", "wes@cut.test"}, {"password", "p-password"}})
          .status,
      503);

  pg->query("ALTER ROLE alpha LOGIN");
  ASSERT_TRUE(waitForLog(c->process(), kBack, 1)) << c->process().stderrText();
  EXPECT_EQ(signedInAs(C, x), std::nullopt) << "a session ended meanwhile is honoured";
  EXPECT_EQ(signedInAs(C, z), "uma@cut.test");
  EXPECT_EQ(signedInAs(C, y), "vic@cut.test");
  auto shown = support::cabinetOf(C, z);
  ASSERT_EQ(shown.size(), 2u);
  EXPECT_EQ(shown[0].plan, "month");
  EXPECT_EQ(shown[1].plan, "quarter");
  EXPECT_EQ(shown, support::cabinetOf(D, z));
  EXPECT_EQ(
      support::postForm(C, "/register", {{"email", "wes@cut.test"}, {"password", "p-password"}})
          .status,
      303);
}

TEST_F(TwoInstances, RandomTokensReachTheDatabaseAtALimitedRate) {
  pg->query("ALTER SYSTEM SET log_statement = 'all'");
  pg->query("SELECT pg_reload_conf()");
  // The reload is signalled, not waited for: wait until a new session sees the setting.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (pg->query("SHOW log_statement")[0][0] != "all") {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the setting never took";
    std::this_thread::sleep_for(20ms);
  }
  const std::string kLookup = "execute find_session";
  auto lookups = [&] { return support::countLines(pg->log(), kLookup); };
  const int before = lookups();

  // One stale token presented again and again is looked up once.
  std::string stale = randomToken();
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(support::get(a->port(), "/cabinet", support::cookie(stale)).status, 303);
  }
  EXPECT_LE(lookups() - before, 1);

  // A flood of distinct random tokens: every request is answered, and the database
  // sees no more lookups than the cap allows.
  const int middle = lookups();
  auto start = std::chrono::steady_clock::now();
  std::atomic<int> answered{0};
  std::vector<std::thread> flood;
  for (int t = 0; t < 8; ++t) {
    flood.emplace_back([&] {
      for (int i = 0; i < 250; ++i) {
        if (support::get(a->port(), "/", support::cookie(randomToken())).status == 200) {
          ++answered;
        }
      }
    });
  }
  for (auto& t : flood) {
    t.join();
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(answered, 2000);
  const double allowed = 200 + 200 * seconds + 5;
  EXPECT_LE(lookups() - middle, allowed) << "in " << seconds << " s";
}

}  // namespace
