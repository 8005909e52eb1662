// Every purchase accounted for on two instances sharing PostgreSQL: kill -9 at each step, an
// outage while both sell, and a sign-out made during the outage.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "pages/shop.h"
#include "pages/texts.h"
#include "two_instances.h"

namespace {

using namespace std::chrono_literals;
using cluster::TwoInstances;
using cluster::waitForLog;
using support::ShownPurchase;

using pages::texts::kNothingBought;
constexpr char kLost[] = "database connection lost";
constexpr char kBack[] = "database connection back";

// Polls `done` for at most `limit`.
bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) {
      return false;
    }
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

support::Reply buyOrNothing(int port, const std::string& token, const std::string& plan) {
  try {
    return support::buy(port, token, plan);
  } catch (const std::exception&) {
    return {};  // the instance died under the request
  }
}

// The addresses of the configurations a cabinet lists as bought.
std::multiset<std::string> boughtAddresses(const std::vector<ShownPurchase>& shown) {
  std::multiset<std::string> out;
  for (const auto& p : shown) {
    if (p.state == "bought") {
      out.insert(support::addressIn(p.config));
    }
  }
  return out;
}

TEST_F(TwoInstances, EveryConfigurationSoldIsListedOnBothInstancesAfterAKillAtEachStep) {
  struct Case {
    std::string name;
    std::string fault;      // STOREFRONT_FAULT of the instance that buys the second plan
    bool testKills;         // killed by the test after the reply
    std::string meanwhile;  // how the other instance shows it before the restart
    std::string state;      // how both show it after the restart
    bool sold;
  } cases[] = {
      {"after the pending commit", "after-pending:kill", false, "pending", "unknown", false},
      {"after the service answered", "after-answer:kill", false, "pending", "unknown", true},
      {"between the outcome commit and the reply", "after-outcome:kill", false, "bought", "bought",
       true},
      {"with the outcome only in the journal", "outcome-commit:fail,replay:fail", true, "pending",
       "bought", true},
      {"in the middle of the journal's replay", "outcome-commit:fail,mid-replay:kill", false,
       "bought", "bought", true},
  };
  int round = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string email = "kill" + std::to_string(round++) + "@faults.test";
    const std::string token = registerAndSignIn(a->port(), b->port(), email);
    ASSERT_EQ(support::buy(a->port(), token, "month").status, 303);
    const std::string first = service->sold().back();

    a->process().kill();
    a = startInstance({}, {{"STOREFRONT_FAULT", c.fault}});
    const std::size_t soldBefore = service->sold().size();
    auto reply = buyOrNothing(a->port(), token, "year");
    if (c.testKills) {
      ASSERT_EQ(reply.status, 303) << reply.raw.substr(0, 300);
      auto here = support::cabinetOf(a->port(), token);
      ASSERT_EQ(here.size(), 2u);
      EXPECT_EQ(here[1].state, "bought") << "shown from the journal where it is held";
    } else {
      EXPECT_EQ(a->process().waitExit(20s), 128 + 9) << a->process().stderrText();
    }
    EXPECT_EQ(service->sold().size(), soldBefore + (c.sold ? 1 : 0));
    // Elsewhere it is never missing: being saved until its outcome arrives.
    EXPECT_TRUE(eventually([&] {
      auto there = support::cabinetOf(b->port(), token);
      return there.size() == 2 && there[1].state == c.meanwhile;
    })) << "the other instance shows it as "
        << support::cabinetOf(b->port(), token).back().state;
    if (c.meanwhile == "pending") {
      EXPECT_EQ(support::cabinetOf(b->port(), token)[1].reference.size(), 9u);
    }
    a->process().kill();

    a = startInstance();
    std::vector<ShownPurchase> shown;
    EXPECT_TRUE(eventually([&] {
      shown = support::cabinetOf(a->port(), token);
      return shown.size() == 2 && shown[1].state == c.state &&
             support::cabinetOf(b->port(), token) == shown;
    })) << "a shows "
        << shown.back().state << ", b " << support::cabinetOf(b->port(), token).back().state;
    std::multiset<std::string> expected = {first};
    if (c.sold) {
      expected.insert(service->sold().back());
    }
    auto bought = boughtAddresses(shown);
    if (c.state == "bought") {
      EXPECT_EQ(bought, expected);
    } else {
      EXPECT_EQ(bought, std::multiset<std::string>{first});
      EXPECT_EQ(shown[1].reference.size(), 9u);
    }
    // A restart of either changes nothing.
    b->process().kill();
    b = startInstance();
    EXPECT_EQ(support::cabinetOf(b->port(), token), shown);
    EXPECT_EQ(support::cabinetOf(a->port(), token), shown);
  }
  EXPECT_EQ(pg->query("SELECT count(*) FROM purchases WHERE state = 'pending'")[0][0], "0");
}

