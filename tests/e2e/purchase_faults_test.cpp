// Every purchase accounted for on one SQLite instance: kill -9 at each step of a purchase and
// of the journal's replay, writes that fail, a damaged journal, and the operator's listing.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "pages/texts.h"
#include "store/journal.h"
#include "support/cluster.h"
#include "support/files.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using support::ShownPurchase;

using pages::texts::kNothingBought;

using support::readFile;

// Bytes in every journal of the directory.
std::uintmax_t journalBytes(const fs::path& dir) {
  // Looks at the directory itself, not below it. The sum is 0 both when there is no journal and
  // when the journals are empty, which the tests read as nothing left to replay.
  std::uintmax_t n = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".journal") {
      n += fs::file_size(e.path());
    }
  }
  return n;
}

// A request that the server may die under: the reply, or status 0 when there was none.
support::Reply buyOrNothing(int port, const std::string& token, const std::string& plan) {
  // A server killed in the middle of a request breaks the connection, which surfaces here as an
  // exception; the tests go on to look at how the process ended.
  try {
    return support::buy(port, token, plan);
  } catch (const std::exception&) {
    return {};
  }
}

class PurchaseFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    tree = support::copyOfProjectTree();
    env = service.storefrontEnv();
    // A relative path, resolved against the directory the server runs in, so the database lands in
    // the tree and goes away with it.
    env["DATABASE_URL"] = "sqlite:shop.db";
  }
  void TearDown() override { fs::remove_all(tree); }

  // The fault is put into a copy of env, so it affects this run alone and the next start() is free
  // of it.
  std::unique_ptr<support::Storefront> start(const std::string& fault = {}) {
    auto e = env;
    if (!fault.empty()) {
      e["STOREFRONT_FAULT"] = fault;
    }
    return std::make_unique<support::Storefront>(e, tree);
  }

  // Checks that every configuration the service sold is listed as bought, or stands as an
  // unknown outcome, exactly once; the number of unknown outcomes.
  static std::size_t expectEverySaleAccountedFor(const std::vector<ShownPurchase>& shown,
                                                 const std::vector<std::string>& sold) {
    // A set drops duplicates, so comparing its size with the list's at the end shows whether the
    // service sold an address twice.
    std::set<std::string> soldSet(sold.begin(), sold.end());
    std::set<std::string> bought;
    std::size_t unknown = 0;
    for (const auto& p : shown) {
      if (p.state == "bought") {
        const std::string address = support::addressIn(p.config);
        EXPECT_TRUE(soldSet.contains(address)) << "listed but never sold: " << address;
        // insert reports false in second when the address is already there, which is how a
        // purchase shown twice is caught.
        EXPECT_TRUE(bought.insert(address).second) << "listed twice: " << address;
      } else {
        EXPECT_EQ(p.state, "unknown") << "still pending after a restart";
        EXPECT_EQ(p.reference.size(), 9u);
        ++unknown;
      }
    }
    EXPECT_EQ(soldSet.size(), sold.size()) << "the service sold one address twice";
    // Not an equality, because an unknown outcome may be a purchase that was never sold. Killed
    // after the pending commit, the user has 1 sale, 1 bought and 1 unknown: 1 <= 2. Killed after
    // the answer there are 2 sales: 2 <= 2.
    EXPECT_LE(sold.size(), bought.size() + unknown) << "a configuration sold is missing";
    return unknown;
  }

  support::StandIn service;
  fs::path tree;
  std::map<std::string, std::string> env;
};

// `storefront purchases --unknown` run in `tree` with DATABASE_URL from `env`.
std::pair<int, std::string> runListing(const fs::path& tree,
                                       const std::map<std::string, std::string>& env) {
  // env -C changes the directory first, so that a relative DATABASE_URL means the same file as it
  // does for the server; the NAME=VALUE arguments have to come before the program.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", tree.string()};
  for (const auto& [k, v] : env) {
    argv.push_back(k + "=" + v);
  }
  argv.push_back(STOREFRONT_BIN);
  argv.push_back("purchases");
  argv.push_back("--unknown");
  return support::runCommand(argv, 30s);
}

