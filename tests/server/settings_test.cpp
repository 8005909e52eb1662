// Settings from the environment, their normalisation, and the process log's lines.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "server/config.h"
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
    EXPECT_EQ(server::setting("SF_TEST_ADDR", ":3050"), e.want);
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

// Field values stand bare only when plain; anything that could pass for another field or
// line is quoted and escaped.
TEST(LogLine, FieldsAfterTheMessage) {
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"a@example.com", "a@example.com"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"x=1", "\"x=1\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"one\ntwo", "\"one\\x0atwo\""},
      {"caf\xc3\xa9", "\"caf\\xc3\\xa9\""},
  };
  for (const auto& c : cases) {
    const std::string line =
        server::formatTextLine(0, "sign-in failed", {{"client", "192.0.2.1"}, {"email", c.value}});
    EXPECT_EQ(line.substr(20), "sign-in failed client=192.0.2.1 email=" + c.shown + "\n")
        << c.value;
  }
}

// A JSON line is valid JSON whatever bytes its values hold: UTF-8 passes, every other byte
// is kept as the code point of its value, controls are escaped.
TEST(LogLine, JsonObjectPerLine) {
  const auto t = std::chrono::system_clock::time_point(std::chrono::milliseconds(1700000000123));
  EXPECT_EQ(server::formatJsonLine(t, server::Level::kWarning, "sign-in failed",
                                   {{"client", "192.0.2.1"}, {"email", "a@example.com"}}),
            "{\"time\":\"2023-11-14T22:13:20.123Z\",\"level\":\"warning\",\"msg\":\"sign-in "
            "failed\",\"client\":\"192.0.2.1\",\"email\":\"a@example.com\"}\n");
  struct Case {
    std::string value, shown;
  } cases[] = {
      {"caf\xc3\xa9 \xf0\x9f\x94\x91", "caf\xc3\xa9 \xf0\x9f\x94\x91"},
      {"q\"b\\", "q\\\"b\\\\"},
      {"a\nb\tc\x01\x7f", "a\\nb\\tc\\u0001\\u007f"},
      {"\xff\xc3", "\\u00ff\\u00c3"},             // not UTF-8; a sequence cut short
      {"\xc0\xaf", "\\u00c0\\u00af"},             // overlong
      {"\xed\xa0\x80", "\\u00ed\\u00a0\\u0080"},  // a surrogate
  };
  for (const auto& c : cases) {
    EXPECT_EQ(server::formatJsonLine(t, server::Level::kInfo, "m", {{"v", c.value}}),
              "{\"time\":\"2023-11-14T22:13:20.123Z\",\"level\":\"info\",\"msg\":\"m\",\"v\":\"" +
                  c.shown + "\"}\n")
        << c.value;
  }
}

TEST(Settings, FormatsSwitchesAndSeconds) {
  EXPECT_EQ(server::parseLogFormat(""), server::LogFormat::kText);
  EXPECT_EQ(server::parseLogFormat("text"), server::LogFormat::kText);
  EXPECT_EQ(server::parseLogFormat("json"), server::LogFormat::kJson);
  EXPECT_FALSE(server::parseLogFormat("JSON"));
  struct Seconds {
    const char* value;
    int want;  // -1: refused
  } seconds[] = {{"", 20},   {"0", 0},    {"7", 7},  {"30s", 30},  {"3600", 3600}, {"3601", -1},
                 {"-1", -1}, {"1.5", -1}, {"s", -1}, {"20 s", -1}, {"1m", -1}};
  for (const auto& c : seconds) {
    ::setenv("SF_TEST_SECONDS", c.value, 1);
    auto got = server::secondsSetting("SF_TEST_SECONDS", std::chrono::seconds(20));
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(got->count(), c.want) << c.value;
    }
  }
  ::unsetenv("SF_TEST_SECONDS");
  struct Switch {
    const char* value;
    int want;  // -1: refused
  } switches[] = {{"", 0},    {"0", 0},    {"no", 0},  {"false", 0}, {"1", 1},
                  {"yes", 1}, {"true", 1}, {"on", -1}, {"2", -1}};
  for (const auto& c : switches) {
    ::setenv("SF_TEST_SWITCH", c.value, 1);
    auto got = server::switchSetting("SF_TEST_SWITCH");
    if (c.want < 0) {
      EXPECT_FALSE(got) << c.value;
    } else {
      ASSERT_TRUE(got) << c.value;
      EXPECT_EQ(*got, c.want == 1) << c.value;
    }
  }
  ::unsetenv("SF_TEST_SWITCH");
}

}  // namespace
