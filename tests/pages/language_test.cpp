// Choosing the page language from Accept-Language and the cookie, and the catalogs built in.
#include "pages/language.h"

#include <gtest/gtest.h>

#include "pages/catalog.h"
#include "pages/templates.h"
#include "support/server_process.h"

namespace {

using pages::Lang;

TEST(Negotiate, QualityValuesAndOrderDecide) {
  struct Case {
    const char* header;
    Lang want;
  } cases[] = {
      {"ru", Lang::kRu},
      {"fa-IR,fa;q=0.9,en;q=0.5", Lang::kFa},
      {"en-US,en;q=0.9,ru;q=0.8", Lang::kEn},
      {"de-DE, ru;q=0.3", Lang::kRu},     // the best one we have
      {"de, fr", Lang::kEn},              // none we have: English
      {"ru;q=0.5, tr;q=0.8", Lang::kTr},  // quality, not order
      {"tr, ru", Lang::kTr},              // equal quality: the first
      {"ru;q=0, tr;q=0.1", Lang::kTr},    // q=0 refuses
      {"ru;q=0", Lang::kEn},
      {"zh-CN,zh;q=0.9", Lang::kZh},
      {"zh-Hans-CN", Lang::kZh},
      {"zh", Lang::kZh},
      {"zh-TW, ru;q=0.5", Lang::kRu},  // Traditional script is not what we offer
      {"zh-Hant", Lang::kEn},
      {"RU-ru", Lang::kRu},
      {"*;q=1, ru;q=0.5", Lang::kEn},  // anything, rather than Russian: our default
      {"ru, *;q=0.1", Lang::kRu},
      {"ru;q=abc, tr;q=0.2", Lang::kTr},  // a malformed weight drops the range
      {"ru;q=1.5, tr;q=0.2", Lang::kTr},
      {"rus, tr;q=0.1", Lang::kTr},  // "rus" is not "ru"
      {" , ;q=1,", Lang::kEn},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages::negotiate(c.header), c.want) << c.header;
  }
}

TEST(LangOfTag, OnlyOurTags) {
  EXPECT_EQ(pages::langOfTag("fa"), Lang::kFa);
  EXPECT_EQ(pages::langOfTag("zh-cn"), Lang::kZh);
  EXPECT_EQ(pages::langOfTag("zh"), std::nullopt);
  EXPECT_EQ(pages::langOfTag(""), std::nullopt);
  EXPECT_EQ(pages::langOfTag("fa; x"), std::nullopt);
}

TEST(Catalogs, TranslateFromTheBuiltInCatalogs) {
  EXPECT_EQ(pages::tr(Lang::kRu, "Sign in"), "Войти");
  EXPECT_EQ(pages::tr(Lang::kZh, "Sign in"), "登录");
  EXPECT_EQ(pages::tr(Lang::kFa, "Sign in"), "ورود");
  EXPECT_EQ(pages::tr(Lang::kTr, "Sign in"), "Giriş yap");
  EXPECT_EQ(pages::tr(Lang::kEn, "Sign in"), "Sign in");
  // A text no catalog holds stays as written.
  EXPECT_EQ(pages::tr(Lang::kRu, "not in any catalog"), "not in any catalog");
  EXPECT_FALSE(pages::translated(Lang::kRu, "not in any catalog"));
  EXPECT_EQ(pages::fill("in {n} min, {n}", "n", "5"), "in 5 min, 5");
}

}  // namespace

namespace {

using pages::Lang;

TEST(LocalizedCabinet, ExpiredPurchasesFoldAndTheNewestIsLinked) {
  auto set = pages::TemplateSet::load(support::sourceDir() / "templates");
  ASSERT_TRUE(set.has_value()) << set.error();
  ASSERT_TRUE(set->localized());
  const auto now = std::chrono::system_clock::now();
  auto old = std::make_shared<store::Purchase>();
  old->Email = "u@x";
  old->Plan = "month";
  old->ConfigRaw = "[Interface]\nAddress = 10.0.0.2/32\n";
  old->CreatedAt = now - std::chrono::hours(24 * 400);
  auto fresh = std::make_shared<store::Purchase>(*old);
  fresh->Plan = "quarter";
  fresh->CreatedAt = now;
  pages::PageData data;
  data.Title = "My cabinet";
  data.Email = "u@x";
  data.Purchases = std::vector<store::PurchasePtr>{old, fresh};
  data.Language = Lang::kFa;
  auto out = set->execute("cabinet.html", data);
  ASSERT_TRUE(out.has_value());
  const std::string& page = *out;
  EXPECT_NE(page.find("<html lang=\"fa\" dir=\"rtl\">"), std::string::npos);
  // The ended plan is folded, the current one is not; the newest is one link away.
  const auto fold = page.find("<details class=\"expired card\">");
  const auto first = page.find("id=\"purchase-1\"");
  const auto close = page.find("</details>", first);
  const auto second = page.find("id=\"purchase-2\"");
  ASSERT_NE(fold, std::string::npos);
  EXPECT_LT(fold, first);
  EXPECT_LT(close, second);
  EXPECT_EQ(page.find("<details class=\"expired card\">", fold + 1), std::string::npos);
  EXPECT_NE(page.find("href=\"#purchase-2\""), std::string::npos);
  // Persian words and dates, the configuration left to right.
  EXPECT_NE(page.find("سه‌ماهه"), std::string::npos);
  EXPECT_NE(page.find("، ساعت "), std::string::npos);
  EXPECT_NE(page.find("dir=\"ltr\" tabindex=\"0\""), std::string::npos);
}

}  // namespace
