// Accounts customers can manage and attackers cannot abuse, against the real binary: one
// account per mailbox, the account page, limits, cross-site refusal and the page headers.
#include <gtest/gtest.h>

#include <regex>

#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stub_service.h"

namespace {

using support::Reply;

// Thirteen characters, so it passes the eight-character minimum for new passwords. Tests that sign
// in a second time reuse this value because the account was registered with it.
const std::string kPassword = "correct horse";

std::string cookie(const std::string& token) { return "session_token=" + token; }

// Each call returns a new list with the session cookie as its only header, so the same request can
// be repeated under different sessions.
support::HeaderList as(const std::string& token) { return {{"Cookie", cookie(token)}}; }

// Returns the reply as it came, without judging it. A 303 means a new session was made, a 200 is
// the form shown again after a refusal, and a 429 means a limit was hit. The extra headers let a
// caller add an existing session's cookie or a forwarded client address.
Reply signIn(int port, const std::string& email, const std::string& password,
             const support::HeaderList& headers = {}) {
  return support::postForm(port, "/login", {{"email", email}, {"password", password}}, headers);
}

// Asks the server whether the session behind the token still lives, instead of trusting the cookie
// the test holds. Only a 200 from the cabinet counts; a redirect to sign-in, or any other status,
// reads as signed out.
bool signedIn(int port, const std::string& token) {
  return support::get(port, "/cabinet", as(token)).status == 200;
}

// One server process serves the whole suite, so accounts made by one test are still there in the
// next. Each test therefore registers e-mail addresses of its own; reusing one would make a
// registration fail as a duplicate, depending on test order.
class AccountPage : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sf_ = new support::Storefront(); }
  static void TearDownTestSuite() {
    delete sf_;
    // Cleared so that the static pointer does not dangle once the suite's server is gone.
    sf_ = nullptr;
  }
  static int port() { return sf_->port(); }
  static support::Storefront* sf_;
};
support::Storefront* AccountPage::sf_ = nullptr;

TEST_F(AccountPage, OneAccountPerMailboxWhateverTheCase) {
  Reply reg = support::postForm(port(), "/register",
                                {{"email", "Anna.X@Example.COM"}, {"password", kPassword}});
  // Fatal, because every later step needs the account to exist; the body is printed to show which
  // rule refused it.
  ASSERT_EQ(reg.status, 303) << reg.body;
  Reply in = signIn(port(), "anna.x@example.com", kPassword);
  ASSERT_EQ(in.status, 303);
  Reply cabinet = support::get(port(), "/cabinet", as(support::sessionTokenFrom(in)));
  EXPECT_EQ(cabinet.status, 200);
  // Shown as typed at registration.
  EXPECT_NE(cabinet.body.find("Anna.X@Example.COM"), std::string::npos);
  // A third spelling of the same mailbox. The refusal is a normal page with status 200 and a
  // message, so the status alone separates it from the 303 of a success.
  Reply again = support::postForm(port(), "/register",
                                  {{"email", "ANNA.x@example.com"}, {"password", kPassword}});
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("User already exists."), std::string::npos);
}

TEST_F(AccountPage, NewPasswordsNeedEightCharactersAndTheRuleIsShown) {
  Reply form = support::get(port(), "/register");
  EXPECT_NE(form.body.find("At least 8 characters."), std::string::npos);
  // The status is the whole verdict: 303 for an accepted password, 200 for the form shown again.
  // The padded case is 11 characters as sent but 7 once its blanks are trimmed, so it must fail
  // like the bare "seven77".
  struct Case {
    std::string password;
    int status;
  } cases[] = {
      {"1", 200},
      {"seven77", 200},
      {"  seven77  ", 200},
      {"eight888", 303},
      {"\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4\xc3\xa4",
       303},  // 8 letters, 16 bytes
  };
  int n = 0;
  for (const auto& c : cases) {
    // Every case gets its own address, rule0 to rule4, so an accepted one cannot make a later one
    // fail as an existing user.
    const std::string email = "rule" + std::to_string(n++) + "@example.com";
    Reply r = support::postForm(port(), "/register", {{"email", email}, {"password", c.password}});
    EXPECT_EQ(r.status, c.status) << c.password;
    if (c.status == 200) {
      EXPECT_NE(r.body.find("Password is too short: at least 8 characters."), std::string::npos);
    }
  }
}

