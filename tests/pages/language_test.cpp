// Choosing the page language from Accept-Language and the cookie, and the catalogs built in.
#include "pages/language.h"

#include <gtest/gtest.h>

#include "pages/catalog.h"

namespace {

using pages::Lang;

TEST(Negotiate, QualityValuesAndOrderDecide) {
  struct Case {
    const char* header;
    Lang want;
  } cases[] = {
      {"ru", Lang::Ru},
      {"fa-IR,fa;q=0.9,en;q=0.5", Lang::Fa},
      {"en-US,en;q=0.9,ru;q=0.8", Lang::En},
      {"de-DE, ru;q=0.3", Lang::Ru},     // the best one we have
      {"de, fr", Lang::En},              // none we have: English
      {"ru;q=0.5, tr;q=0.8", Lang::Tr},  // quality, not order
      {"tr, ru", Lang::Tr},              // equal quality: the first
      {"ru;q=0, tr;q=0.1", Lang::Tr},    // q=0 refuses
      {"ru;q=0", Lang::En},
      {"zh-CN,zh;q=0.9", Lang::Zh},
      {"zh-Hans-CN", Lang::Zh},
      {"zh", Lang::Zh},
      {"zh-TW, ru;q=0.5", Lang::Ru},  // Traditional script is not what we offer
      {"zh-Hant", Lang::En},
      {"RU-ru", Lang::Ru},
      {"*;q=1, ru;q=0.5", Lang::En},  // anything, rather than Russian: our default
      {"ru, *;q=0.1", Lang::Ru},
      {"ru;q=abc, tr;q=0.2", Lang::Tr},  // a malformed weight drops the range
      {"ru;q=1.5, tr;q=0.2", Lang::Tr},
      {"rus, tr;q=0.1", Lang::Tr},  // "rus" is not "ru"
      {" , ;q=1,", Lang::En},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages::negotiate(c.header), c.want) << c.header;
  }
}

TEST(LangOfTag, OnlyOurTags) {
  EXPECT_EQ(pages::langOfTag("fa"), Lang::Fa);
  EXPECT_EQ(pages::langOfTag("zh-cn"), Lang::Zh);
  EXPECT_EQ(pages::langOfTag("zh"), std::nullopt);
  EXPECT_EQ(pages::langOfTag(""), std::nullopt);
  EXPECT_EQ(pages::langOfTag("fa; x"), std::nullopt);
}

TEST(Catalogs, TranslateFromTheBuiltInCatalogs) {
  EXPECT_EQ(pages::tr(Lang::Ru, "Sign in"), "Войти");
  EXPECT_EQ(pages::tr(Lang::Zh, "Sign in"), "登录");
  EXPECT_EQ(pages::tr(Lang::Fa, "Sign in"), "ورود");
  EXPECT_EQ(pages::tr(Lang::Tr, "Sign in"), "Giriş yap");
  EXPECT_EQ(pages::tr(Lang::En, "Sign in"), "Sign in");
  // A text no catalog holds stays as written.
  EXPECT_EQ(pages::tr(Lang::Ru, "not in any catalog"), "not in any catalog");
  EXPECT_FALSE(pages::translated(Lang::Ru, "not in any catalog"));
  EXPECT_EQ(pages::fill("in {n} min, {n}", "n", "5"), "in 5 min, 5");
}

}  // namespace
