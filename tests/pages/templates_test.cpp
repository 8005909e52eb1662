// The template set: forced escaping, the section rule, includes, and QR drawing.
#include "pages/templates.h"

#include <gtest/gtest.h>

#include <fstream>
#include <regex>

#include "pages/qr.h"
#include "support/server_process.h"

namespace {

std::filesystem::path dirWith(const std::map<std::string, std::string>& files) {
  auto dir = support::makeTempDir("tpl");
  for (const auto& [name, text] : files) {
    std::ofstream(dir / name) << text;
  }
  return dir;
}

TEST(TemplateSet, EscapesEvenWithoutThePragmaAndAppliesTheSectionRule) {
  auto dir = dirWith({
      {"page.html",
       "{{>part}}<p title=\"{{Email}}\">{{Email}}</p>{{#Error}}<b>{{Error}}</b>{{/Error}}"
       "{{#NoError}}no-error{{/NoError}}{{#NoPurchases}}none{{/NoPurchases}}"},
      {"part.html", "<h1>{{Title}}</h1>"},
      {"notes.txt", "{{#broken"},
  });
  auto set = pages::TemplateSet::load(dir);
  ASSERT_TRUE(set.has_value()) << set.error();
  pages::PageData data;
  data.Title = "T<&>";
  data.Email = "\"a\"<b>@x";
  auto out = set->execute("page.html", data);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out,
            "<h1>T&lt;&amp;&gt;</h1><p title=\"&quot;a&quot;&lt;b&gt;@x\">&quot;a&quot;&lt;b&gt;@x</p>"
            "no-errornone");
  data.Error = "API error: <x>";
  out = set->execute("page.html", data);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("<b>API error: &lt;x&gt;</b>"), std::string::npos);
  EXPECT_EQ(out->find("no-error"), std::string::npos);
  EXPECT_FALSE(set->execute("missing.html", data).has_value());
}

TEST(TemplateSet, AMissingIncludeFailsWithoutWritingAnything) {
  auto set = pages::TemplateSet::load(dirWith({{"a.html", "x{{>b}}"}, {"b.html", "{{>nope}}"}, {"c.html", "ok"}}));
  ASSERT_TRUE(set.has_value());
  testing::internal::CaptureStderr();
  EXPECT_FALSE(set->execute("a.html", {}).has_value());
  EXPECT_FALSE(set->execute("b.html", {}).has_value());
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(set->execute("c.html", {}).value_or(""), "ok");
}

TEST(TemplateSet, ParseFailuresNameTheFileAndTheEngineMessage) {
  auto bad = pages::TemplateSet::load(dirWith({{"a.html", "{{#Open}}"}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(bad.error().find("a.html"), std::string::npos) << bad.error();
  EXPECT_NE(bad.error().find("sections"), std::string::npos) << bad.error();
  EXPECT_EQ(bad.error().find('\n'), std::string::npos);
  auto none = pages::TemplateSet::load(support::makeTempDir("empty"));
  ASSERT_FALSE(none.has_value());
  EXPECT_NE(none.error().find("*.html"), std::string::npos);
}

TEST(TemplateSet, ProjectTemplatesRenderThePurchaseFields) {
  auto set = pages::TemplateSet::load(support::sourceDir() / "templates");
  ASSERT_TRUE(set.has_value()) << set.error();
  auto p = std::make_shared<store::Purchase>();
  p->Email = "u@x";
  p->Plan = "year<script>";
  p->ConfigRaw = "[Interface]\nAddress = 10.0.0.2/32\n</pre><script>alert(1)</script>";
  p->CreatedAt = std::chrono::system_clock::now();
  pages::PageData data;
  data.Title = "Personal cabinet";
  data.Email = "u@x";
  data.Purchases = std::vector<store::PurchasePtr>{p};
  auto out = set->execute("cabinet.html", data);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->find("<script>alert"), std::string::npos);
  EXPECT_NE(out->find("[Interface]\nAddress = 10.0.0.2/32\n&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
            std::string::npos)
      << "line breaks of the configuration survive escaping";
  EXPECT_NE(out->find("year&lt;script&gt;"), std::string::npos);
  EXPECT_NE(out->find("<svg"), std::string::npos);
}

TEST(Qr, OnePathOfRunsWithinAFewKilobytes) {
  std::string config =
      "# plan year for someone@example.com\n[Interface]\nPrivateKey = "
      "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\nAddress = 10.66.0.2/32\nDNS = 1.1.1.1\n\n"
      "[Peer]\nPublicKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\nAllowedIPs = 0.0.0.0/0, ::/0\n"
      "Endpoint = vpn.example.net:51820\nPersistentKeepalive = 25\n";
  auto qr = pages::encodeQr(config);
  ASSERT_GT(qr.size, 20);
  EXPECT_LT(qr.bits.size(), 1200u);
  std::string svg = pages::qrSvg(qr);
  EXPECT_EQ(std::count(svg.begin(), svg.end(), '<'), 4) << "svg, rect, path, /svg";
  EXPECT_LT(svg.size(), 20000u);
  // Every dark module is drawn exactly once: the run lengths add up to the bit count.
  std::size_t dark = 0;
  for (unsigned char c : qr.bits) {
    dark += static_cast<std::size_t>(__builtin_popcount(c));
  }
  std::size_t drawn = 0;
  std::regex run(R"(h(\d+)v1)");
  for (std::sregex_iterator it(svg.begin(), svg.end(), run), end; it != end; ++it) {
    drawn += std::stoul((*it)[1]);
  }
  EXPECT_EQ(drawn, dark);
  EXPECT_TRUE(std::regex_match(svg, std::regex(R"(<svg [^<]*><rect [^<]*/><path fill="#000" d="[Mhvz0-9 -]*"/></svg>)")));
  EXPECT_EQ(pages::encodeQr("").size, 0);
  EXPECT_EQ(pages::qrSvg(store::QrModules{}), "");
}

}  // namespace
