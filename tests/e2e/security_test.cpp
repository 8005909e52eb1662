// What the storefront promises against hostile input: values shown as text, the API key and
// passwords kept out of pages and logs, no header injection into the purchase call, no way
// out of the static directory, and the session cookie's attributes.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <vector>

#include "stress/stress_support.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using support::Reply;
using namespace std::chrono_literals;

// A distinctive value, so finding it in a page, a log or a request body can only mean the
// configured key got there.
constexpr std::string_view kApiKey = "sk-live-KEY-7c1e9a53d2b8";

// A service that records every request's raw bytes and answers by a script.
class RecordingService {
 public:
  using Script = std::function<std::string(const std::string& request, int port)>;

  // The handler captures this and uses the script, the mutex, the list and raw_ itself, so the
  // object must stay at one address while the server runs.
  explicit RecordingService(Script script)
      : script_(std::move(script)),
        raw_(
            [this](const support::LoopbackServer::Connection& c) {
              std::string request = stress::readRequest(c.fd);
              {
                // The lock covers only the append, so a script or a slow write never holds up
                // requests(). Recording comes before answering: once a caller has its reply, its
                // request is already in the list.
                std::lock_guard lock(mu_);
                requests_.push_back(request);
              }
              stress::writeAll(c.fd, script_(request, raw_.port()));
            },
            stress::kServiceOptions) {}
  // Stopping here ends the serving while the script, mutex and list that the handler uses still
  // exist.
  ~RecordingService() { raw_.stop(); }

  std::string baseURL() const { return raw_.baseURL(); }
  // Hands out a copy taken under the lock, so a test can walk the result while further requests
  // are being recorded.
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  Script script_;
  std::mutex mu_;
  std::vector<std::string> requests_;
  // Declared last on purpose: members are built in order of declaration and destroyed in reverse,
  // so what the handler touches is ready before the server exists and outlives it.
  support::LoopbackServer raw_;
};

// Wraps the text as the "config" field of a successful purchase answer. The length is taken from
// the serialized body, so quotes and line breaks that JSON escapes are counted in their escaped
// form.
std::string jsonReply(const std::string& config) {
  std::string body = boost::json::serialize(boost::json::object{{"config", config}});
  return "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
}

// The body of a recorded request (after its head).
std::string bodyOf(const std::string& request) {
  // The blank line that ends the head is four bytes, CR LF CR LF, and the body starts right after
  // it. Without a blank line the result is empty, so the scripts' searches simply find nothing.
  std::size_t end = request.find("\r\n\r\n");
  return end == std::string::npos ? "" : request.substr(end + 4);
}

// Keeps the CR LF of the last field and drops the blank line, so every line of the result ends the
// same way. The tests below rely on that when they split the head or search for a field with its
// line end. The request must contain the blank line.
std::string headOf(const std::string& request) {
  return request.substr(0, request.find("\r\n\r\n") + 2);
}

// --- Markup in every shown value stays text -------------------------------------------

