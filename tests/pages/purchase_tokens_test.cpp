// Purchase tokens: bound to their user, used once, a repeat while in flight waits; the
// "just bought" note is taken once.
#include "pages/purchase_tokens.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

namespace {

using Claim = pages::PurchaseTokens::Claim;

pages::PurchaseTokens::Secret secretOf(unsigned char fill) {
  pages::PurchaseTokens::Secret s{};
  s.fill(fill);
  return s;
}

TEST(PurchaseTokens, TokensAreLowerHexAndDifferEachTime) {
  pages::PurchaseTokens tokens(pages::PurchaseTokens::randomSecret());
  std::string a = tokens.issue("u@x");
  std::string b = tokens.issue("u@x");
  EXPECT_EQ(a.size(), 64u);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos) << a;
  EXPECT_NE(a, b);
}

// Each case claims a token made as `make` says, after the steps `before`, and expects `want`.
TEST(PurchaseTokens, ClaimRules) {
  pages::PurchaseTokens tokens(secretOf(7));
  pages::PurchaseTokens otherSecret(secretOf(8));
  enum class Before { Nothing, ClaimedAndFinished, ClaimedInFlight };
  struct Case {
    const char* name;
    std::string token;  // as issued for the claim's user unless changed below
    Before before;
    std::string claimAs;
    Claim want;
  };
  const std::string mine = tokens.issue("me@x");
  std::string flipped = tokens.issue("me@x");
  flipped[40] = flipped[40] == '0' ? '1' : '0';  // a MAC digit changed
  std::string upper = tokens.issue("me@x");
  for (char& c : upper) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  const Case cases[] = {
      {"fresh", tokens.issue("me@x"), Before::Nothing, "me@x", Claim::kFresh},
      {"reused", tokens.issue("me@x"), Before::ClaimedAndFinished, "me@x", Claim::kReused},
      {"reused while in flight", tokens.issue("me@x"), Before::ClaimedInFlight, "me@x",
       Claim::kInFlight},
      {"another user's", tokens.issue("you@x"), Before::Nothing, "me@x", Claim::kForeign},
      {"the e-mail differs in case", tokens.issue("Me@x"), Before::Nothing, "me@x",
       Claim::kForeign},
      {"made with another secret", otherSecret.issue("me@x"), Before::Nothing, "me@x",
       Claim::kForeign},
      {"MAC changed", flipped, Before::Nothing, "me@x", Claim::kForeign},
      {"upper-case hex", upper, Before::Nothing, "me@x", Claim::kForeign},
      {"too short", mine.substr(0, 63), Before::Nothing, "me@x", Claim::kForeign},
      {"too long", mine + "0", Before::Nothing, "me@x", Claim::kForeign},
      {"empty", "", Before::Nothing, "me@x", Claim::kForeign},
      {"not hex", std::string(64, 'g'), Before::Nothing, "me@x", Claim::kForeign},
  };
  for (const auto& c : cases) {
    if (c.before != Before::Nothing) {
      ASSERT_EQ(tokens.claim(c.claimAs, c.token), Claim::kFresh) << c.name;
      if (c.before == Before::ClaimedAndFinished) {
        tokens.finish(c.token);
      }
    }
    EXPECT_EQ(tokens.claim(c.claimAs, c.token), c.want) << c.name;
  }
  // A refused claim changes nothing: another user's token stays fresh for its owner.
  const std::string yours = tokens.issue("you@x");
  EXPECT_EQ(tokens.claim("me@x", yours), Claim::kForeign);
  EXPECT_EQ(tokens.claim("you@x", yours), Claim::kFresh);
}

TEST(PurchaseTokens, ARepeatWaitsForTheFirstUseToFinish) {
  pages::PurchaseTokens tokens(secretOf(1));
  const std::string token = tokens.issue("me@x");
  ASSERT_EQ(tokens.claim("me@x", token), Claim::kFresh);
  ASSERT_EQ(tokens.claim("me@x", token), Claim::kInFlight);
  EXPECT_FALSE(tokens.awaitFinished(token, std::chrono::milliseconds(20))) << "still in flight";
  auto waiter = std::async(std::launch::async,
                           [&] { return tokens.awaitFinished(token, std::chrono::seconds(20)); });
  tokens.finish(token);
  ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
  EXPECT_TRUE(waiter.get());
  EXPECT_EQ(tokens.claim("me@x", token), Claim::kReused);
  // A token never claimed is not in flight.
  EXPECT_TRUE(tokens.awaitFinished(tokens.issue("me@x"), std::chrono::milliseconds(0)));
}

TEST(JustBought, TheMarkIsTakenOnceAndOnlyByItsSession) {
  pages::JustBought marks;
  auto first = std::make_shared<store::Purchase>();
  auto second = std::make_shared<store::Purchase>();
  EXPECT_EQ(marks.take("s1"), nullptr);
  marks.mark("s1", first);
  marks.mark("s1", second);  // the newer purchase replaces the older
  EXPECT_EQ(marks.take("s2"), nullptr);
  EXPECT_EQ(marks.take("s1"), second);
  EXPECT_EQ(marks.take("s1"), nullptr);
}

}  // namespace
