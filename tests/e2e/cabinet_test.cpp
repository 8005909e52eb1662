// The cabinet and buying a plan, against the real binary and a scripted service.
#include <gtest/gtest.h>

#include <boost/json.hpp>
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
    sf_ = std::make_unique<support::Storefront>(std::map<std::string, std::string>{
        {"API_BASE_URL", service_->baseURL() + "/"}, {"API_BUY_PATH", "v1/configs/buy"}, {"API_KEY", "k-123"}});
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
  std::regex plans(R"(class="plan-name">(month|year)</span>)");
  std::vector<std::string> order;
  for (std::sregex_iterator it(cab.body.begin(), cab.body.end(), plans), end; it != end; ++it) {
    order.push_back((*it)[1]);
  }
  EXPECT_EQ(order, (std::vector<std::string>{"month", "month", "year"}));
  EXPECT_NE(cab.body.find("[Interface]\nPrivateKey = k\n&lt;script&gt;x&lt;/script&gt;"), std::string::npos);
  EXPECT_EQ(cab.body.find("<script>x</script>"), std::string::npos);
  EXPECT_NE(cab.body.find("<svg"), std::string::npos) << "a QR code per purchase";

  // Another user sees none of it.
  std::string other = support::signUpAndIn(port(), "other@example.com");
  Reply otherCab = support::get(port(), "/cabinet", {{"Cookie", cookie(other)}});
  EXPECT_EQ(otherCab.body.find("PrivateKey"), std::string::npos);
  EXPECT_EQ(otherCab.body.find("<svg"), std::string::npos);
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
  }
  EXPECT_TRUE(service_->received().empty()) << "no remote call for any of these";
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
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}}, "status",
       "API error: remote status: 500 Internal Server Error"},
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}}, "empty", "API error: empty config in response"},
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}}, "garbage", "API error: invalid character"},
      {{{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}}, "kind", "API error: cannot decode a JSON array into BuyConfigResponse"},
      {{{"API_BASE_URL", "http://127.0.0.1:" + std::to_string(closedPort)}, {"API_KEY", "k"}}, "month",
       "API error: Post &quot;http://127.0.0.1:" + std::to_string(closedPort) + "/v1/configs/buy&quot;: "},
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
