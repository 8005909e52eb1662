// The cabinet and buying a plan, against the real binary and a scripted service: order,
// escaping, the purchase token's rules, and which pages may be cached.
#include <gtest/gtest.h>

#include <atomic>
#include <boost/json.hpp>
#include <condition_variable>
#include <future>
#include <mutex>
#include <regex>

#include "http/replies.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stub_service.h"

namespace {

using support::Reply;

std::string cookie(const std::string& token) { return "session_token=" + token; }

class Cabinet : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<support::StubService>([](http::Response& w, http::Request& r) {
      (void)r;
      w.headers.set("Content-Type", "application/json");
      w.body = R"({"config":"[Interface]\nPrivateKey = k\n<script>x</script>"})";
    });
    sf_ = std::make_unique<support::Storefront>(
        std::map<std::string, std::string>{{"API_BASE_URL", service_->baseURL() + "/"},
                                           {"API_BUY_PATH", "v1/configs/buy"},
                                           {"API_KEY", "k-123"}});
  }
  int port() { return sf_->port(); }

  std::unique_ptr<support::StubService> service_;
  std::unique_ptr<support::Storefront> sf_;
};

TEST_F(Cabinet, PurchasesAreRecordedInOrderAndShownEscaped) {
  std::string token = support::signUpAndIn(port(), "buyer@example.com");
  Reply empty = support::get(port(), "/cabinet", {{"Cookie", cookie(token)}});
  EXPECT_EQ(empty.status, 200);
  EXPECT_NE(empty.body.find("<title>Personal cabinet</title>"), std::string::npos);
  EXPECT_NE(empty.body.find("buyer@example.com"), std::string::npos);
  EXPECT_NE(empty.body.find("not bought a plan yet"), std::string::npos);

  for (const char* plan : {"  month ", "month", "year"}) {
    Reply buy = support::postForm(port(), "/buy", {{"plan", plan}}, {{"Cookie", cookie(token)}});
    EXPECT_EQ(buy.statusLine, "HTTP/1.1 303 See Other") << buy.raw;
    EXPECT_EQ(buy.header("Location"), "/cabinet");
    EXPECT_EQ(buy.body, "");
  }
  auto got = service_->received();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].target, "/v1/configs/buy");
  EXPECT_EQ(got[0].body, R"({"email":"buyer@example.com","plan":"month"})");
  EXPECT_EQ(got[0].authorization, "Bearer k-123");
  EXPECT_EQ(got[0].contentType, "application/json");
  EXPECT_EQ(got[2].body, R"({"email":"buyer@example.com","plan":"year"})");

  Reply cab = support::get(port(), "/cabinet", {{"Cookie", cookie(token)}});
  EXPECT_EQ(cab.status, 200);
  std::regex plans(R"re(data-plan="(month|year)")re");
  std::vector<std::string> order;
  for (std::sregex_iterator it(cab.body.begin(), cab.body.end(), plans), end; it != end; ++it) {
    order.push_back((*it)[1]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"month", "month", "year"}));
  EXPECT_NE(cab.body.find("[Interface]\nPrivateKey = k\n&lt;script&gt;x&lt;/script&gt;"),
            std::string::npos);
  EXPECT_EQ(cab.body.find("<script>x</script>"), std::string::npos);
  EXPECT_NE(cab.body.find("<img class=\"qr\""), std::string::npos) << "a QR code per purchase";

  // Another user sees none of it.
  std::string other = support::signUpAndIn(port(), "other@example.com");
  Reply otherCab = support::get(port(), "/cabinet", {{"Cookie", cookie(other)}});
  EXPECT_EQ(otherCab.body.find("PrivateKey"), std::string::npos);
  EXPECT_EQ(otherCab.body.find("<img class=\"qr\""), std::string::npos);
}