TEST_F(AccountPage, ShowsTheSessionsAndIsNeverStored) {
  const std::string a = support::signUpAndIn(port(), "page@example.com", kPassword);
  // This sign-in matters for its effect: it gives the account a second live session, which the
  // page must count as 2 devices. The token itself is not needed afterwards.
  const std::string b = support::sessionTokenFrom(signIn(port(), "page@example.com", kPassword));
  Reply page = support::get(port(), "/account", as(a));
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("You are signed in on 2 devices or browsers."), std::string::npos);
  EXPECT_NE(page.body.find("(this browser)"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/account/password\""), std::string::npos);
  EXPECT_NE(support::get(port(), "/cabinet", as(a)).body.find("href=\"/account\""),
            std::string::npos)
      << "reached from the cabinet's header";
  // Without a cookie there is no session to show, so the page redirects to sign-in.
  EXPECT_EQ(support::get(port(), "/account").header("Location"), "/login");
  (void)b;
}

TEST_F(AccountPage, ChangingThePasswordEndsEveryOtherSession) {
  const std::string here = support::signUpAndIn(port(), "change@example.com", kPassword);
  // A second session of the same account, used as a witness: it must survive each refused change
  // and end with the successful one.
  const std::string there =
      support::sessionTokenFrom(signIn(port(), "change@example.com", kPassword));
  // Each row breaks one rule and keeps the others: a wrong current password with a good new one,
  // the right current password with a new one of 5 characters, and an empty field.
  struct Case {
    std::string current, next, shown;
  } refusals[] = {
      {"wrong password", "brand new password", "not your current one"},
      {kPassword, "short", "Password is too short"},
      {"", "brand new password", "Fill all fields."},
  };
  for (const auto& c : refusals) {
    Reply r =
        support::postForm(port(), "/account/password",
                          {{"current_password", c.current}, {"new_password", c.next}}, as(here));
    EXPECT_EQ(r.status, 200) << c.shown;
    EXPECT_NE(r.body.find(c.shown), std::string::npos) << c.shown;
    // A successful change would sign this session out, so finding it alive shows that the refusal
    // came before anything was altered.
    EXPECT_TRUE(signedIn(port(), there)) << "nothing changed: " << c.shown;
  }
  Reply done = support::postForm(
      port(), "/account/password",
      {{"current_password", kPassword}, {"new_password", "brand new password"}}, as(here));
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("Your password was changed."), std::string::npos);
  // The session that made the change is kept, so its owner need not sign in again.
  EXPECT_TRUE(signedIn(port(), here));
  EXPECT_FALSE(signedIn(port(), there));
  // Both halves are needed: the old password must stop working (200, the form again) and the new
  // one must work (303).
  EXPECT_EQ(signIn(port(), "change@example.com", kPassword).status, 200);
  EXPECT_EQ(signIn(port(), "change@example.com", "brand new password").status, 303);
}

TEST_F(AccountPage, SignOutEverywhereElse) {
  const std::string here = support::signUpAndIn(port(), "others@example.com", kPassword);
  const std::string there =
      support::sessionTokenFrom(signIn(port(), "others@example.com", kPassword));
  // A different account, there to show that the sign-out reaches only the sessions of the account
  // that asked.
  const std::string stranger = support::signUpAndIn(port(), "stranger@example.com", kPassword);
  Reply r = support::postForm(port(), "/account/sessions", {}, as(here));
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Every other session of your account was signed out."), std::string::npos);
  // The count is taken after the other session has ended, so the page already shows 1, in the
  // singular.
  EXPECT_NE(r.body.find("You are signed in on 1 device or browser."), std::string::npos);
  EXPECT_TRUE(signedIn(port(), here));
  EXPECT_FALSE(signedIn(port(), there));
  EXPECT_TRUE(signedIn(port(), stranger));
  // Not signed in, or not a POST.
  EXPECT_EQ(support::postForm(port(), "/account/sessions", {}).header("Location"), "/login");
  // The session is valid here, so the 405 comes from the method alone: merely following a link
  // cannot sign the other sessions out.
  EXPECT_EQ(support::get(port(), "/account/sessions", as(here)).status, 405);
}