TEST(Security, MarkupInEveryShownValueIsEscapedInEachContext) {
  // The configuration text tries to close its <pre>, open a script and break attributes.
  const std::string evilConfig =
      "</pre><script>alert('cfg')</script>\"><img src=x onerror=alert(1)>&amp;[Interface]";
  // evilConfig is captured by reference, which holds because it is declared before the service and
  // so is destroyed after it.
  RecordingService service([&](const std::string& request, int) {
    // A plan holding "fail" is refused with markup in the reason phrase (the error text).
    if (bodyOf(request).find("fail") != std::string::npos) {
      // The explicit std::string keeps both returns of the lambda the same type; a bare literal
      // would make the deduced types differ from jsonReply's.
      return std::string(
          "HTTP/1.1 500 <script>alert('err')</script>\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n");
    }
    return jsonReply(evilConfig);
  });
  // Pointing API_BASE_URL at the recording service makes it play the remote side of every purchase
  // this storefront makes.
  support::Storefront sf({{"API_BASE_URL", service.baseURL()}, {"API_KEY", std::string(kApiKey)}});
  const std::string email = "<script>alert('mail')</script>\"'><b onmouseover=x>@example.com";
  const std::string plan = "<img src=x onerror=alert('plan')>\" onclick=\"x";
  const std::string token = support::signUpAndIn(sf.port(), email);

  // A successful purchase redirects with 303, and the stored plan and configuration then show up
  // in the cabinet page fetched below.
  Reply bought = stress::buy(sf.port(), token, plan);
  ASSERT_EQ(bought.status, 303) << bought.raw;
  // The word "fail" in the plan selects the 500 answer above. The storefront shows that failure as
  // an ordinary 200 page, which is where the reason phrase is displayed.
  Reply failed = stress::buy(sf.port(), token, "fail <script>");
  ASSERT_EQ(failed.status, 200);
  Reply cabinet = support::get(sf.port(), "/cabinet", {{"Cookie", stress::cookie(token)}});
  Reply home = support::get(sf.port(), "/", {{"Cookie", stress::cookie(token)}});

  // The three pages cover the error text, the cabinet with plan and configuration, and the home
  // page with the email.
  for (const Reply* page : {&failed, &cabinet, &home}) {
    const std::string& b = page->body;
    // No injected element or attribute survives anywhere in the page.
    for (const char* raw : {"<script>alert(", "<img src=x", "<b onmouseover", "\" onclick=\"",
                            "\"><img", "'><b", "</pre><script>"}) {
      EXPECT_EQ(b.find(raw), std::string::npos) << raw << " in\n" << b;
    }
    // The only scripts are the page's own.
    std::regex script("<script[^>]*>");
    // The pattern matches any opening script tag, with or without attributes, so an injected one
    // would be compared with the page's own tag and fail. A page without scripts passes with no
    // iterations.
    for (std::sregex_iterator it(b.begin(), b.end(), script), end; it != end; ++it) {
      EXPECT_EQ(it->str(), "<script src=\"/static/cabinet.js\" defer>") << b;
    }
  }
  // Shown as text: the escaped forms are there.
  EXPECT_NE(cabinet.body.find("&lt;script&gt;alert(&#39;mail&#39;)&lt;/script&gt;"),
            std::string::npos)
      << cabinet.body;
  EXPECT_NE(cabinet.body.find("&lt;img src=x onerror=alert(&#39;plan&#39;)&gt;"),
            std::string::npos);
  EXPECT_NE(cabinet.body.find("&lt;/pre&gt;&lt;script&gt;alert(&#39;cfg&#39;)"), std::string::npos);
  // The configuration already contains "&amp;", and its ampersand has to be escaped again, giving
  // "&amp;amp;". Leaving it alone would make the browser show "&" instead of the text that was
  // sent.
  EXPECT_NE(cabinet.body.find("&amp;amp;[Interface]"), std::string::npos);
  EXPECT_NE(failed.body.find(
                "API error: remote status: 500 &lt;script&gt;alert(&#39;err&#39;)&lt;/script&gt;"),
            std::string::npos)
      << failed.body;
  EXPECT_NE(home.body.find("&lt;script&gt;alert(&#39;mail&#39;)"), std::string::npos);
  // Attribute values keep their quotes closed: the download name, the plan and the
  // download link's text hold no raw markup.
  for (const char* attribute : {"download", "data-plan", "href=\"data:text/plain;charset=utf-8,"}) {
    // Builds a pattern that captures a value up to its closing quote. The href entry already
    // includes its opening quote and the start of the value, so only the other two get ="added:
    // "download" becomes download="([^"]*)".
    std::regex attr(std::string(attribute) + (attribute[0] == 'h' ? "" : "=\"") + "([^\"]*)\"");
    std::smatch m;
    // The match is asserted because m[1] is read next; a missing attribute must not pass as a
    // clean one.
    ASSERT_TRUE(std::regex_search(cabinet.body, m, attr)) << attribute;
    EXPECT_EQ(m[1].str().find('<'), std::string::npos) << attribute << ": " << m[1];
  }
}

