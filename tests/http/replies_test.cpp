// The error and redirect replies, field by field.
#include "http/replies.h"

#include <gtest/gtest.h>

namespace {

// The method goes in before setTarget because parsing depends on it: CONNECT accepts other targets
// than GET. A refused target marks the test failed but still returns the request.
http::Request requestFor(std::string method, std::string target) {
  http::Request r;
  r.method = std::move(method);
  EXPECT_TRUE(r.setTarget(target));
  return r;
}

// The response starts out as a handler might leave it halfway through. The old length of 99
// describes a body that is replaced by 19 bytes, so keeping it would misframe the reply, while the
// cookie has to survive.
TEST(ErrorReply, ReplacesLengthAndTypeKeepsOtherHeaders) {
  http::Response w;
  w.headers.add("Set-Cookie", "a=b");
  w.headers.set("Content-Length", "99");
  w.headers.set("Content-Type", "text/html");
  http::error(w, 405, "method not allowed");
  EXPECT_EQ(w.status, 405);
  EXPECT_EQ(w.body, "method not allowed\n");
  EXPECT_FALSE(w.headers.has("Content-Length"));
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(w.headers.get("Set-Cookie"), "a=b");
}

// A relative target resolves against the directory of the request path: "c" from "/a/b" gives
// "/a/c", and "../c/./d/" from "/a/b/" gives "/a/c/d/" with its final slash kept. A target that
// starts with a slash replaces the path, and "//x//y" keeps its doubled slashes. HEAD gets the
// content type without the body; POST and DELETE get neither.
TEST(RedirectReply, CleansTargetAndWritesBodyOnlyForGet) {
  struct Case {
    std::string method, path, target;
    int status;
    std::string location, contentType, body;
  } cases[] = {
      {"GET", "/login", "/cabinet", 303, "/cabinet", "text/html; charset=utf-8",
       "<a href=\"/cabinet\">See Other</a>.\n\n"},
      {"POST", "/login", "/cabinet", 303, "/cabinet", "", ""},
      {"HEAD", "/login", "/", 303, "/", "text/html; charset=utf-8", ""},
      {"GET", "/a/b", "c?x=1&y=<2>", 307, "/a/c?x=1&y=%3c2%3e", "text/html; charset=utf-8",
       "<a href=\"/a/c?x=1&amp;y=&lt;2&gt;\">Temporary Redirect</a>.\n\n"},
      {"GET", "/a/b/", "../c/./d/", 307, "/a/c/d/", "text/html; charset=utf-8",
       "<a href=\"/a/c/d/\">Temporary Redirect</a>.\n\n"},
      {"GET", "/", "//x//y", 307, "//x//y", "text/html; charset=utf-8",
       "<a href=\"//x//y\">Temporary Redirect</a>.\n\n"},
      {"GET", "/", "/caf\xc3\xa9'\"", 307, "/caf%c3%a9'%22", "text/html; charset=utf-8",
       "<a href=\"/caf\xc3\xa9&#39;&#34;\">Temporary Redirect</a>.\n\n"},
      {"DELETE", "/logout", "/", 303, "/", "", ""},
      // Characters a URI cannot hold are escaped in Location; the body escapes for HTML.
      {"GET", "/", "/a b\x01\x7f{}|^`\\<>\"?q=\t", 307,
       "/a%20b%01%7f%7b%7d%7c%5e%60%5c%3c%3e%22?q=%09", "text/html; charset=utf-8",
       "<a href=\"/a b\x01\x7f{}|^`\\&lt;&gt;&#34;?q=\t\">Temporary Redirect</a>.\n\n"},
      // A relative target joins the path as sent: its escapes stay escapes.
      {"GET", "/a%0d%0ab/c", "x", 307, "/a%0d%0ab/x", "text/html; charset=utf-8",
       "<a href=\"/a%0d%0ab/x\">Temporary Redirect</a>.\n\n"},
      {"POST", "/%e2%80%a8/%00", "../y?z", 303, "/y?z", "", ""},
  };
  for (const auto& c : cases) {
    http::Request r = requestFor(c.method, c.path);
    // Each row needs a fresh response, since a Content-Type left from the row before would
    // suppress the body.
    http::Response w;
    http::redirect(w, r, c.target, c.status);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
    EXPECT_EQ(w.headers.get("Content-Type"), c.contentType) << c.method << " " << c.target;
    EXPECT_EQ(w.body, c.body) << c.method << " " << c.target;
  }
}

// A type set before the call is left alone and no link is written, so HTML never goes out labelled
// as the caller's text/plain.
TEST(RedirectReply, AnExistingContentTypeSuppressesTheBody) {
  http::Request r = requestFor("GET", "/");
  http::Response w;
  w.headers.set("Content-Type", "text/plain");
  http::redirect(w, r, "/x", 307);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(w.body, "");
}

}  // namespace