// Each case uses three instances or more: one buys a first plan undisturbed, one buys the second
// under the fault and dies, and a clean one has to recover. The cases share one database and one
// service, so every case has its own user and sales are compared with the count before it.
TEST_F(PurchaseFaults, EveryConfigurationSoldIsListedAfterAKillAtEachStep) {
  struct Case {
    std::string name;
    std::string fault;  // STOREFRONT_FAULT of the run that buys the second plan
    bool testKills;     // the process is killed by the test after the reply
    std::string state;  // how the second purchase stands after the restart
    bool sold;          // whether the service sold it
  } cases[] = {
      {"after the pending commit", "after-pending:kill", false, "unknown", false},
      {"after the service answered", "after-answer:kill", false, "unknown", true},
      {"between the outcome commit and the reply", "after-outcome:kill", false, "bought", true},
      {"with the outcome only in the journal", "outcome-commit:fail,replay:fail", true, "bought",
       true},
      {"in the middle of the journal's replay", "outcome-commit:fail,mid-replay:kill", false,
       "bought", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "case" + std::to_string(round++) + "@faults.test";
    std::string token;
    {
      auto sf = start();
      token = support::signUpAndIn(sf->port(), email);
      ASSERT_EQ(support::buy(sf->port(), token, "month").status, 303);
      sf->process().kill();
    }
    // The last sale so far is this user's first plan, found later at index soldBefore - 1.
    const std::size_t soldBefore = service.sold().size();
    {
      auto sf = start(c.fault);
      auto reply = buyOrNothing(sf->port(), token, "year");
      if (c.testKills) {
        // These two faults stop short of killing the server, so the buyer must get the normal
        // redirect although the outcome commit failed.
        ASSERT_EQ(reply.status, 303) << reply.raw.substr(0, 300);
        // Shown from the journal by the instance that holds it.
        auto shown = support::cabinetOf(sf->port(), token);
        ASSERT_EQ(shown.size(), 2u);
        EXPECT_EQ(shown[1].state, "bought");
        // Bytes in the journal prove that the outcome went there, so the restart below really has
        // something to replay.
        EXPECT_GT(journalBytes(tree), 0u);
        sf->process().kill();
      } else {
        // 128 + 9 = 137 is the usual way to report a death by signal 9, SIGKILL: the server must
        // have died of the fault and not exited by itself.
        EXPECT_EQ(sf->process().waitExit(20s), 128 + 9) << sf->process().stderrText();
      }
      EXPECT_EQ(service.sold().size(), soldBefore + (c.sold ? 1 : 0));
    }
    auto sf = start();
    const std::string log = sf->process().stderrText();
    auto shown = support::cabinetOf(sf->port(), token);
    // Fatal, since the lines below index both entries.
    ASSERT_EQ(shown.size(), 2u);
    EXPECT_EQ(shown[0].state, "bought");
    EXPECT_EQ(shown[0].plan, "month");
    EXPECT_EQ(shown[1].plan, "year");
    EXPECT_EQ(shown[1].state, c.state);
    // What this user bought: the first sale and, when sold, the last one.
    std::vector<std::string> mine = {service.sold()[soldBefore - 1]};
    if (c.sold) {
      mine.push_back(service.sold().back());
    }
    const std::size_t unknown = expectEverySaleAccountedFor(shown, mine);
    EXPECT_EQ(journalBytes(tree), 0u) << "replayed and emptied before serving";
    if (c.testKills) {
      EXPECT_EQ(support::countLines(log, "replayed from the journal: bought"), 1) << log;
    }
    // The operator's listing names exactly the unknown outcomes.
    auto [status, listing] = runListing(tree, env);
    EXPECT_EQ(status, 0) << listing;
    EXPECT_EQ(support::countLines(listing, "\t\"" + email + "\"\t"), static_cast<int>(unknown))
        << listing;
    if (unknown > 0) {
      EXPECT_NE(listing.find(shown[1].reference + "\t"), std::string::npos) << listing;
      EXPECT_NE(listing.find("\"" + email + "\"\t\"year\""), std::string::npos) << listing;
    }
    // A restart changes nothing.
    sf->process().kill();
    // start() runs before the assignment destroys the old object, so without the kill above two
    // instances would share the database for a moment.
    sf = start();
    // Compares the whole list, so a second start may neither replay a purchase again nor change
    // how an unknown one stands.
    EXPECT_EQ(support::cabinetOf(sf->port(), token), shown);
    sf->process().kill();
  }
}

// A purchase may be refused only before the service is asked; once it has sold, the sale has to be
// kept even though the database can take no more.
TEST_F(PurchaseFaults, WritesThatFailBuyNothingOrRecordWhatWasBought) {
  std::string token;
  {
    auto sf = start();
    token = support::signUpAndIn(sf->port(), "full@faults.test");
    ASSERT_EQ(support::buy(sf->port(), token, "month").status, 303);
    sf->process().kill();
  }
  // Files may grow no further than a little past their size now, as on a full disk: the
  // database's log soon cannot take another commit.
  std::uintmax_t largest = 0;
  for (const auto& e : fs::directory_iterator(tree)) {
    // The prefix also takes in the files SQLite keeps beside the database, such as its write-ahead
    // log.
    if (e.path().filename().string().starts_with("shop.db")) {
      largest = std::max(largest, fs::file_size(e.path()));
    }
  }
  int refused = 0, bought = 0;
  {
    const int port = support::freePort();
    auto e = env;
    e["APP_ADDR"] = "127.0.0.1:" + std::to_string(port);
    support::Process p;
    // Has to come before start(), which is why this run uses a bare Process and picks its own
    // port. The limit applies to each file by itself, so a journal that starts small still has
    // room when the database's log has none.
    p.setFileSizeLimit(largest + 16 * 1024);
    p.start(STOREFRONT_BIN, tree, e);
    ASSERT_TRUE(p.waitForPort(port)) << p.stderrText();
    // Enough attempts to run into the limit; even rounds ask for "year", odd ones for "quarter".
    for (int i = 0; i < 60; ++i) {
      const std::size_t soldBefore = service.sold().size();
      auto r = support::buy(port, token, i % 2 ? "quarter" : "year");
      if (r.status == 503) {
        EXPECT_NE(r.body.find(kNothingBought), std::string::npos) << r.body.substr(0, 300);
        EXPECT_EQ(service.sold().size(), soldBefore) << "refused, yet the service was asked";
        ++refused;
      } else {
        EXPECT_EQ(r.status, 303) << r.raw.substr(0, 300);
        ++bought;
      }
    }
    EXPECT_GT(refused, 0) << "the writes never failed: the test saw no full disk";
    // What this instance shows: every sale, once.
    auto shown = support::cabinetOf(port, token);
    // The whole sold list can be used here, as this test has a single user; no outcome may be left
    // unknown.
    EXPECT_EQ(expectEverySaleAccountedFor(shown, service.sold()), 0u);
    EXPECT_EQ(shown.size(), service.sold().size());
    p.kill();
  }
  // With room again: the same list, all of it in the database.
  auto sf = start();
  auto shown = support::cabinetOf(sf->port(), token);
  // The first plan plus each redirect counted above: had 40 of the 60 been refused, 1 + 20 = 21
  // purchases would be listed.
  EXPECT_EQ(shown.size(), static_cast<std::size_t>(1 + bought));
  EXPECT_EQ(expectEverySaleAccountedFor(shown, service.sold()), 0u);
  EXPECT_EQ(shown.size(), service.sold().size());
  EXPECT_EQ(journalBytes(tree), 0u);
}

TEST_F(PurchaseFaults, ADamagedJournalStopsStartUpAndIsLeftAsItIs) {
  // The name comes from the store's own function, so that start-up takes the file for a journal.
  const fs::path journal = tree / store::journalFileName("00000000000000ab");
  const std::string bytes = "o 0badc0de not an entry of ours\n";
  std::ofstream(journal, std::ios::binary) << bytes;
  const int port = support::freePort();
  auto e = env;
  e["APP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  support::Process p;
  p.start(STOREFRONT_BIN, tree, e);
  // The server must give up by itself with status 1, within 20 seconds.
  ASSERT_EQ(p.waitExit(20s), 1) << p.stderrText();
  const std::string log = p.stderrText();
  EXPECT_EQ(support::countLines(log, "open store: journal " + journal.string() + " is damaged"), 1)
      << log;
  // One newline means the message about the damage is the only line logged.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_EQ(log.find("server started"), std::string::npos);
  EXPECT_EQ(readFile(journal), bytes) << "the journal was changed";
}

// Status 2 goes with a wrong command line, answered by the usage text; status 1 with a listing
// that cannot be made; 0 with one that can.
TEST_F(PurchaseFaults, TheCommandLineListsOrRefusesAndNeverStartsAServer) {
  struct Case {
    std::vector<std::string> args;
    std::string databaseUrl;
    int status;
    std::string output;
  } cases[] = {
      {{"--bogus"}, "sqlite:shop.db", 2, "usage: storefront"},
      {{"purchases"}, "sqlite:shop.db", 2, "usage: storefront"},
      {{"purchases", "--unknown", "extra"}, "sqlite:shop.db", 2, "usage: storefront"},
      {{"purchases", "--unknown"}, "", 1, "DATABASE_URL is not set"},
      {{"purchases", "--unknown"}, "sqlite:missing.db", 1, "missing.db"},
      {{"purchases", "--unknown"}, "sqlite:shop.db", 0, ""},
  };
  { start()->process().kill(); }  // makes shop.db
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.databaseUrl);
    // A free port of its own, so that a server started by mistake could listen and would give
    // itself away by its "server started" line.
    const int port = support::freePort();
    std::vector<std::string> argv = {"/usr/bin/env",
                                     "-C",
                                     tree.string(),
                                     "APP_ADDR=127.0.0.1:" + std::to_string(port),
                                     "DATABASE_URL=" + c.databaseUrl,
                                     STOREFRONT_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    auto [status, output] = support::runCommand(argv, 30s);
    EXPECT_EQ(status, c.status) << output;
    EXPECT_NE(output.find(c.output), std::string::npos) << output;
    EXPECT_EQ(output.find("server started"), std::string::npos) << output;
    // SQLite creates a missing file when opened in its default mode; a listing must not leave an
    // empty database behind.
    EXPECT_FALSE(fs::exists(tree / "missing.db"));
  }
}

}  // namespace