TEST_F(Cabinet, MethodSignInAndEmptyPlanRules) {
  std::string token = support::signUpAndIn(port(), "rules@example.com");
  struct Case {
    std::string method, path;
    bool signedIn;
    std::string plan;
    int status;
    std::string location, body;
  } cases[] = {
      {"GET", "/buy", true, "", 405, "", "method not allowed\n"},
      {"GET", "/buy", false, "", 405, "", "method not allowed\n"},
      {"post", "/buy", true, "month", 405, "", "method not allowed\n"},
      {"PUT", "/buy", true, "month", 405, "", "method not allowed\n"},
      {"POST", "/buy", false, "month", 303, "/login", ""},
      {"POST", "/buy", true, "", 303, "/cabinet", ""},
      {"POST", "/buy", true, " \t\n", 303, "/cabinet", ""},
      {"GET", "/cabinet", false, "", 303, "/login", "<a href=\"/login\">See Other</a>.\n\n"},
      {"POST", "/cabinet", true, "", 200, "", ""},
      {"DELETE", "/cabinet", true, "", 200, "", ""},
  };
  for (const auto& c : cases) {
    support::HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (c.signedIn) {
      headers.emplace_back("Cookie", cookie(token));
    }
    Reply r = support::request(port(), c.method, c.path, headers,
                               c.plan.empty() ? "" : support::urlEncodeForm({{"plan", c.plan}}));
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " signedIn=" << c.signedIn;
    EXPECT_EQ(r.header("Location"), c.location) << c.method << " " << c.path;
    if (c.status != 200) {
      EXPECT_EQ(r.body, c.body) << c.method << " " << c.path;
    }
    EXPECT_EQ(r.header("Allow"), c.status == 405 ? "POST" : "") << c.method << " " << c.path;
  }
  // A plan longer than any on sale is refused on the cabinet, without a remote call.
  Reply longPlan = support::postForm(port(), "/buy", {{"plan", std::string(65, 'p')}},
                                     {{"Cookie", cookie(token)}});
  EXPECT_EQ(longPlan.status, 200);
  EXPECT_NE(longPlan.body.find("This plan name is too long: at most 64 bytes. Nothing was bought."),
            std::string::npos);
  EXPECT_TRUE(service_->received().empty()) << "no remote call for any of these";
  EXPECT_EQ(support::postForm(port(), "/buy", {{"plan", " " + std::string(64, 'p') + " "}},
                              {{"Cookie", cookie(token)}})
                .status,
            303);
  EXPECT_EQ(service_->received().size(), 1u);
}

// The buy form's single-use token, read from a rendered cabinet page.
std::string purchaseToken(const std::string& page) {
  static const std::regex field(R"re(name="purchase_token" value="([0-9a-f]{64})")re");
  std::smatch m;
  return std::regex_search(page, m, field) ? m[1].str() : std::string();
}

// A cabinet seen again without changes is the page as rendered before, each time with a new
// token that buys; a purchase changes the page.
TEST_F(Cabinet, ARepeatedVisitShowsTheSamePageWithAFreshToken) {
  const std::string me = support::signUpAndIn(port(), "again@example.com");
  for (const char* plan : {"month", "year"}) {
    ASSERT_EQ(support::postForm(port(), "/buy", {{"plan", plan}}, {{"Cookie", cookie(me)}}).status,
              303);
  }
  auto view = [&] { return support::get(port(), "/cabinet", {{"Cookie", cookie(me)}}); };
  (void)view();  // shows the note on the purchase just made
  Reply first = view(), second = view();
  const std::string a = purchaseToken(first.body), b = purchaseToken(second.body);
  ASSERT_EQ(a.size(), 64u);
  ASSERT_EQ(b.size(), 64u);
  EXPECT_NE(a, b);
  std::string same = second.body;
  for (auto at = same.find(b); at != std::string::npos; at = same.find(b, at)) {
    same.replace(at, b.size(), a);
  }
  EXPECT_EQ(same, first.body);
  EXPECT_EQ(second.headerAll("Cache-Control"), std::vector<std::string>{"no-store"});
  EXPECT_EQ(second.header("Content-Type"), first.header("Content-Type"));

  Reply buy = support::postForm(port(), "/buy", {{"plan", "quarter"}, {"purchase_token", b}},
                                {{"Cookie", cookie(me)}});
  EXPECT_EQ(buy.status, 303);
  EXPECT_EQ(service_->received().size(), 3u) << "the token of the page seen again buys";
  Reply after = view();
  EXPECT_EQ(after.body.find("data-plan=\"quarter\""), after.body.rfind("data-plan=\"quarter\""));
  EXPECT_NE(after.body.find("data-plan=\"quarter\""), std::string::npos);
}