TEST_F(AccountPage, DeletingTheAccountNeedsThePasswordAndLeavesNothing) {
  // Registered with a capital L and signed in below in lower case. Both reach one account, and the
  // log line checked at the end carries the spelling used at registration.
  const std::string here = support::signUpAndIn(port(), "Leaving@example.com", kPassword);
  const std::string there =
      support::sessionTokenFrom(signIn(port(), "leaving@example.com", kPassword));
  Reply wrong =
      support::postForm(port(), "/account/delete", {{"password", "not it at all"}}, as(here));
  EXPECT_EQ(wrong.status, 200);
  // The wrong password also answers 200, so the status cannot tell refusal from deletion; the
  // living session does.
  EXPECT_TRUE(signedIn(port(), here));
  Reply gone = support::postForm(port(), "/account/delete", {{"password", kPassword}}, as(here));
  EXPECT_EQ(gone.status, 200);
  EXPECT_NE(gone.body.find("Account deleted"), std::string::npos);
  // Comparing the whole list also proves that exactly one cookie is set. Max-Age=0 makes the
  // browser discard the session cookie at once.
  EXPECT_EQ(gone.headerAll("Set-Cookie"),
            std::vector<std::string>{"session_token=; Path=/; Max-Age=0; HttpOnly"});
  EXPECT_FALSE(signedIn(port(), here));
  EXPECT_FALSE(signedIn(port(), there));
  // The password was right until the deletion, so this refusal shows that the account itself is
  // gone and not just its sessions.
  Reply refused = signIn(port(), "Leaving@example.com", kPassword);
  EXPECT_EQ(refused.status, 200);
  EXPECT_NE(refused.body.find("Invalid credentials."), std::string::npos);
  EXPECT_NE(sf_->process().stderrText().find(
                "account deleted at its owner's request: \"Leaving@example.com\""),
            std::string::npos);
}

TEST_F(AccountPage, SigningInAsAnotherAccountEndsTheOldSession) {
  const std::string first = support::signUpAndIn(port(), "first@example.com", kPassword);
  support::signUpAndIn(port(), "second@example.com", kPassword);
  // The first account's cookie travels with the second account's credentials; that cookie tells
  // the server which session to end.
  Reply in = signIn(port(), "second@example.com", kPassword, as(first));
  ASSERT_EQ(in.status, 303);
  EXPECT_FALSE(signedIn(port(), first));
  EXPECT_TRUE(signedIn(port(), support::sessionTokenFrom(in)));
  // The same account again: both sessions stay, as every sign-in makes a new one.
  const std::string second = support::sessionTokenFrom(in);
  Reply again = signIn(port(), "second@example.com", kPassword, as(second));
  EXPECT_TRUE(signedIn(port(), second));
  EXPECT_TRUE(signedIn(port(), support::sessionTokenFrom(again)));
}

TEST_F(AccountPage, HtmlRepliesCarryTheContentPolicyAndOthersDoNot) {
  const std::string token = support::signUpAndIn(port(), "headers@example.com", kPassword);
  // The signed-in cookie is sent so that the cabinet and account paths answer with their pages
  // rather than a redirect. An unknown path is included because it must carry the same headers.
  for (std::string_view path : {"/", "/login", "/register", "/cabinet", "/account", "/nowhere"}) {
    Reply r = support::get(port(), std::string(path), as(token));
    EXPECT_EQ(r.header("Content-Security-Policy"),
              "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'")
        << path;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << path;
  }
  EXPECT_FALSE(support::get(port(), "/static/style.css").has("Content-Security-Policy"));
  Reply post = support::postForm(port(), "/logout", {});
  EXPECT_FALSE(post.has("Content-Security-Policy")) << "a POST's redirect has no body";
}

