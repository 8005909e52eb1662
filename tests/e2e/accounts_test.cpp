// Registration, sign-in and sign-out against the real binary.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using support::Reply;

// The server is shared by all tests of the suite and keeps their accounts, so each test works with
// addresses that no other test registers.
class Accounts : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { sf_ = new support::Storefront(); }
  static void TearDownTestSuite() {
    delete sf_;
    sf_ = nullptr;
  }
  static int port() { return sf_->port(); }
  static support::Storefront* sf_;
};
support::Storefront* Accounts::sf_ = nullptr;

// Just the name and value, as a browser sends them back; attributes such as Path belong to
// Set-Cookie only.
std::string cookie(const std::string& token) { return "session_token=" + token; }

TEST_F(Accounts, RegisterSignInHomeSignOutOnTheWire) {
  Reply page = support::get(port(), "/register");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Registration</title>"), std::string::npos);
  EXPECT_NE(page.body.find("action=\"/register\""), std::string::npos);

  // Both values carry blanks on purpose; the sign-in below leaves them out and must still match.
  Reply reg = support::postForm(port(), "/register",
                                {{"email", "  flow@example.com "}, {"password", " secret-pw "}});
  // The whole status line is compared, so the protocol version and reason phrase are pinned as
  // well as the code.
  EXPECT_EQ(reg.statusLine, "HTTP/1.1 303 See Other");
  EXPECT_EQ(reg.header("Location"), "/login");
  // Registering does not sign the customer in: no session cookie is set, and the redirect leads to
  // the sign-in page.
  EXPECT_FALSE(reg.has("Set-Cookie"));
  EXPECT_FALSE(reg.has("Content-Type"));
  EXPECT_EQ(reg.header("Content-Length"), "0");
  EXPECT_EQ(reg.body, "");

  // Stored trimmed: the same values with or without blanks sign in.
  Reply login = support::postForm(port(), "/login",
                                  {{"email", "flow@example.com"}, {"password", "secret-pw"}});
  EXPECT_EQ(login.statusLine, "HTTP/1.1 303 See Other");
  EXPECT_EQ(login.header("Location"), "/cabinet");
  auto cookies = login.headerAll("Set-Cookie");
  ASSERT_EQ(cookies.size(), 1u);
  // The token is 64 lower-case hex digits, that is 32 bytes, and 604800 seconds are 7 days (7 * 24
  // * 3600). A full match also fails on any added, missing or reordered attribute.
  EXPECT_TRUE(std::regex_match(
      cookies[0],
      std::regex("session_token=[0-9a-f]{64}; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax")))
      << cookies[0];
  std::string token = support::sessionTokenFrom(login);

  Reply home = support::get(port(), "/", {{"Cookie", cookie(token)}});
  EXPECT_NE(home.body.find("flow@example.com"), std::string::npos);

  Reply logout = support::get(port(), "/logout", {{"Cookie", cookie(token)}});
  EXPECT_EQ(logout.status, 303);
  EXPECT_EQ(logout.header("Location"), "/");
  EXPECT_EQ(logout.headerAll("Set-Cookie"),
            std::vector<std::string>{"session_token=; Path=/; Max-Age=0; HttpOnly"});
  // The redirect after a GET carries a short HTML link as its body, unlike the empty one after the
  // registration POST above.
  EXPECT_EQ(logout.body, "<a href=\"/\">See Other</a>.\n\n");

  // Sends the old token again although the browser was told to drop it. The address must be gone
  // from the page, which shows that the session ended on the server too.
  Reply after = support::get(port(), "/", {{"Cookie", cookie(token)}});
  EXPECT_EQ(after.body.find("flow@example.com"), std::string::npos);

  // Tabs and newlines are trimmed like spaces, at either end of both fields.
  Reply blanks = support::postForm(
      port(), "/login", {{"email", " flow@example.com\t"}, {"password", "\nsecret-pw "}});
  EXPECT_EQ(blanks.status, 303);
}

