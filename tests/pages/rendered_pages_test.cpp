// Kept cabinet pages: found only for the very records they show, with the token filled in,
// and within their budget, the least recently used going first.
#include "pages/rendered_pages.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

store::PurchasePtr purchase(const std::string& config) {
  auto p = std::make_shared<store::Purchase>();
  p->Email = "u@x";
  p->Plan = "month";
  p->ConfigRaw = config;
  return p;
}

TEST(RenderedPages, FoundOnlyForTheSameRecordsWithTheTokenInEveryPlace) {
  pages::RenderedPages kept(1 << 20);
  const std::string ph = pages::RenderedPages::placeholder();
  ASSERT_EQ(ph.size(), 64u);
  EXPECT_NE(ph, pages::RenderedPages::placeholder());
  const std::string token(64, 't');
  const auto a = purchase("a"), b = purchase("b");

  EXPECT_FALSE(kept.find("u@x", {a, b}, token)) << "nothing kept yet";
  kept.keep("u@x", {a, b}, "<p>" + ph + "</p><i>" + ph + "</i>", ph);
  EXPECT_EQ(kept.find("u@x", {a, b}, token), "<p>" + token + "</p><i>" + token + "</i>");

  struct Case {
    const char* name;
    std::string email;
    std::vector<store::PurchasePtr> purchases;
  } misses[] = {
      {"another user", "v@x", {a, b}},
      {"one more purchase", "u@x", {a, b, purchase("c")}},
      {"one fewer", "u@x", {a}},
      {"another order", "u@x", {b, a}},
      {"equal contents, other records", "u@x", {purchase("a"), purchase("b")}},
  };
  for (const auto& c : misses) {
    EXPECT_FALSE(kept.find(c.email, c.purchases, token)) << c.name;
  }
  EXPECT_FALSE(kept.find("u@x", {a, b}, "short")) << "a token of another length";
}

TEST(RenderedPages, KeepsWithinItsBudgetDroppingTheLeastRecentlyUsed) {
  pages::RenderedPages kept(100);
  const std::string ph = pages::RenderedPages::placeholder();
  const std::string page40(40, 'p');
  kept.keep("a@x", {}, page40, ph);
  kept.keep("b@x", {}, page40, ph);
  ASSERT_TRUE(kept.find("a@x", {}, ph));  // a is now more recent than b
  kept.keep("c@x", {}, page40, ph);
  EXPECT_EQ(kept.bytes(), 80u);
  EXPECT_TRUE(kept.find("a@x", {}, ph));
  EXPECT_FALSE(kept.find("b@x", {}, ph)) << "the least recently used goes";
  EXPECT_TRUE(kept.find("c@x", {}, ph));

  kept.keep("c@x", {}, std::string(10, 'q'), ph);
  EXPECT_EQ(kept.bytes(), 50u) << "a page kept again replaces the old one";
  kept.keep("d@x", {}, std::string(101, 'r'), ph);
  EXPECT_FALSE(kept.find("d@x", {}, ph)) << "larger than the whole budget";
  EXPECT_EQ(kept.bytes(), 50u);
}

}  // namespace