// A service that holds each answer until released, to keep a purchase in flight.
class HeldService {
 public:
  HeldService()
      : service_([this](http::Response& w, http::Request& r) {
          (void)r;
          std::unique_lock lock(mu_);
          ++waiting_;
          changed_.notify_all();
          changed_.wait_for(lock, std::chrono::seconds(20), [&] { return released_; });
          w.headers.set("Content-Type", "application/json");
          w.body = R"({"config":"[Interface]\nPrivateKey = held"})";
        }) {}
  ~HeldService() { release(); }
  std::string baseURL() const { return service_.baseURL(); }
  std::size_t calls() { return service_.received().size(); }
  void hold() {
    std::lock_guard lock(mu_);
    released_ = false;
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    changed_.notify_all();
  }
  // Waits (bounded) until `n` calls have arrived in all.
  bool awaitCalls(int n) {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, std::chrono::seconds(20), [&] { return waiting_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool released_ = true;
  int waiting_ = 0;
  support::StubService service_;
};

TEST(PurchaseToken, EachFormBuysOnce) {
  HeldService service;
  support::Storefront sf({{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}});
  const std::string me = support::signUpAndIn(sf.port(), "me@example.com");
  const std::string you = support::signUpAndIn(sf.port(), "you@example.com");
  auto tokenFor = [&](const std::string& session) {
    return purchaseToken(support::get(sf.port(), "/cabinet", {{"Cookie", cookie(session)}}).body);
  };
  auto buy = [&](const std::string& token) {
    support::HeaderList fields = {{"plan", "month"}};
    if (!token.empty()) {
      fields.emplace_back("purchase_token", token);
    }
    return support::postForm(sf.port(), "/buy", fields, {{"Cookie", cookie(me)}});
  };
  const std::string used = tokenFor(me);
  ASSERT_EQ(used.size(), 64u);
  ASSERT_EQ(buy(used).status, 303);
  ASSERT_EQ(service.calls(), 1u);

  struct Case {
    const char* name;
    std::string token;
    bool buys;
  } cases[] = {
      {"fresh", tokenFor(me), true},
      {"reused", used, false},
      {"missing", "", true},
      {"another user's", tokenFor(you), false},
      {"forged", std::string(64, 'a'), false},
  };
  for (const auto& c : cases) {
    const std::size_t before = service.calls();
    Reply r = buy(c.token);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 303 See Other") << c.name;
    EXPECT_EQ(r.header("Location"), "/cabinet") << c.name;
    EXPECT_EQ(r.body, "") << c.name;
    EXPECT_EQ(service.calls() - before, c.buys ? 1u : 0u) << c.name;
  }

  // Reused while in flight: the repeat buys nothing and answers once the first has finished,
  // so the cabinet it leads to lists the purchase.
  const std::string token = tokenFor(me);
  const std::size_t before = service.calls();
  service.hold();
  std::atomic<bool> released = false;
  auto first = std::async(std::launch::async, [&] { return buy(token); });
  ASSERT_TRUE(service.awaitCalls(static_cast<int>(before) + 1));
  auto repeat = std::async(std::launch::async, [&] {
    Reply r = buy(token);
    return std::make_pair(r, released.load());
  });
  EXPECT_EQ(repeat.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
      << "the repeat answered while the first was still buying";
  released = true;
  service.release();
  Reply firstReply = first.get();
  auto [repeatReply, afterRelease] = repeat.get();
  EXPECT_EQ(firstReply.header("Location"), "/cabinet");
  EXPECT_EQ(repeatReply.statusLine, "HTTP/1.1 303 See Other");
  EXPECT_EQ(repeatReply.header("Location"), "/cabinet");
  EXPECT_TRUE(afterRelease);
  EXPECT_EQ(service.calls(), before + 1) << "one call for two submissions of one form";
}

TEST(PurchaseToken, AFailedPurchaseSpendsItsTokenAndOffersANewOne) {
  support::StubService service(
      [](http::Response& w, http::Request&) { http::error(w, 500, "boom"); });
  support::Storefront sf({{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}});
  const std::string me = support::signUpAndIn(sf.port(), "me@example.com");
  const std::string token =
      purchaseToken(support::get(sf.port(), "/cabinet", {{"Cookie", cookie(me)}}).body);
  Reply failed = support::postForm(
      sf.port(), "/buy", {{"plan", "month"}, {"purchase_token", token}}, {{"Cookie", cookie(me)}});
  EXPECT_EQ(failed.status, 200);
  EXPECT_NE(failed.body.find("API error: remote status: 500"), std::string::npos);
  const std::string next = purchaseToken(failed.body);
  EXPECT_EQ(next.size(), 64u);
  EXPECT_NE(next, token);
  Reply again = support::postForm(sf.port(), "/buy", {{"plan", "month"}, {"purchase_token", token}},
                                  {{"Cookie", cookie(me)}});
  EXPECT_EQ(again.status, 303) << "a resent failed form does not try again";
  EXPECT_EQ(service.received().size(), 1u);
  Reply retry = support::postForm(sf.port(), "/buy", {{"plan", "month"}, {"purchase_token", next}},
                                  {{"Cookie", cookie(me)}});
  EXPECT_EQ(retry.status, 200);
  EXPECT_EQ(service.received().size(), 2u) << "the new form tries again";
}

// Pages for a signed-in visitor are kept out of every cache; the rest are as they were.
TEST_F(Cabinet, SignedInPagesAreNotStored) {
  const std::string me = support::signUpAndIn(port(), "cache@example.com");
  support::StubService failing(
      [](http::Response& w, http::Request&) { http::error(w, 500, "boom"); });
  support::Storefront broken({{"API_BASE_URL", failing.baseURL()}, {"API_KEY", "k"}});
  const std::string brokenMe = support::signUpAndIn(broken.port(), "cache@example.com");
  struct Case {
    const char* name;
    int port;
    std::string method, path, session;
    int status;
    bool noStore;
  } cases[] = {
      {"home, signed in", port(), "GET", "/", me, 200, true},
      {"home, signed out", port(), "GET", "/", "", 200, false},
      {"home, unknown session", port(), "GET", "/", std::string(64, '0'), 200, false},
      {"other path, signed in", port(), "GET", "/elsewhere", me, 200, true},
      {"cabinet", port(), "GET", "/cabinet", me, 200, true},
      {"cabinet by POST", port(), "POST", "/cabinet", me, 200, true},
      {"cabinet, signed out", port(), "GET", "/cabinet", "", 303, false},
      {"failed purchase", broken.port(), "POST", "/buy", brokenMe, 200, true},
      {"purchase", port(), "POST", "/buy", me, 303, false},
      {"login page, signed in", port(), "GET", "/login", me, 200, false},
      {"register page", port(), "GET", "/register", "", 200, false},
  };
  for (const auto& c : cases) {
    support::HeaderList headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (!c.session.empty()) {
      headers.emplace_back("Cookie", cookie(c.session));
    }
    Reply r =
        support::request(c.port, c.method, c.path, headers, c.method == "POST" ? "plan=month" : "");
    EXPECT_EQ(r.status, c.status) << c.name;
    EXPECT_EQ(r.headerAll("Cache-Control"),
              c.noStore ? std::vector<std::string>{"no-store"} : std::vector<std::string>{})
        << c.name;
  }
}

TEST(CabinetFailures, EachFailureReachesThePageAfterApiError) {
  // The plan picks the failure the service acts out.
  support::StubService service([](http::Response& w, http::Request& r) {
    auto json = boost::json::parse(r.body->readAll(1 << 20).value_or("{}"));
    const std::string plan = json.as_object().at("plan").as_string().c_str();
    w.headers.set("Content-Type", "application/json");
    if (plan == "status") {
      http::error(w, 500, "boom");
    } else if (plan == "empty") {
      w.body = R"({"config":""})";
    } else if (plan == "garbage") {
      w.body = "<html>";
    } else if (plan == "kind") {
      w.body = R"(["config"])";
    } else {
      w.body = R"({"config":"ok"})";
    }
  });
  const int closedPort = support::freePort();
  struct Case {
    std::map<std::string, std::string> env;
    std::string plan, want;
  } cases[] = {
      {{{"API_BASE_URL", service.baseURL()}}, "month", "API error: API_KEY is empty"},
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}},
       "status",
       "API error: remote status: 500 Internal Server Error"},
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}},
       "empty",
       "API error: empty config in response"},
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}},
       "garbage",
       "API error: invalid character"},
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}},
       "kind",
       "API error: cannot decode a JSON array into BuyConfigResponse"},
      {{{"API_BASE_URL", "http://127.0.0.1:" + std::to_string(closedPort)}, {"API_KEY", "k"}},
       "month",
       "API error: Post &quot;http://127.0.0.1:" + std::to_string(closedPort) +
           "/v1/configs/buy&quot;: "},
  };
  for (const auto& c : cases) {
    support::Storefront sf(c.env);
    std::string token = support::signUpAndIn(sf.port(), "fail@example.com");
    Reply r = support::postForm(sf.port(), "/buy", {{"plan", c.plan}}, {{"Cookie", cookie(token)}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.want << "\n" << r.body;
    EXPECT_NE(r.body.find("<title>Personal cabinet</title>"), std::string::npos);
    Reply cab = support::get(sf.port(), "/cabinet", {{"Cookie", cookie(token)}});
    EXPECT_EQ(cab.body.find("API error"), std::string::npos) << "nothing stored, no error kept";
    EXPECT_NE(cab.body.find("not bought a plan yet"), std::string::npos);
  }
}

}  // namespace
