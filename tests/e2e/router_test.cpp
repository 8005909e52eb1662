// The router's own answers: "*" targets, clean-path and trailing-slash redirects, escaped segments.
#include <gtest/gtest.h>

#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using support::Reply;

TEST(Router, RedirectsAndMatching) {
  support::Storefront sf;
  // Location and body escape the query differently: for "/a//b/?q=1&r=<" the header carries %3c
  // and a bare "&", while the link text carries &lt; and &amp;. A missing trailing slash is put
  // before the "?", so "/static?v=2" becomes "/static/?v=2".
  struct Case {
    std::string method, target;
    int status;
    std::string location, body;
  } cases[] = {
      {"GET", "/static", 307, "/static/", "<a href=\"/static/\">Temporary Redirect</a>.\n\n"},
      {"GET", "/static?v=2", 307, "/static/?v=2",
       "<a href=\"/static/?v=2\">Temporary Redirect</a>.\n\n"},
      {"GET", "/a/../login", 307, "/login", "<a href=\"/login\">Temporary Redirect</a>.\n\n"},
      {"GET", "//login", 307, "/login", "<a href=\"/login\">Temporary Redirect</a>.\n\n"},
      {"GET", "/static/../x", 307, "/x", "<a href=\"/x\">Temporary Redirect</a>.\n\n"},
      {"GET", "/a//b/?q=1&r=<", 307, "/a/b/?q=1&r=%3c",
       "<a href=\"/a/b/?q=1&amp;r=&lt;\">Temporary Redirect</a>.\n\n"},
      {"POST", "/./register", 307, "/register", ""},
      {"HEAD", "//x", 307, "/x", ""},
  };
  for (const auto& c : cases) {
    Reply r = support::request(sf.port(), c.method, c.target);
    EXPECT_EQ(r.statusLine, "HTTP/1.1 307 Temporary Redirect") << c.target;
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    // HEAD keeps the type a GET would get but has no body; a redirected POST has neither body nor
    // type.
    EXPECT_EQ(r.header("Content-Type"), c.method == "POST" ? "" : "text/html; charset=utf-8")
        << c.target;
  }
  // %65 is "e", so this only reaches the registration page if routes are matched on the decoded
  // path, with no redirect in between.
  Reply escaped = support::get(sf.port(), "/regist%65r");
  EXPECT_EQ(escaped.status, 200);
  EXPECT_NE(escaped.body.find("<title>Registration</title>"), std::string::npos);
  Reply del = support::request(sf.port(), "DELETE", "/register");
  EXPECT_EQ(del.status, 405);
  // The home page answers here: it is what the redirects to "/x" above lead to.
  Reply x = support::get(sf.port(), "/x");
  EXPECT_NE(x.body.find("<title>Vintrosel VPN</title>"), std::string::npos);
  Reply star = support::rawRequest(sf.port(), "GET * HTTP/1.0\r\n\r\n");
  EXPECT_EQ(star.status, 400);
  EXPECT_FALSE(star.has("Connection")) << "no Connection: close for HTTP/1.0";
}

}  // namespace
