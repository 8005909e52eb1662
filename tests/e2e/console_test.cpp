// The operator's console on the real binary's admin listener: search, disable (sign-in then
// refused), enable, a new password, CSV, and form tokens, each action in the log.
#include <gtest/gtest.h>

#include <string>

#include "support/admin.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

class Console : public ::testing::Test {
 protected:
  void SetUp() override {
    admin = support::addAdmin(env);
    sf = std::make_unique<support::Storefront>(env);
    ASSERT_TRUE(sf->process().waitForPort(admin));
  }

  support::Reply get(const std::string& target) {
    return support::get(admin, target, support::adminAuth());
  }
  // The token of the form on the customer's page that posts to /customer/<action>.
  std::string tokenFor(const std::string& email, const std::string& action) {
    auto page = get("/customer?account=" + support::consoleAccount(email));
    EXPECT_EQ(page.status, 200) << page.raw;
    std::string token = support::consoleFormToken(page.body, action);
    EXPECT_FALSE(token.empty()) << page.body;
    return token;
  }
  support::Reply post(const std::string& action, const std::string& email, const std::string& csrf,
                      support::HeaderList extra = {}, const std::string& password = "") {
    support::HeaderList fields = {{"account", support::consoleAccount(email)}};
    if (!csrf.empty()) {
      fields.push_back({"csrf", csrf});
    }
    if (!password.empty()) {
      fields.push_back({"password", password});
    }
    auto headers = support::adminAuth();
    headers.insert(headers.end(), extra.begin(), extra.end());
    return support::postForm(admin, "/customer/" + action, fields, headers);
  }
  support::Reply signIn(const std::string& email, const std::string& password) {
    return support::postForm(sf->port(), "/login", {{"email", email}, {"password", password}});
  }

  std::map<std::string, std::string> env;
  int admin = 0;
  std::unique_ptr<support::Storefront> sf;
};

TEST_F(Console, SearchDisableEnableNewPasswordAndCsv) {
  const std::string ann = "ann@console.test";
  const std::string session = support::signUpAndIn(sf->port(), ann, "pw-ann-first");
  support::signUpAndIn(sf->port(), "bob@console.test", "pw-bob-first");

  auto found = get("/?q=ANN%40");
  ASSERT_EQ(found.status, 200);
  EXPECT_NE(found.body.find(ann), std::string::npos);
  EXPECT_EQ(found.body.find("bob@console.test"), std::string::npos);
  EXPECT_NE(get("/").body.find("bob@console.test"), std::string::npos);
  EXPECT_EQ(support::get(admin, "/?q=ann").status, 401);

  // Without the form's token, or sent from another site: refused, nothing changes.
  const std::string disable = tokenFor(ann, "disable");
  EXPECT_EQ(post("disable", ann, "").status, 403);
  EXPECT_EQ(post("disable", ann, disable, {{"Origin", "http://evil.example"}}).status, 403);
  EXPECT_EQ(support::get(sf->port(), "/cabinet", {{"Cookie", "session_token=" + session}}).status,
            200);

  auto disabled = post("disable", ann, disable);
  EXPECT_EQ(disabled.status, 303);
  auto cabinet = support::get(sf->port(), "/cabinet", {{"Cookie", "session_token=" + session}});
  EXPECT_EQ(cabinet.status, 303) << "the session ended";
  auto refused = signIn(ann, "pw-ann-first");
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("This account has been disabled. Please contact support."),
            std::string::npos);
  EXPECT_EQ(signIn(ann, "a-wrong-password").body.find("disabled"), std::string::npos)
      << "only the password's owner learns the account is disabled";

  EXPECT_EQ(post("enable", ann, tokenFor(ann, "enable")).status, 303);
  EXPECT_EQ(signIn(ann, "pw-ann-first").status, 303);

  EXPECT_EQ(post("password", ann, tokenFor(ann, "password"), {}, "short").status, 400);
  EXPECT_EQ(post("password", ann, tokenFor(ann, "password"), {}, "pw-set-by-support").status, 303);
  EXPECT_EQ(signIn(ann, "pw-ann-first").status, 200);
  EXPECT_EQ(signIn(ann, "pw-set-by-support").status, 303);

  auto csv = get("/purchases.csv");
  EXPECT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_TRUE(csv.body.starts_with("reference,email,plan,state,")) << csv.body;

  const std::string log = sf->process().stderrText();
  for (const char* line : {
           "admin: refused, the form token is missing or wrong client=127.0.0.1 form=disable",
           "admin: account disabled account=ann@console.test client=127.0.0.1",
           "admin: account enabled account=ann@console.test client=127.0.0.1",
           "admin: new password set account=ann@console.test client=127.0.0.1",
           "admin: purchases exported as CSV client=127.0.0.1 purchases=0",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  EXPECT_EQ(log.find("pw-set-by-support"), std::string::npos);
  EXPECT_EQ(log.find(support::kAdminToken), std::string::npos);
}

}  // namespace