TEST_F(AccountPage, CrossSiteFormsAreRefusedAndChangeNothing) {
  const std::string token = support::signUpAndIn(port(), "victim@example.com", kPassword);
  // Each entry marks a request as foreign by one header alone, so each sign has to be enough by
  // itself. The third names the loopback host with another port, so a comparison of host names
  // only would not catch it. "null" is what browsers send for an origin they will not name.
  const support::HeaderList foreign[] = {
      {{"Sec-Fetch-Site", "cross-site"}},
      {{"Origin", "http://evil.example"}},
      {{"Origin", "http://127.0.0.1:1"}},
      {{"Origin", "null"}},
  };
  // The fields are valid for each route, down to the correct password for deletion, so nothing but
  // the origin check can be what refuses them. Four header sets times seven routes makes 28 posts.
  struct Route {
    std::string path;
    support::HeaderList fields;
  } routes[] = {
      {"/login", {{"email", "victim@example.com"}, {"password", kPassword}}},
      {"/register", {{"email", "new-victim@example.com"}, {"password", kPassword}}},
      {"/logout", {}},
      {"/buy", {{"plan", "month"}}},
      {"/account/password",
       {{"current_password", kPassword}, {"new_password", "hijacked password"}}},
      {"/account/sessions", {}},
      {"/account/delete", {{"password", kPassword}}},
  };
  for (const auto& headers : foreign) {
    for (const auto& route : routes) {
      // A copy, so the cookie is not added to the shared header set again for every route.
      support::HeaderList h = headers;
      h.push_back({"Cookie", cookie(token)});
      Reply r = support::postForm(port(), route.path, route.fields, h);
      EXPECT_EQ(r.status, 403) << route.path << " " << headers[0].second;
      EXPECT_EQ(r.body, "cross-site request refused\n");
      EXPECT_FALSE(r.has("Set-Cookie"));
    }
  }
  // These three look for side effects: the session outlived the logout and delete posts, the
  // password is unchanged, and the new address was never registered, so signing in with it just
  // shows the form again.
  EXPECT_TRUE(signedIn(port(), token));
  EXPECT_EQ(signIn(port(), "victim@example.com", kPassword).status, 303);
  EXPECT_EQ(signIn(port(), "new-victim@example.com", kPassword).status, 200);
  // The same forms from the site itself, or from clients that send neither header.
  Reply same = support::postForm(port(), "/account/sessions", {},
                                 {{"Cookie", cookie(token)},
                                  {"Origin", "http://127.0.0.1"},
                                  {"Sec-Fetch-Site", "same-origin"}});
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(support::postForm(port(), "/logout", {}, as(token)).status, 303);
}

// A storefront behind a trusted proxy on loopback, with a purchase limit and a stub service.
class Limits : public ::testing::Test {
 protected:
  // Runs before each test, so every test has a fresh server whose limit counters start from
  // nothing. The stub must exist first because its URL goes into the storefront's settings.
  void SetUp() override {
    service_ = std::make_unique<support::StubService>([](http::Response& w, http::Request&) {
      w.headers.set("Content-Type", "application/json");
      w.body = R"({"config":"[Interface]\nPrivateKey = k\n"})";
    });
    // Loopback is listed as a proxy so that X-Forwarded-For from the test client is believed,
    // which lets one machine pose as several addresses. The low limits are reached in a few
    // requests.
    sf_ = std::make_unique<support::Storefront>(
        std::map<std::string, std::string>{{"API_BASE_URL", service_->baseURL()},
                                           {"API_KEY", "k"},
                                           {"TRUSTED_PROXIES", "127.0.0.1"},
                                           {"LIMIT_PURCHASES_PER_HOUR", "3"},
                                           {"LIMIT_REGISTRATIONS_PER_HOUR", "2"}});
  }
  int port() { return sf_->port(); }
  // Declared before the storefront and therefore destroyed after it, so the stub is there for as
  // long as the storefront may call it.
  std::unique_ptr<support::StubService> service_;
  std::unique_ptr<support::Storefront> sf_;
};