TEST_F(TwoInstances, PurchasesThroughAnOutageAreEachBoughtAndListedOrNotMadeAtAll) {
  // A slow service, so that purchases are in the middle of their call when the database goes.
  service = std::make_unique<support::StandIn>(300);
  a = startInstance();
  b = startInstance();
  const int ports[2] = {a->port(), b->port()};
  constexpr int kBuyers = 4;
  std::vector<std::string> tokens;
  for (int i = 0; i < kBuyers; ++i) {
    tokens.push_back(registerAndSignIn(ports[i % 2], ports[(i + 1) % 2],
                                       "buyer" + std::to_string(i) + "@outage.test"));
  }
  std::atomic<bool> stop{false};
  std::atomic<int> bought{0}, refused{0};
  std::mutex badMu;
  std::vector<std::string> bad;
  std::vector<std::thread> buyers;
  for (int i = 0; i < kBuyers; ++i) {
    buyers.emplace_back([&, i] {
      for (int n = 0; !stop; ++n) {
        support::Reply r;
        try {
          r = support::buy(ports[(i + n) % 2], tokens[i], n % 2 ? "month" : "year");
        } catch (const std::exception& e) {
          r.raw = std::string("no reply: ") + e.what();
        }
        if (r.status == 303 && r.header("Location") == "/cabinet") {
          ++bought;
        } else if (r.status == 503 && r.body.find(kNothingBought) != std::string::npos) {
          ++refused;
          std::this_thread::sleep_for(100ms);
        } else {
          std::lock_guard lock(badMu);
          bad.push_back(r.raw.substr(0, 300));
        }
      }
    });
  }
  std::this_thread::sleep_for(1500ms);
  pg->stop();
  for (auto* sf : {a.get(), b.get()}) {
    EXPECT_TRUE(waitForLog(sf->process(), kLost)) << sf->process().stderrText();
  }
  std::this_thread::sleep_for(3s);
  pg->start();
  for (auto* sf : {a.get(), b.get()}) {
    EXPECT_TRUE(waitForLog(sf->process(), kBack)) << sf->process().stderrText();
  }
  std::this_thread::sleep_for(1500ms);
  stop = true;
  for (auto& t : buyers) {
    t.join();
  }
  ASSERT_TRUE(bad.empty()) << bad.size() << " bad replies, first: " << bad.front() << "\n"
                           << a->process().stderrText() << b->process().stderrText();
  EXPECT_GT(refused, 0) << "the outage refused nothing: the test saw no outage";
  const int journaled = support::countLines(a->process().stderrText(), ", journaled: ") +
                        support::countLines(b->process().stderrText(), ", journaled: ");
  EXPECT_GT(journaled, 0) << "no outcome had to wait in a journal";

  // Every configuration sold is bought, once, on each instance; both list the same.
  auto check = [&](const std::string& when) {
    SCOPED_TRACE(when);
    std::multiset<std::string> onA, onB;
    for (const auto& token : tokens) {
      std::vector<ShownPurchase> shownA;
      EXPECT_TRUE(eventually([&] {
        shownA = support::cabinetOf(a->port(), token);
        return shownA == support::cabinetOf(b->port(), token);
      })) << "the instances differ";
      for (const auto& p : shownA) {
        EXPECT_EQ(p.state, "bought");
      }
      auto mine = boughtAddresses(shownA);
      onA.insert(mine.begin(), mine.end());
      mine = boughtAddresses(support::cabinetOf(b->port(), token));
      onB.insert(mine.begin(), mine.end());
    }
    auto sold = service->sold();
    const std::multiset<std::string> soldSet(sold.begin(), sold.end());
    EXPECT_EQ(onA, soldSet);
    EXPECT_EQ(onB, soldSet);
    EXPECT_EQ(static_cast<int>(sold.size()), bought.load());
  };
  check("after the outage");
  a->process().kill();
  a = startInstance();
  check("after a restart of one");
  b->process().kill();
  b = startInstance();
  check("after a restart of the other");
}

TEST_F(TwoInstances, ASignOutDuringAnOutageIsHonouredEverywhereWithinASecondOfTheReturn) {
  const std::string token = registerAndSignIn(a->port(), b->port(), "leaver@outage.test");
  const std::string other = signIn(b->port(), "leaver@outage.test");
  ASSERT_EQ(support::signedInAs(b->port(), token), "leaver@outage.test");
  pg->stop();
  for (auto* sf : {a.get(), b.get()}) {
    ASSERT_TRUE(waitForLog(sf->process(), kLost)) << sf->process().stderrText();
  }
  // Recorded in the journal: the session ends here at once and the cookie is cleared.
  auto out = support::get(a->port(), "/logout", support::cookie(token));
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Location"), "/");
  EXPECT_EQ(out.header("Set-Cookie"), pages::kSignOutCookie);
  EXPECT_EQ(support::signedInAs(a->port(), token), std::nullopt);
  std::this_thread::sleep_for(1s);

  pg->start();
  const auto back = std::chrono::steady_clock::now();
  ASSERT_TRUE(eventually(
      [&] {
        return !support::signedInAs(a->port(), token) && !support::signedInAs(b->port(), token);
      },
      5s));
  const auto took = std::chrono::steady_clock::now() - back;
  EXPECT_LE(took, 1s) << "honoured everywhere after "
                      << std::chrono::duration_cast<std::chrono::milliseconds>(took).count()
                      << " ms";
  // The user's other session is untouched, and the ending survives restarts.
  EXPECT_EQ(support::signedInAs(a->port(), other), "leaver@outage.test");
  a->process().kill();
  a = startInstance();
  EXPECT_EQ(support::signedInAs(a->port(), token), std::nullopt);
  EXPECT_EQ(pg->query("SELECT count(*) FROM sessions")[0][0], "1");
}

}  // namespace