// --- The API key -------------------------------------------------------------------------

TEST(Security, ApiKeyNeverAppearsInPagesFailuresOrTheLog) {
  // Each plan picks a way for the purchase to end.
  RecordingService service([](const std::string& request, int port) {
    const std::string body = bodyOf(request);
    const std::string self = "http://127.0.0.1:" + std::to_string(port);
    if (body.find("loop") != std::string::npos) {
      // A 307 asks the client to repeat the same method and body, so a repeated request carries
      // "loop" again and is redirected again. The purchase can only end when the client stops
      // following.
      return "HTTP/1.1 307 Again\r\nLocation: " + self +
             "/again\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (body.find("away") != std::string::npos) {
      // Off to another host: the key must not follow, and nothing shows it.
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: http://localhost:1/elsewhere\r\nContent-Length: "
          "0\r\nConnection: close\r\n\r\n");
    }
    if (body.find("keyquery") != std::string::npos) {
      // A service that puts the key into the next URL: the failure names that URL.
      return "HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/x?k=" + std::string(kApiKey) +
             "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (body.find("keyuser") != std::string::npos) {
      // Here the key sits in the password part of the URL, a different place from the query above,
      // so hiding only one of the two would still show it.
      return "HTTP/1.1 307 Again\r\nLocation: http://u:" + std::string(kApiKey) +
             "@127.0.0.1:1/x\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    }
    if (body.find("badloc") != std::string::npos) {
      // The bracket opens an IPv6 host and is never closed, so the redirect target cannot be
      // parsed as a URL.
      return std::string(
          "HTTP/1.1 302 Found\r\nLocation: http://[bad\r\nContent-Length: 0\r\nConnection: "
          "close\r\n\r\n");
    }
    if (body.find("status") != std::string::npos) {
      return std::string(
          "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
    }
    if (body.find("garbage") != std::string::npos) {
      // The declared length, 5, matches "{oops" exactly. The response is complete and the failure
      // comes from parsing the JSON, not from a short read.
      return std::string("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\n{oops");
    }
    return jsonReply("[Interface]\nPrivateKey = k");
  });
  support::Storefront sf({{"API_BASE_URL", service.baseURL()}, {"API_KEY", std::string(kApiKey)}});
  const std::string token = support::signUpAndIn(sf.port(), "keys@example.com");

  std::vector<std::string> pages;
  for (const char* plan :
       {"ok", "loop", "away", "keyquery", "keyuser", "badloc", "status", "garbage"}) {
    Reply r = stress::buy(sf.port(), token, plan);
    // Success is the 303 redirect and failure is a 200 page with the error in it. Either is
    // accepted, but a 200 must really show an error, otherwise the search for the key would be
    // looking at the wrong page.
    EXPECT_TRUE(r.status == 303 || r.status == 200) << plan << ": " << r.raw;
    if (r.status == 200) {
      EXPECT_NE(r.body.find("API error: "), std::string::npos) << plan;
    }
    pages.push_back(r.raw + r.body);
  }
  // The cabinet and the signed-out home page are added after all purchases, so anything a purchase
  // left behind to be displayed is searched too.
  pages.push_back(support::get(sf.port(), "/cabinet", {{"Cookie", stress::cookie(token)}}).raw);
  pages.push_back(support::get(sf.port(), "/").raw);
  for (const auto& p : pages) {
    EXPECT_EQ(p.find(kApiKey), std::string::npos) << p;
  }
  // The failures above may also be logged, so the log is searched after every way of failing has
  // been exercised.
  EXPECT_EQ(sf.process().stderrText().find(kApiKey), std::string::npos)
      << sf.process().stderrText();
  // The key went to the service itself, as the bearer token, and nowhere else.
  for (const auto& req : service.requests()) {
    const std::string head = headOf(req);
    // Requests without the header are skipped, since a followed redirect may arrive without it.
    // Where the header is present it must be exactly the bearer form, and the line end in the
    // search makes sure nothing follows the key.
    if (head.find("Authorization") == std::string::npos) {
      continue;
    }
    EXPECT_NE(head.find("Authorization: Bearer " + std::string(kApiKey) + "\r\n"),
              std::string::npos);
    EXPECT_EQ(bodyOf(req).find(kApiKey), std::string::npos);
  }
}

// --- No header injection into the purchase call -------------------------------------------

TEST(Security, ControlCharactersInEmailOrPlanCannotAddHeadersToThePurchaseCall) {
  // Every purchase succeeds here, so each case should cause exactly one request and one 303.
  RecordingService service([](const std::string&, int) { return jsonReply("cfg"); });
  support::Storefront sf({{"API_BASE_URL", service.baseURL()}, {"API_KEY", std::string(kApiKey)}});
  struct Case {
    std::string email, plan;
  };
  // The case with the zero byte needs its length spelled out, because building from a literal
  // would stop at that byte: 4 for "gold", 1 for the zero and 16 for "X-Injected: plan" make 21.
  const std::vector<Case> cases = {
      {"crlf@x\r\nX-Injected: mail", "gold\r\nX-Injected: plan"},
      {"lf@x\nX-Injected: mail", "gold\nX-Injected: plan\n\nBODY"},
      {"cr@x\rX-Injected: mail", "gold\rX-Injected: plan"},
      {"nul@x\x01\x7f\x1b[0m", std::string("gold\0X-Injected: plan", 21)},
      {"u2028@x\xe2\x80\xa8X-Injected: mail", "gold\xc2\x85X-Injected: plan"},
  };
  // Requests seen before the current case. Each purchase must raise the count by exactly one, so a
  // value that split the call into two requests would be noticed.
  std::size_t before = 0;
  for (const auto& c : cases) {
    const std::string token = support::signUpAndIn(sf.port(), c.email);
    Reply r = stress::buy(sf.port(), token, c.plan);
    EXPECT_EQ(r.status, 303) << r.raw;
    auto reqs = service.requests();
    ASSERT_EQ(reqs.size(), before + 1);
    before = reqs.size();
    // Refers into the local copy in reqs, so it stays valid until the end of this iteration
    // whatever the service records meanwhile.
    const std::string& req = reqs.back();
    const std::string head = headOf(req);
    EXPECT_EQ(head.find("X-Injected"), std::string::npos) << head;
    // The head holds exactly the expected fields, one per line.
    std::vector<std::string> names;
    // Skips the request line, which is not a field.
    std::size_t at = head.find("\r\n") + 2;
    // headOf leaves a line end after the last field, so the final step sets at to head.size() and
    // the loop stops. "Host: x" contributes the name "Host".
    while (at < head.size()) {
      std::size_t eol = head.find("\r\n", at);
      std::string line = head.substr(at, eol - at);
      names.push_back(line.substr(0, line.find(':')));
      at = eol + 2;
    }
    // Sorting makes the order on the wire irrelevant, while comparing whole lists still catches an
    // added, missing or repeated field.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"Accept-Encoding", "Authorization", "Content-Length",
                                               "Content-Type", "Host", "User-Agent"}))
        << head;
    // The values travel inside the JSON body, whole.
    auto json = boost::json::parse(bodyOf(req)).as_object();
    // Parsing undoes the JSON escapes, so equality shows that control characters arrived unchanged
    // as data rather than being stripped. The comparison covers the full length, including what
    // follows the zero byte.
    EXPECT_EQ(std::string(json.at("plan").as_string()), c.plan) << bodyOf(req);
    EXPECT_EQ(std::string(json.at("email").as_string()), c.email) << bodyOf(req);
  }
}

