// Load on the storefront: thousands of idle keep-alive connections held open while users
// register, sign in and buy, and a thousand concurrent purchases by a hundred users.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stub_service.h"

namespace {

using namespace std::chrono_literals;

// A service that sells "config for <plan>", refusing plans that end in "!" with a 500.
std::unique_ptr<support::StubService> sellingService(std::chrono::milliseconds delay = 0ms) {
  return std::make_unique<support::StubService>([delay](http::Response& w, http::Request& r) {
    std::string body = r.body ? r.body->readAll(1 << 20).value_or("") : "";
    std::string plan(boost::json::parse(body).at("plan").as_string());
    if (delay.count() > 0) {
      std::this_thread::sleep_for(delay);
    }
    if (plan.ends_with("!")) {
      w.status = 500;
      w.body = "no";
      return;
    }
    w.headers.set("Content-Type", "application/json");
    w.body = boost::json::serialize(boost::json::object{{"config", "config for " + plan}});
  });
}

TEST(StressLoad, TwoThousandKeepAliveConnectionsHeldWhileOthersRegisterSignInAndBuy) {
  constexpr int kIdle = 2000;
  stress::raiseDescriptorLimit(8192);  // the storefront started below inherits it
  auto service = sellingService();
  support::Storefront sf({{"API_BASE_URL", service->baseURL()}, {"API_KEY", "load-key"}});
  const int port = sf.port();

  // Each idle connection is proven served once, then kept open without a word.
  std::vector<std::unique_ptr<support::Connection>> idle;
  idle.reserve(kIdle);
  for (int i = 0; i < kIdle; ++i) {
    auto c = std::make_unique<support::Connection>(port, 30s);
    c->send("GET /static/style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    idle.push_back(std::move(c));
  }
  for (auto& c : idle) {
    ASSERT_EQ(c->read().status, 200);
  }

  // Meanwhile 20 users register, sign in and buy twice each.
  std::atomic<int> served{0};
  std::vector<std::thread> users;
  for (int u = 0; u < 20; ++u) {
    users.emplace_back([&, u] {
      const std::string email = "busy" + std::to_string(u) + "@example.com";
      const std::string token = support::signUpAndIn(port, email);
      if (token.size() != 64) {
        return;
      }
      bool ok = stress::buy(port, token, "month").status == 303 &&
                stress::buy(port, token, "year").status == 303;
      auto page = support::get(port, "/cabinet", {{"Cookie", stress::cookie(token)}});
      ok = ok && page.status == 200 &&
           stress::listedPlans(page.body) == std::vector<std::string>{"month", "year"};
      if (ok) {
        ++served;
      }
    });
  }
  for (auto& t : users) {
    t.join();
  }
  EXPECT_EQ(served.load(), 20);
  EXPECT_EQ(service->received().size(), 40u);

  // The idle connections are all still open and still answer.
  int answered = 0;
  for (auto& c : idle) {
    c->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  }
  for (auto& c : idle) {
    answered += c->read().status == 200 ? 1 : 0;
  }
  EXPECT_EQ(answered, kIdle);
  EXPECT_FALSE(sf.process().waitExit(0ms).has_value()) << sf.process().stderrText();
}

TEST(StressLoad, HundredUsersMakeAThousandConcurrentPurchasesEachRecordedOnceInOrder) {
  constexpr int kUsers = 100;
  constexpr int kEach = 10;
  stress::raiseDescriptorLimit(4096);
  auto service = sellingService(5ms);
  support::Storefront sf({{"API_BASE_URL", service->baseURL()}, {"API_KEY", "load-key"}});
  const int port = sf.port();

  std::vector<std::string> tokens(kUsers);
  {
    std::vector<std::thread> signing;
    for (int u = 0; u < kUsers; ++u) {
      signing.emplace_back(
          [&, u] { tokens[u] = support::signUpAndIn(port, "u" + std::to_string(u) + "@x"); });
    }
    for (auto& t : signing) {
      t.join();
    }
  }

  // Two buyers per user, so that one user's purchases also overlap; every fourth plan
  // is refused by the service. Each buyer's own purchases follow one another.
  std::vector<std::vector<std::string>> succeeded(kUsers * 2);
  std::atomic<int> unexpected{0};
  std::vector<std::thread> buyers;
  for (int b = 0; b < kUsers * 2; ++b) {
    buyers.emplace_back([&, b] {
      const int u = b / 2;
      for (int i = 0; i < kEach / 2; ++i) {
        const std::string plan =
            "p" + std::to_string(b) + "-" + std::to_string(i) + (i % 4 == 3 ? "!" : "");
        support::Reply r = stress::buy(port, tokens[u], plan, 60s);
        if (r.status == 303) {
          succeeded[b].push_back(plan);
        } else if (r.status != 200 ||
                   r.body.find("API error: remote status: 500") == std::string::npos) {
          ++unexpected;
        }
      }
    });
  }
  for (auto& t : buyers) {
    t.join();
  }
  EXPECT_EQ(unexpected.load(), 0);
  EXPECT_EQ(service->received().size(), static_cast<std::size_t>(kUsers * kEach));

  std::size_t total = 0;
  for (int u = 0; u < kUsers; ++u) {
    auto page = support::get(port, "/cabinet", {{"Cookie", stress::cookie(tokens[u])}});
    ASSERT_EQ(page.status, 200);
    const auto plans = stress::listedPlans(page.body);
    const auto configs = stress::listedConfigs(page.body);
    ASSERT_EQ(plans.size(), configs.size());
    // Exactly the successful purchases of this user's two buyers, each once...
    const auto& first = succeeded[u * 2];
    const auto& second = succeeded[u * 2 + 1];
    ASSERT_EQ(plans.size(), first.size() + second.size()) << "user " << u;
    // ...and each buyer's in the order it made them, merged in append order.
    std::size_t a = 0;
    std::size_t b = 0;
    for (std::size_t k = 0; k < plans.size(); ++k) {
      if (a < first.size() && plans[k] == first[a]) {
        ++a;
      } else if (b < second.size() && plans[k] == second[b]) {
        ++b;
      } else {
        ADD_FAILURE() << "user " << u << ": unexpected or out-of-order entry " << plans[k];
        break;
      }
      EXPECT_EQ(configs[k], "config for " + plans[k]);
    }
    total += plans.size();
  }
  // Of each buyer's five plans the fourth is refused: four successes per buyer.
  EXPECT_EQ(total, static_cast<std::size_t>(kUsers * 2 * 4)) << "one entry per success";
  EXPECT_FALSE(sf.process().waitExit(0ms).has_value()) << sf.process().stderrText();
}

}  // namespace
