// HTTP dates: the three accepted forms, and dates that do not exist.
#include "http/date.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

TEST(ParseHttpDate, AcceptsTheThreeFormsAndRefusesDatesThatDoNotExist) {
  constexpr std::time_t kNov6 = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  struct Case {
    std::string text;
    std::optional<std::time_t> want;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", kNov6},
      {"Sunday, 06-Nov-94 08:49:37 GMT", kNov6},
      {"Sun Nov  6 08:49:37 1994", kNov6},
      {"Thu, 29 Feb 2024 00:00:00 GMT", 1709164800},  // a leap day
      {"Sat, 31 Dec 2022 23:59:59 GMT", 1672531199},
      // Each of these would roll over into a later day, hour or minute.
      {"Tue, 31 Feb 2026 00:00:00 GMT", std::nullopt},
      {"Sun, 29 Feb 2026 00:00:00 GMT", std::nullopt},
      {"Thu, 31 Apr 2026 00:00:00 GMT", std::nullopt},
      {"Sat, 31 Dec 2022 23:59:60 GMT", std::nullopt},
      {"Sunday, 31-Jun-26 08:49:37 GMT", std::nullopt},
      {"Sun Feb 30 08:49:37 2026", std::nullopt},
      // Not dates at all.
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
      {"soon", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::parseHttpDate(c.text), c.want) << c.text;
  }
}

TEST(ParseHttpDate, FormattedDatesReadBack) {
  for (std::time_t t :
       {std::time_t{0}, std::time_t{784111777}, std::time_t{1709164800}, std::time_t{4102444799}}) {
    EXPECT_EQ(http::parseHttpDate(http::formatHttpDate(t)), t) << t;
  }
}

}  // namespace