support::HeaderList from(const std::string& address) { return {{"X-Forwarded-For", address}}; }

TEST_F(Limits, TheEleventhFailureIsRefusedButNotTheOwnerElsewhere) {
  support::signUpAndIn(port(), "target@example.com", kPassword);
  for (int i = 1; i <= 10; ++i) {
    Reply r =
        signIn(port(), "target@example.com", "guess " + std::to_string(i), from("198.51.100.7"));
    // Fatal, because the next attempt is only the eleventh if all ten were counted as plain
    // failures.
    ASSERT_EQ(r.status, 200) << i;
  }
  // The right password, with the mailbox in another letter case. It is still refused, so the limit
  // is applied whatever the password, and changing the case does not start a new count.
  Reply eleventh = signIn(port(), "TARGET@example.com", kPassword, from("198.51.100.7"));
  EXPECT_EQ(eleventh.status, 429);
  // Accepts only a whole number from 1 up; a zero or an empty header fails.
  EXPECT_TRUE(std::regex_match(eleventh.header("Retry-After"), std::regex("[1-9][0-9]*")));
  EXPECT_NE(eleventh.body.find("Too many failed sign-ins"), std::string::npos);
  EXPECT_NE(eleventh.body.find("<link rel=\"stylesheet\""), std::string::npos)
      << "in the shop's style";
  // The owner, elsewhere, is not locked out by someone else's guesses.
  EXPECT_EQ(signIn(port(), "target@example.com", kPassword, from("203.0.113.5")).status, 303);
  // Other accounts from the guessing address are still tried (up to the per-address limit).
  support::signUpAndIn(port(), "bystander@example.com", kPassword);
  // With the two checks above, this shows that the count belongs to the pair of address and
  // account: neither the account elsewhere nor the address with another account is blocked.
  EXPECT_EQ(signIn(port(), "bystander@example.com", kPassword, from("198.51.100.7")).status, 303);
}

TEST_F(Limits, TheFourthPurchaseInAnHourIsRefusedBeforeTheService) {
  const std::string token = support::signUpAndIn(port(), "buyer@example.com", kPassword);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(support::postForm(port(), "/buy", {{"plan", "month"}}, as(token)).status, 303);
  }
  Reply fourth = support::postForm(port(), "/buy", {{"plan", "month"}}, as(token));
  EXPECT_EQ(fourth.status, 429);
  EXPECT_FALSE(fourth.header("Retry-After").empty());
  EXPECT_EQ(fourth.header("Cache-Control"), "no-store");
  // Three accepted purchases made one request each, so a fourth entry would mean that the limit
  // was checked only after calling the service.
  EXPECT_EQ(service_->received().size(), 3u) << "the refused purchase made no request";
}

TEST_F(Limits, RegistrationsPerAddress) {
  for (int i = 0; i < 2; ++i) {
    EXPECT_EQ(support::postForm(
                  port(), "/register",
                  {{"email", "r" + std::to_string(i) + "@example.com"}, {"password", kPassword}},
                  from("192.0.2.1"))
                  .status,
              303);
  }
  Reply third =
      support::postForm(port(), "/register", {{"email", "r2@example.com"}, {"password", kPassword}},
                        from("192.0.2.1"));
  EXPECT_EQ(third.status, 429);
  // The same e-mail from another address succeeds. So the count is kept per address, and the
  // refused attempt left no account behind that would now be a duplicate.
  EXPECT_EQ(
      support::postForm(port(), "/register", {{"email", "r2@example.com"}, {"password", kPassword}},
                        from("192.0.2.2"))
          .status,
      303);
}

}  // namespace
