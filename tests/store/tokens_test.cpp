// Tokens, session cookie forms, log lines and settings normalisation.
#include "store/tokens.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <regex>
#include <set>

#include "pages/shop.h"
#include "server/config.h"
#include "server/log.h"
#include "store/passwords.h"

namespace {

TEST(Tokens, AreSixtyFourLowerHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; ++i) {
    auto t = store::newToken();
    ASSERT_TRUE(t.has_value());
    EXPECT_TRUE(std::regex_match(*t, std::regex("[0-9a-f]{64}"))) << *t;
    seen.insert(*t);
  }
  EXPECT_EQ(seen.size(), 50u);
  unsigned char zeros[32] = {};
  EXPECT_EQ(store::hexToken(zeros), std::string(64, '0'));
  unsigned char mixed[32] = {0xab, 0x01, 0xf0};
  EXPECT_EQ(store::hexToken(mixed).substr(0, 6), "ab01f0");
}

TEST(SessionCookie, SignInAndSignOutForms) {
  EXPECT_EQ(
      pages::signInCookie(std::string(64, 'a')),
      "session_token=" + std::string(64, 'a') + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax");
  EXPECT_EQ(pages::kSignOutCookie, "session_token=; Path=/; Max-Age=0; HttpOnly");
}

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

// A check that cannot be made is told apart from a wrong password.
TEST(Passwords, WrongPasswordAndUnreadableHashAreDifferentOutcomes) {
  auto hash = store::hashPassword("correct horse");
  ASSERT_TRUE(hash) << hash.error();
  struct Case {
    std::string password, hash;
    std::optional<bool> want;  // nullopt: the check fails
  } cases[] = {
      {"correct horse", *hash, true},
      {"wrong horse", *hash, false},
      {"correct horse", "not a hash", std::nullopt},
      {"correct horse", "", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = store::verifyPassword(c.password, c.hash);
    if (c.want) {
      ASSERT_TRUE(got) << c.hash << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.password;
    } else {
      EXPECT_FALSE(got) << "hash " << c.hash;
    }
  }
}
