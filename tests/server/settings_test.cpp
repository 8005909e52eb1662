// Settings from the environment, their normalisation, and the process log's lines.
#include "server/config.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "server/log.h"

namespace {

TEST(LogLine, LocalDateTimeThenMessageThenOneLineFeed) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(server::formatLogLine(0, "server started at :3050"),
            "1970/01/01 00:00:00 server started at :3050\n");
  EXPECT_EQ(server::formatLogLine(1700000000, "ends with newline\n"),
            "2023/11/14 22:13:20 ends with newline\n");
}

TEST(Settings, TrimmingDefaultsAndNormalisation) {
  struct Env {
    const char* value;  // nullptr = unset
    std::string want;
  } envs[] = {
      {nullptr, ":3050"}, {"", ":3050"},
      {" \t ", ":3050"},  {"  127.0.0.1:8080  ", "127.0.0.1:8080"},
      {"a b", "a b"},
  };
  for (const auto& e : envs) {
    if (e.value) {
      ::setenv("SF_TEST_ADDR", e.value, 1);
    } else {
      ::unsetenv("SF_TEST_ADDR");
    }
    EXPECT_EQ(server::getenv("SF_TEST_ADDR", ":3050"), e.want);
  }
  struct Norm {
    std::string in, want;
  } bases[] = {
      {"https://x.example///", "https://x.example"}, {"/", ""}, {"http://h/p", "http://h/p"}};
  for (const auto& n : bases) {
    EXPECT_EQ(server::normalizeBaseURL(n.in), n.want);
  }
  Norm paths[] = {{"v1/configs/buy", "/v1/configs/buy"},
                  {"//shop/buy/", "/shop/buy/"},
                  {"/", "/"},
                  {"///", "/"},
                  {"/v1/configs/buy", "/v1/configs/buy"}};
  for (const auto& n : paths) {
    EXPECT_EQ(server::normalizeBuyPath(n.in), n.want);
  }
}

}  // namespace