TEST_F(Accounts, RefusalsShowTheirPageWithEmptyForm) {
  // The error and the title together show that the refusal came on the right form. Blank values
  // count as missing at registration, but at sign-in they are simply wrong credentials.
  struct Case {
    std::string path, email, password, error, title;
  } cases[] = {
      {"/register", "", "pw-long-enough", "Fill all fields.", "Registration"},
      {"/register", "x@y", "   ", "Fill all fields.", "Registration"},
      {"/register", " \t", "", "Fill all fields.", "Registration"},
      {"/login", "", "", "Invalid credentials.", "Authorization"},
      {"/login", "unknown@example.com", "pw-long-enough", "Invalid credentials.", "Authorization"},
  };
  for (const auto& c : cases) {
    Reply r = support::postForm(port(), c.path, {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(r.status, 200) << c.path << " " << c.email;
    EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(r.body.find(c.error), std::string::npos) << c.path << " " << c.email;
    EXPECT_NE(r.body.find("<title>" + c.title + "</title>"), std::string::npos);
    EXPECT_FALSE(r.has("Set-Cookie"));
    // Rows with an empty or blank e-mail are skipped: searching for an empty string succeeds at
    // position 0, and a blank occurs in ordinary page text, so the check would fail for no reason.
    if (!c.email.empty() && c.email.find_first_not_of(" \t") != std::string::npos) {
      EXPECT_EQ(r.body.find(c.email), std::string::npos) << "the form comes back empty";
    }
  }
  support::signUpAndIn(port(), "dup@example.com", "first-password");
  Reply dup = support::postForm(port(), "/register",
                                {{"email", "dup@example.com"}, {"password", "second-password"}});
  EXPECT_EQ(dup.status, 200);
  EXPECT_NE(dup.body.find("User already exists."), std::string::npos);
  Reply wrong = support::postForm(port(), "/login",
                                  {{"email", "dup@example.com"}, {"password", "second-password"}});
  Reply unknown = support::postForm(
      port(), "/login", {{"email", "nobody@example.com"}, {"password", "second-password"}});
  EXPECT_EQ(wrong.status, 200);
  // The two pages must be identical byte for byte, or the reply would reveal which addresses have
  // an account.
  EXPECT_EQ(wrong.body, unknown.body);
  // The refused second registration must not have replaced the stored password, so the first one
  // still signs in.
  EXPECT_EQ(support::postForm(port(), "/login",
                              {{"email", "dup@example.com"}, {"password", "first-password"}})
                .status,
            303);
  // One account per mailbox, whatever the letter case.
  Reply variant = support::postForm(port(), "/register",
                                    {{"email", "DUP@example.com"}, {"password", "x-password"}});
  EXPECT_EQ(variant.status, 200);
  EXPECT_NE(variant.body.find("User already exists."), std::string::npos);
}

TEST_F(Accounts, MethodRules) {
  // Method names are case-sensitive, so "get" and "post" are refused, and HEAD is not treated as a
  // GET. Sign-out answers every method listed here the same way.
  struct Case {
    std::string method, path;
    int status;
  } cases[] = {
      {"GET", "/register", 200},    {"GET", "/login", 200},     {"HEAD", "/register", 405},
      {"HEAD", "/login", 405},      {"get", "/login", 405},     {"PUT", "/register", 405},
      {"DELETE", "/register", 405}, {"post", "/register", 405}, {"GET", "/logout", 303},
      {"DELETE", "/logout", 303},   {"FOO", "/logout", 303},
  };
  for (const auto& c : cases) {
    Reply r = support::request(port(), c.method, c.path);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path;
    if (c.status == 405) {
      // A reply to HEAD must have no body, though its status and headers are checked like the
      // others.
      EXPECT_EQ(r.body, c.method == "HEAD" ? "" : "method not allowed\n");
      EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
      EXPECT_EQ(r.header("Allow"), "GET, POST") << c.method << " " << c.path;
    }
    if (c.path == "/logout") {
      // No cookie was sent with these requests, so the clearing cookie and the redirect do not
      // depend on having a session.
      EXPECT_EQ(r.header("Set-Cookie"), "session_token=; Path=/; Max-Age=0; HttpOnly");
      EXPECT_EQ(r.header("Location"), "/");
    }
  }
}

TEST_F(Accounts, OverlongValuesAreRefusedBeforeAnythingIsStored) {
  const std::string at = "@example.com";
  // The domain part is 12 bytes, so 242 letters bring the address to exactly 254, the longest
  // allowed; the next line adds one byte to go over.
  const std::string email254 = std::string(254 - at.size(), 'e') + at;
  const std::string email255 = "f" + email254;
  // Pairs of values on either side of each limit: 254 and 255 bytes of e-mail, 1024 and 1025 of
  // password. The padded address is 258 bytes as sent and 254 after trimming, and uses another
  // letter so as not to be a duplicate. The last row shows that a missing field is reported before
  // an overlong one.
  struct Case {
    std::string email, password;
    int status;
    std::string message;  // on the re-shown form; empty for a 303
  } cases[] = {
      {email254, "pw-long-enough", 303, ""},
      {email255, "pw-long-enough", 200, "E-mail is too long: at most 254 bytes."},
      {"  " + std::string(254 - at.size(), 't') + at + "  ", "pw-long-enough", 303,
       ""},  // after trimming
      {"long-password" + at, std::string(1024, 'p'), 303, ""},
      {"longer-password" + at, std::string(1025, 'p'), 200,
       "Password is too long: at most 1024 bytes."},
      {"", std::string(2000, 'p'), 200, "Fill all fields."},
  };
  for (const auto& c : cases) {
    Reply r =
        support::postForm(port(), "/register", {{"email", c.email}, {"password", c.password}});
    EXPECT_EQ(r.status, c.status) << c.email.size() << "/" << c.password.size();
    if (!c.message.empty()) {
      EXPECT_NE(r.body.find(c.message), std::string::npos) << r.body;
    }
  }
  // At sign-in such values are simply wrong credentials.
  for (const auto& [email, password] : std::vector<std::pair<std::string, std::string>>{
           {email255, "pw-long-enough"}, {"longer-password" + at, std::string(1025, 'p')}}) {
    // The sign-in form does not mention the length limits; it gives the same answer as for any
    // wrong password.
    Reply r = support::postForm(port(), "/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("Invalid credentials."), std::string::npos);
  }
  // The longest address was stored whole: had it been cut short, this sign-in would not find it.
  EXPECT_EQ(
      support::postForm(port(), "/login", {{"email", email254}, {"password", "pw-long-enough"}})
          .status,
      303);
}

TEST_F(Accounts, TwoSessionsAndSignOutEndsOnlyOne) {
  std::string first = support::signUpAndIn(port(), "two@example.com");
  Reply again = support::postForm(port(), "/login",
                                  {{"email", "two@example.com"}, {"password", "pw-long-enough"}});
  std::string second = support::sessionTokenFrom(again);
  // Fatal, because the checks below would say nothing about sessions if the second sign-in had
  // yielded no proper token.
  ASSERT_EQ(second.size(), 64u);
  EXPECT_NE(first, second);
  EXPECT_EQ(support::postForm(port(), "/logout", {}, {{"Cookie", cookie(first)}}).status, 303);
  // The first token now redirects while the second still opens the cabinet, so sign-out ends one
  // session and not the account's others.
  EXPECT_EQ(support::get(port(), "/cabinet", {{"Cookie", cookie(first)}}).status, 303);
  EXPECT_EQ(support::get(port(), "/cabinet", {{"Cookie", cookie(second)}}).status, 200);
  // The first well-formed cookie decides.
  Reply both =
      support::get(port(), "/cabinet", {{"Cookie", cookie(first) + "; " + cookie(second)}});
  EXPECT_EQ(both.status, 303);
  // A cookie value in double quotes is accepted, with the quotes left out of the token.
  Reply quoted = support::get(port(), "/cabinet", {{"Cookie", "session_token=\"" + second + "\""}});
  EXPECT_EQ(quoted.status, 200);
}

TEST_F(Accounts, UrlEncodedBodyWinsOverQuery) {
  support::signUpAndIn(port(), "body@example.com", "pw-long-enough");
  // The query and the body name different accounts, and only the body's exists, so the 303 already
  // tells which one was read. The home page then confirms the address; %40 is an encoded @.
  Reply r = support::request(port(), "POST", "/login?email=query%40example.com&password=pw",
                             {{"Content-Type", "application/x-www-form-urlencoded"}},
                             "email=body%40example.com&password=pw-long-enough");
  EXPECT_EQ(r.status, 303);
  std::string token = support::sessionTokenFrom(r);
  Reply home = support::get(port(), "/", {{"Cookie", cookie(token)}});
  EXPECT_NE(home.body.find("body@example.com"), std::string::npos);
}

TEST_F(Accounts, ConcurrentRegistrationsOfOneEmailOnlyOneWins) {
  // Atomic because 50 threads count at once. The last counter catches replies that are neither a
  // success nor the duplicate message, such as a server error.
  std::atomic<int> created{0}, refused{0}, other{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 50; ++i) {
    // The index is captured by value because the loop changes it while the threads run; the
    // counters are shared by reference.
    threads.emplace_back([&, i] {
      Reply r = support::postForm(
          port(), "/register",
          {{"email", "race@example.com"}, {"password", "pw-long-enough" + std::to_string(i)}});
      if (r.status == 303) {
        ++created;
      } else if (r.body.find("User already exists.") != std::string::npos) {
        ++refused;
      } else {
        ++other;
      }
    });
  }
  // Every thread must end before the totals are read, and before the locals they refer to go out
  // of scope. One registration wins and the other 49 are told that the user exists.
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(created.load(), 1);
  EXPECT_EQ(refused.load(), 49);
  EXPECT_EQ(other.load(), 0);
}

}  // namespace
