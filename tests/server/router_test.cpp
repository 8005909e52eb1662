// Route matching on cleaned, escaped paths.
#include "server/router.h"

#include <gtest/gtest.h>

namespace {

server::Router table() {
  server::Router r;
  for (const char* p : {"/", "/register", "/login", "/logout", "/cabinet", "/buy", "/static/"}) {
    r.handle(p, [](http::Response&, http::Request&) {});
  }
  return r;
}

TEST(RouterMatch, ExactOverPrefixOverCatchAll) {
  auto r = table();
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/", "/"},
      {"/login", "/login"},
      {"/login/", "/"},
      {"/LOGIN", "/"},
      {"/nothing", "/"},
      {"/regist%65r", "/register"},
      {"/%6cogin", "/login"},
      {"/static/", "/static/"},
      {"/static/a/b.css", "/static/"},
      {"/static", "/"},
      {"/st%61tic/x", "/static/"},
      {"/static%2Fx", "/"},  // an escaped slash stays inside one segment
      {"/buy", "/buy"},
      {"/cabinet/x", "/"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(r.match(c.path), c.want) << c.path;
  }
}

TEST(PathSegments, DecodesEachSegment) {
  EXPECT_EQ(server::pathSegments("/a/b%2Fc/"), (std::vector<std::string>{"a", "b/c", ""}));
  EXPECT_EQ(server::pathSegments("/"), (std::vector<std::string>{""}));
}

}  // namespace