// --- The static directory ------------------------------------------------------------------

TEST(Security, NoTraversalShapeLeavesTheStaticDirectory) {
  // Placed in both files outside the static directory, so one search tells whether either of them
  // was served.
  constexpr std::string_view kSecret = "SECRET-BESIDE-STATIC-4242";
  const fs::path work = support::makeTempDir("sec-static");
  // The server will not start without its templates, so the real ones are linked in beside a
  // static directory made just for this test.
  fs::create_directory_symlink(support::sourceDir() / "templates", work / "templates");
  fs::create_directories(work / "static" / "sub");
  fs::create_directories(work / "private");
  std::ofstream(work / "secret.txt") << kSecret;
  std::ofstream(work / "private" / "secret.txt") << kSecret;
  std::ofstream(work / "static" / "hello.txt") << "hello";
  // A directory link that leads up, and a chain of links that ends outside.
  fs::create_directory_symlink("..", work / "static" / "up");
  // An absolute link target, unlike the relative ".." of "up", so both ways of pointing outside
  // are covered.
  fs::create_directory_symlink(work / "private", work / "static" / "sub" / "abs-dir");
  fs::create_symlink("step", work / "static" / "chain");
  // Resolved from the directory holding the link: into sub, back to static, up to the work
  // directory, then secret.txt. "chain" reaches the same file through "step", so checking only the
  // first link would not be enough.
  fs::create_symlink("sub/../../secret.txt", work / "static" / "step");
  support::Storefront sf({}, work);

  for (const std::string method : {"GET", "HEAD", "POST"}) {
    // The shapes differ in when they turn into "..": "%2e" does after one decoding, "%252e" only
    // after a second, and "%c0%ae" only for a decoder that accepts overlong UTF-8. Others hide the
    // separator as %2f or %5c, or go through the links made above.
    for (const std::string target : {
             "/static/up/secret.txt",
             "/static/up/private/secret.txt",
             "/static/sub/abs-dir/secret.txt",
             "/static/up/",
             "/static/sub/abs-dir/",
             "/static/chain",
             "/static/step",
             "/static/%c0%ae%c0%ae/secret.txt",
             "/static/%c0%ae%c0%ae%c0%afsecret.txt",
             "/static/%252e%252e/secret.txt",
             "/static/.%2e/secret.txt",
             "/static/%2e./secret.txt",
             "/static/..;/secret.txt",
             "/static/sub/..%2f..%2fsecret.txt",
             "/static/sub%2f..%2f..%2fsecret.txt",
             "/static/./../secret.txt",
             "/static/sub/../../secret.txt",
             "/static/?/../../secret.txt",
             "/static/%2e%2e%5c%2e%2e%5csecret.txt",
             "/static/....//secret.txt",
             "http://evil.example/static/%2e%2e/secret.txt",
             "/static/up%2fsecret.txt",
         }) {
      Reply r = support::request(sf.port(), method, target);
      // The whole raw reply is searched, so a secret in a header or after a HEAD response would
      // count as well.
      EXPECT_EQ(r.raw.find(kSecret), std::string::npos) << method << " " << target;
      // Only "/static/?..." may succeed: its path is the directory itself, the rest a query.
      if (!target.starts_with("/static/?")) {
        EXPECT_NE(r.status, 200) << method << " " << target << "\n" << r.raw;
      }
      // A redirect is not yet a refusal, so GET follows it one step and checks where it leads.
      if (r.status >= 300 && r.status < 400 && method == "GET") {
        std::string location = r.header("Location");
        // A relative location is resolved against the target's directory: for
        // "/static/up/secret.txt" the base is "/static/up/", and "x" would become "/static/up/x".
        if (!location.starts_with("/")) {
          std::string base = target.substr(0, target.rfind('/') + 1);
          location = base + location;
        }
        Reply followed = support::get(sf.port(), location);
        EXPECT_EQ(followed.raw.find(kSecret), std::string::npos) << target << " -> " << location;
      }
    }
  }
  // An ordinary file must still be served; otherwise all the refusals above could merely mean that
  // the static directory was not being served.
  EXPECT_EQ(support::get(sf.port(), "/static/hello.txt").body, "hello");
  fs::remove_all(work);
}

