// Finding the session cookie among Cookie header lines.
#include "http/cookies.h"

#include <gtest/gtest.h>

namespace {

TEST(FindCookie, FirstWellFormedPieceWins) {
  struct Case {
    std::vector<std::string> lines;
    std::optional<std::string> want;
  } cases[] = {
      {{}, std::nullopt},
      {{"other=1"}, std::nullopt},
      {{"session_token=abc"}, "abc"},
      {{" a=1 ;  session_token=abc ; b=2"}, "abc"},
      {{"session_token=\"abc\""}, "abc"},
      {{"session_token=\""}, std::nullopt},  // a lone quote is not allowed
      {{"session_token"}, ""},               // no "=": empty value
      {{"session_token=a\\b; session_token=good"}, "good"},
      {{"session_token=a\"b", "session_token=next"}, "next"},
      {{"session_token=first; session_token=second"}, "first"},
      {{"x=1", "session_token=fromSecondLine"}, "fromSecondLine"},
      {{"Session_Token=abc"}, std::nullopt},  // names are case-sensitive
      {{"session_token=caf\xc3\xa9; session_token=ok"}, "ok"},
      {{"bad name=1; session_token=ok"}, "ok"},
      {{"\tsession_token\t=v"}, "v"},
      {{"session_token=a b"}, "a b"},
      {{";;; session_token=x;;"}, "x"},
  };
  for (const auto& c : cases) {
    http::Headers h;
    for (const auto& l : c.lines) {
      h.add("Cookie", l);
    }
    EXPECT_EQ(http::findCookie(h, "session_token"), c.want)
        << "lines: " << (c.lines.empty() ? "" : c.lines[0]);
  }
}

TEST(IsToken, FollowsTheHttpTokenCharacters) {
  EXPECT_TRUE(http::isToken("session_token"));
  EXPECT_TRUE(http::isToken("a!#$%&'*+-.^_`|~9"));
  EXPECT_FALSE(http::isToken(""));
  EXPECT_FALSE(http::isToken("a b"));
  EXPECT_FALSE(http::isToken("a,b"));
  EXPECT_FALSE(http::isToken("a\"b"));
}

}  // namespace
