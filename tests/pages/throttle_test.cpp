// The sliding-window limit: the (limit+1)th event is refused, and refused for as long as
// Retry-After says.
#include "pages/throttle.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using Clock = pages::Throttle::Clock;

TEST(Throttle, TheEventPastTheLimitWaitsUntilTheWindowHasSlidOn) {
  pages::Throttle t(3, 900s);
  const Clock::time_point start(900s * 1000 + 300s);  // a third into a fixed window
  for (int i = 0; i < 3; ++i) {
    EXPECT_FALSE(t.blocked("a", start + std::chrono::seconds(i))) << i;
    t.count("a", start + std::chrono::seconds(i));
  }
  auto wait = t.blocked("a", start + 3s);
  ASSERT_TRUE(wait);
  EXPECT_FALSE(t.blocked("b", start + 3s)) << "keys are counted apart";
  // Blocked up to the moment it names, free just after.
  EXPECT_TRUE(t.blocked("a", start + 3s + *wait - 2s));
  EXPECT_FALSE(t.blocked("a", start + 3s + *wait + 1s));
  // A success clears the key.
  t.clear("a");
  EXPECT_FALSE(t.blocked("a", start + 4s));
}

TEST(Throttle, ZeroTurnsTheLimitOff) {
  pages::Throttle t(0, 60s);
  for (int i = 0; i < 1000; ++i) {
    t.count("a");
  }
  EXPECT_FALSE(t.blocked("a"));
  EXPECT_FALSE(t.on());
}

TEST(Throttle, EventsOfTheLastWindowStillCountWhileItSlidesAway) {
  pages::Throttle t(10, 100s);
  const Clock::time_point windowStart(100s * 50);
  for (int i = 0; i < 10; ++i) {
    t.count("a", windowStart + 90s);
  }
  EXPECT_TRUE(t.blocked("a", windowStart + 99s));
  // Early in the next window nearly all ten still count: one more fills the limit again.
  EXPECT_FALSE(t.blocked("a", windowStart + 101s));
  t.count("a", windowStart + 101s);
  EXPECT_TRUE(t.blocked("a", windowStart + 102s));
  // Late in it few do.
  EXPECT_FALSE(t.blocked("a", windowStart + 195s));
  EXPECT_FALSE(t.blocked("a", windowStart + 400s));
}

}  // namespace