// --- The session cookie ----------------------------------------------------------------------

TEST(Security, SessionCookieIsHttpOnlyLaxRootedAndExpiresInAWeek) {
  support::Storefront sf;
  support::postForm(sf.port(), "/register", {{"email", "c@x"}, {"password", "pw-long-enough"}});
  Reply login =
      support::postForm(sf.port(), "/login", {{"email", "c@x"}, {"password", "pw-long-enough"}});
  auto cookies = login.headerAll("Set-Cookie");
  // Asserted rather than expected, because cookies[0] is read next.
  ASSERT_EQ(cookies.size(), 1u);
  // regex_match has to cover the whole header, so an extra or missing attribute fails. The token
  // is 64 lowercase hex digits, and 604800 seconds is 7 * 24 * 3600, one week.
  EXPECT_TRUE(
      std::regex_match(cookies[0], std::regex("session_token=[0-9a-f]{64}; Path=/; Max-Age=604800; "
                                              "HttpOnly; SameSite=Lax")))
      << cookies[0];
  Reply logout = support::get(sf.port(), "/logout",
                              {{"Cookie", "session_token=" + support::sessionTokenFrom(login)}});
  // An empty value with Max-Age=0 makes the browser drop the cookie. The path has to equal the one
  // set at login, since browsers treat another path as another cookie.
  EXPECT_EQ(logout.headerAll("Set-Cookie"),
            std::vector<std::string>{"session_token=; Path=/; Max-Age=0; HttpOnly"});
  // A failed login sets no cookie at all.
  Reply wrong = support::postForm(sf.port(), "/login", {{"email", "c@x"}, {"password", "nope"}});
  EXPECT_TRUE(wrong.headerAll("Set-Cookie").empty());
}

