// Tokens and password checks.
#include "store/tokens.h"

#include <gtest/gtest.h>

#include <optional>
#include <regex>
#include <set>

#include "store/passwords.h"

namespace {

// Checks token shape and distinctness over 50 draws, then hexToken on fixed bytes; the password
// test below runs a table of cases through verifyPassword, whose result holds either an answer or
// an error.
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
  // The other 29 bytes are zero. 0x01 must print as 01: dropping leading zeros would give ab1f00
  // here.
  unsigned char mixed[32] = {0xab, 0x01, 0xf0};
  EXPECT_EQ(store::hexToken(mixed).substr(0, 6), "ab01f0");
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
    // Tests whether an answer is expected, not which: the wrong-password row holds false and still
    // takes this branch.
    if (c.want) {
      ASSERT_TRUE(got) << c.hash << ": " << got.error();
      EXPECT_EQ(*got, *c.want) << c.password;
    } else {
      EXPECT_FALSE(got) << "hash " << c.hash;
    }
  }
}
