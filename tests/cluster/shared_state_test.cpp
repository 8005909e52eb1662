// Two storefronts on one PostgreSQL behave as one store.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <latch>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "two_instances.h"

namespace {

using namespace std::chrono_literals;
using cluster::TwoInstances;
using support::signedInAs;

TEST_F(TwoInstances, AccountsSessionsAndPurchasesAreSharedAcrossInstances) {
  const int A = a->port(), B = b->port();
  const std::string email = "ann@shared.test";

  // Registered on A, signed in on B; the session made on B is valid on A at once.
  std::string t1 = registerAndSignIn(A, B, email);
  EXPECT_EQ(signedInAs(A, t1), email);
  EXPECT_EQ(signedInAs(B, t1), email);

  // The e-mail is taken on every instance, and the first password stays in force.
  auto again =
      support::postForm(B, "/register", {{"email", email}, {"password", "other-password"}});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("User already exists."), std::string::npos);
  auto wrong = support::postForm(A, "/login", {{"email", email}, {"password", "other-password"}});
  EXPECT_NE(wrong.body.find("Invalid credentials."), std::string::npos);

  // Purchases through both instances are listed by both, in the order recorded.
  const std::vector<std::pair<int, std::string>> buys = {
      {A, "month"}, {B, "quarter"}, {A, "year"}, {B, "month"}, {B, "year"}};
  for (const auto& [port, plan] : buys) {
    auto r = support::buy(port, t1, plan);
    ASSERT_EQ(r.status, 303) << r.raw.substr(0, 400);
  }
  auto rows = pg->query(
      "SELECT convert_from(plan, 'UTF8'), convert_from(config_raw, 'UTF8') FROM purchases"
      " ORDER BY seq");
  ASSERT_EQ(rows.size(), buys.size());
  std::vector<support::ShownPurchase> expected;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(rows[i][0], buys[i].second);
    expected.push_back({rows[i][0], rows[i][1], false, "bought", ""});
  }
  EXPECT_EQ(support::cabinetOf(A, t1), expected);
  EXPECT_EQ(support::cabinetOf(B, t1), expected);

  // A buy form is spent once, whichever instance it is sent to again.
  std::smatch m;
  std::string page = support::get(A, "/cabinet", support::cookie(t1)).body;
  ASSERT_TRUE(
      std::regex_search(page, m, std::regex(R"re(name="purchase_token" value="([^"]+)")re")));
  const std::string form = m[1].str();
  for (int port : {A, B, A}) {
    auto r = support::postForm(port, "/buy", {{"plan", "year"}, {"purchase_token", form}},
                               support::cookie(t1));
    EXPECT_EQ(r.status, 303);
  }
  EXPECT_EQ(pg->query("SELECT count(*) FROM purchases")[0][0], std::to_string(buys.size() + 1));
  EXPECT_EQ(support::cabinetOf(B, t1).size(), buys.size() + 1);

  // A sign-out on one instance ends the session on the other within a second, and
  // leaves the user's other sessions alone.
  std::string t2 = signIn(A, email);
  struct Case {
    std::string token;
    int signOutAt, checkAt;
  } cases[] = {{t1, A, B}, {t2, B, A}};
  for (const auto& c : cases) {
    ASSERT_EQ(signedInAs(c.checkAt, c.token), email);
    auto out = support::get(c.signOutAt, "/logout", support::cookie(c.token));
    ASSERT_EQ(out.status, 303);
    auto deadline = std::chrono::steady_clock::now() + 1s;
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      ended = !signedInAs(c.checkAt, c.token).has_value();
    }
    EXPECT_TRUE(ended) << "still signed in on the other instance a second after signing out";
    EXPECT_FALSE(signedInAs(c.signOutAt, c.token).has_value());
  }
  std::string t3 = signIn(B, email);
  auto out = support::get(A, "/logout", support::cookie(t1));  // an ended token again
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(signedInAs(A, t3), email);

  // Sessions are kept by digest only, and no log line shows the password.
  auto digests = pg->query("SELECT token_digest FROM sessions");
  ASSERT_EQ(digests.size(), 1u);
  EXPECT_EQ(digests[0][0], support::sessionDigest(t3));
  for (auto* sf : {a.get(), b.get()}) {
    std::string log = sf->process().stderrText();
    EXPECT_EQ(log.find(support::Postgres::kPassword), std::string::npos) << log;
    EXPECT_EQ(support::countLines(log, "state kept in postgres://storefront:***@127.0.0.1:"), 1)
        << log;
  }
}

TEST_F(TwoInstances, APurchaseIsListedByTheNextInstanceAtOnceEvenOnABusyMachine) {
  const int ports[2] = {a->port(), b->port()};
  std::string token = registerAndSignIn(ports[0], ports[1], "busy@shared.test");
  // Other work on every core delays the instances' change feeds.
  std::atomic<bool> stop{false};
  std::vector<std::thread> spinners;
  for (int i = 0; i < 6; ++i) {
    spinners.emplace_back([&] {
      while (!stop) {
      }
    });
  }
  for (std::size_t n = 1; n <= 20; ++n) {
    const int buyAt = ports[n % 2], readAt = ports[(n + 1) % 2];
    ASSERT_EQ(support::buy(buyAt, token, "month").status, 303);
    // The customer is sent to the cabinet, and lands on the other instance.
    EXPECT_EQ(support::cabinetOf(readAt, token).size(), n);
  }
  stop = true;
  for (auto& t : spinners) {
    t.join();
  }
}

TEST_F(TwoInstances, ExactlyOneOfTwoSimultaneousRegistrationsOfAnEmailSucceeds) {
  constexpr int kEmails = 100;
  const int ports[2] = {a->port(), b->port()};
  std::vector<int> status(2 * kEmails);
  std::vector<std::string> body(2 * kEmails);
  std::latch ready(2 * kEmails);
  std::vector<std::thread> threads;
  for (int i = 0; i < 2 * kEmails; ++i) {
    threads.emplace_back([&, i] {
      const int email = i / 2, side = i % 2;
      std::string form =
          support::urlEncodeForm({{"email", "racer" + std::to_string(email) + "@shared.test"},
                                  {"password", "password-" + std::to_string(side)}});
      std::string req =
          "POST /register HTTP/1.1\r\nHost: t\r\nContent-Type: "
          "application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(form.size()) + "\r\n\r\n" + form;
      ready.arrive_and_wait();
      // Hashing 200 passwords on a shared machine takes a while: a generous bound.
      support::Connection conn(ports[side], 120s);
      conn.send(req);
      auto reply = conn.read();
      status[i] = reply.status;
      body[i] = reply.body;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  int created = 0, refused = 0;
  for (int e = 0; e < kEmails; ++e) {
    int winners = 0;
    for (int side = 0; side < 2; ++side) {
      int i = 2 * e + side;
      if (status[i] == 303) {
        ++winners;
        ++created;
      } else if (status[i] == 200 && body[i].find("User already exists.") != std::string::npos) {
        ++refused;
      } else {
        ADD_FAILURE() << "registration " << i << ": status " << status[i] << " "
                      << body[i].substr(0, 300);
      }
    }
    EXPECT_EQ(winners, 1) << "e-mail " << e;
  }
  EXPECT_EQ(created, kEmails);
  EXPECT_EQ(refused, kEmails);
  EXPECT_EQ(pg->query("SELECT count(*) FROM users")[0][0], std::to_string(kEmails));

  // The winner's password is the one in force, on both instances.
  for (int e = 0; e < 3; ++e) {
    int winner = status[2 * e] == 303 ? 0 : 1;
    std::string email = "racer" + std::to_string(e) + "@shared.test";
    for (int port : ports) {
      auto ok = support::postForm(
          port, "/login", {{"email", email}, {"password", "password-" + std::to_string(winner)}});
      EXPECT_EQ(ok.status, 303) << email;
      auto no = support::postForm(
          port, "/login",
          {{"email", email}, {"password", "password-" + std::to_string(1 - winner)}});
      EXPECT_NE(no.body.find("Invalid credentials."), std::string::npos) << email;
    }
  }
}

}  // namespace