// --- Passwords ------------------------------------------------------------------------------

TEST(Security, PasswordsNeverReachTheLogOrAPage) {
  // Both passwords are distinctive strings, so a hit in a page or the log can only come from the
  // submitted forms.
  const std::string password = "Pw-Distinctive-91f3c7e2";
  const std::string wrong = "Wrong-Distinctive-5a8d04b1";
  support::Storefront sf;
  std::vector<Reply> replies;
  replies.push_back(
      support::postForm(sf.port(), "/register", {{"email", "p@x"}, {"password", password}}));
  // The same registration again, so the reply for an address already taken is searched too.
  replies.push_back(
      support::postForm(sf.port(), "/register", {{"email", "p@x"}, {"password", password}}));
  replies.push_back(
      support::postForm(sf.port(), "/login", {{"email", "p@x"}, {"password", wrong}}));
  replies.push_back(
      support::postForm(sf.port(), "/login", {{"email", "p@x"}, {"password", password}}));
  // An empty email with a real password covers the case where the form itself is rejected, which
  // could tempt a page to echo the input.
  replies.push_back(
      support::postForm(sf.port(), "/register", {{"email", ""}, {"password", password}}));
  // The order of the calls above matters: index 3 is the login with the right password, and its
  // cookie opens the signed-in pages below.
  EXPECT_EQ(replies[3].status, 303);
  const std::string token = support::sessionTokenFrom(replies[3]);
  replies.push_back(support::get(sf.port(), "/cabinet", {{"Cookie", stress::cookie(token)}}));
  replies.push_back(support::get(sf.port(), "/", {{"Cookie", stress::cookie(token)}}));
  for (const auto& r : replies) {
    EXPECT_EQ(r.raw.find(password), std::string::npos) << r.raw;
    EXPECT_EQ(r.raw.find(wrong), std::string::npos) << r.raw;
  }
  // The server is ended before its log is read, so no later line can escape the search.
  sf.process().kill();
  const std::string log = sf.process().stderrText();
  EXPECT_EQ(log.find(password), std::string::npos) << log;
  EXPECT_EQ(log.find(wrong), std::string::npos) << log;
}

}  // namespace
