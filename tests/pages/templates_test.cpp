// The template set: forced escaping, the section rule, includes, the cabinet's purchase fields,
// and QR drawing.
#include "pages/templates.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <regex>

#include "pages/qr.h"
#include "pages/shop.h"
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
  EXPECT_EQ(
      *out,
      "<h1>T&lt;&amp;&gt;</h1><p title=\"&quot;a&quot;&lt;b&gt;@x\">&quot;a&quot;&lt;b&gt;@x</p>"
      "no-errornone");
  data.Error = "API error: <x>";
  out = set->execute("page.html", data);
  ASSERT_TRUE(out.has_value());
  EXPECT_NE(out->find("<b>API error: &lt;x&gt;</b>"), std::string::npos);
  EXPECT_EQ(out->find("no-error"), std::string::npos);
  EXPECT_FALSE(set->execute("missing.html", data).has_value());
}

// Each template gets only the page data its own markers name; whatever it names, alone or
// with its pair, in an include or inside a section, still shows as the section rule says.
TEST(TemplateSet, EveryNamedKeyReachesItsTemplateWhereverItIsNamed) {
  auto set = pages::TemplateSet::load(dirWith({
      {"only_no.html", "{{#NoEmail}}out{{/NoEmail}}"},
      {"only_section.html", "{{#Email}}in{{/Email}}"},
      {"in_section.html", "{{#Error}}[{{Email}}]{{/Error}}"},
      {"outer.html", "<{{>inner}}>"},
      {"inner.html", "{{#Plans}}{{Value}},{{/Plans}}{{#Purchases}}{{Plan}};{{/Purchases}}"},
      {"parent_only.html", "{{Title}}{{>bare}}"},
      {"bare.html", "-"},
  }));
  ASSERT_TRUE(set.has_value()) << set.error();
  pages::PageData in;
  in.Email = "e@x";
  in.Error = "boom";
  auto bought = std::make_shared<store::Purchase>();
  bought->Plan = "year";
  in.Purchases = std::vector<store::PurchasePtr>{bought};
  pages::PageData out;
  out.Email = "";
  out.Title = "T";
  struct Case {
    const char* page;
    const pages::PageData& data;
    const char* want;
  } cases[] = {
      {"only_no.html", out, "out"},     {"only_no.html", in, ""},
      {"only_section.html", in, "in"},  {"only_section.html", out, ""},
      {"in_section.html", in, "[e@x]"}, {"outer.html", in, "<month,quarter,year,year;>"},
      {"parent_only.html", out, "T-"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(set->execute(c.page, c.data).value_or("(failed)"), c.want) << c.page;
  }
}

TEST(TemplateSet, AMissingIncludeFailsWithoutWritingAnything) {
  auto set = pages::TemplateSet::load(
      dirWith({{"a.html", "x{{>b}}"}, {"b.html", "{{>nope}}"}, {"c.html", "ok"}}));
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
  auto odd = std::make_shared<store::Purchase>();
  odd->Email = "u@x";
  odd->Plan = "year<script>";
  odd->ConfigRaw = "[Interface]\nAddress = 10.0.0.2/32\n</pre><script>alert(1)</script>";
  odd->CreatedAt = std::chrono::system_clock::now();
  auto known = std::make_shared<store::Purchase>();
  known->Email = odd->Email;
  known->CreatedAt = odd->CreatedAt;
  known->Plan = "quarter";
  known->ConfigRaw = "# a \"quoted\" 100% #hash\n";
  pages::PageData data;
  data.Title = "Personal cabinet";
  data.Email = "u@x";
  data.Purchases = std::vector<store::PurchasePtr>{odd, known};
  data.PurchaseToken = "tok\"en";
  data.JustBought = known;
  auto out = set->execute("cabinet.html", data);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->find("<script>alert"), std::string::npos);
  EXPECT_NE(
      out->find(
          "[Interface]\nAddress = 10.0.0.2/32\n&lt;/pre&gt;&lt;script&gt;alert(1)&lt;/script&gt;"),
      std::string::npos)
      << "line breaks of the configuration survive escaping";
  // A plan not on sale shows its value, escaped, and no price or end date.
  EXPECT_NE(out->find("Plan: <span class=\"plan-name\">year&lt;script&gt;</span></h3>"),
            std::string::npos);
  EXPECT_NE(out->find("data-plan=\"year&lt;script&gt;\""), std::string::npos);
  // A plan on sale shows its name, price and end date.
  EXPECT_NE(
      out->find("<span class=\"plan-name\">3 months</span> <span class=\"plan-cost\">· $12</span>"),
      std::string::npos);
  std::size_t validUntil = 0;
  for (std::size_t at = 0; (at = out->find("Valid until <time", at)) != std::string::npos; ++at) {
    ++validUntil;
  }
  EXPECT_EQ(validUntil, 1u);
  // The download link carries the text percent-encoded; the code is an image.
  EXPECT_NE(
      out->find(
          "href=\"data:text/plain;charset=utf-8,%23%20a%20%22quoted%22%20100%25%20%23hash%0A\""),
      std::string::npos);
  EXPECT_NE(out->find("<img class=\"qr\" src=\"data:image/png;base64,iVBORw0KGgo"),
            std::string::npos);
  EXPECT_EQ(out->find("<svg"), std::string::npos);
  // The form carries the token; the purchase just made is marked and announced.
  EXPECT_NE(out->find("name=\"purchase_token\" value=\"tok&quot;en\""), std::string::npos);
  EXPECT_NE(out->find("class=\"card purchase is-new\" id=\"purchase-2\""), std::string::npos);
  EXPECT_NE(out->find("<a href=\"#purchase-2\">"), std::string::npos);
  EXPECT_NE(out->find("your 3 months plan is ready"), std::string::npos);
  EXPECT_EQ(out->find("is-new\" id=\"purchase-1\""), std::string::npos);
  // The picker lists the plans on sale, the first chosen.
  EXPECT_NE(out->find("value=\"month\" checked><span class=\"plan-name\">1 month</span><span "
                      "class=\"plan-price\">$5</span>"),
            std::string::npos);
}

// The browser's own length check on new passwords must match the rule the server applies.
TEST(TemplateSet, EveryPasswordLengthCheckMatchesTheRule) {
  const std::regex minLength(R"re(minlength="(\d+)")re");
  int checks = 0;
  for (const auto& entry :
       std::filesystem::recursive_directory_iterator(support::sourceDir() / "templates")) {
    if (entry.path().extension() != ".html") {
      continue;
    }
    const std::string text = support::readFile(entry.path());
    for (std::sregex_iterator it(text.begin(), text.end(), minLength), end; it != end; ++it) {
      EXPECT_EQ(std::stoul((*it)[1].str()), pages::kMinPasswordChars) << entry.path();
      ++checks;
    }
  }
  EXPECT_GE(checks, 4);  // registration, reset, the account page and the console
}

TEST(TemplateSet, APurchaseNotBoughtYetShowsItsReferenceAndWhatToDo) {
  auto set = pages::TemplateSet::load(support::sourceDir() / "templates");
  ASSERT_TRUE(set.has_value()) << set.error();
  auto make = [](store::PurchaseState state, const std::string& reference) {
    auto p = std::make_shared<store::Purchase>();
    p->Email = "u@x";
    p->Plan = "year";
    p->State = state;
    p->Reference = reference;
    p->CreatedAt = std::chrono::system_clock::now();
    if (state == store::PurchaseState::kBought) {
      p->ConfigRaw = "[Interface]\n";
    }
    return p;
  };
  pages::PageData data;
  data.Title = "Personal cabinet";
  data.Email = "u@x";
  data.Purchases = std::vector<store::PurchasePtr>{
      make(store::PurchaseState::kBought, "AAAA-AAAA"),
      make(store::PurchaseState::kPending, "7KQ2-M9XD"),
      make(store::PurchaseState::kUnknown, "ZZ23-4567"),
  };
  auto out = set->execute("cabinet.html", data);
  ASSERT_TRUE(out.has_value());
  struct Case {
    std::string want;
  } cases[] = {
      {"id=\"purchase-2\" data-plan=\"year\" data-state=\"pending\" "
       "data-reference=\"7KQ2-M9XD\""},
      {"Being saved: this purchase (reference 7KQ2-M9XD) is still being recorded."},
      {"id=\"purchase-3\" data-plan=\"year\" data-state=\"unknown\" "
       "data-reference=\"ZZ23-4567\""},
      {"Please contact support and quote the reference ZZ23-4567."},
      {"<span class=\"plan-name\">12 months</span>"},
  };
  for (const auto& c : cases) {
    EXPECT_NE(out->find(c.want), std::string::npos) << c.want;
  }
  // Only the bought one has a configuration to show, download or scan.
  for (const char* once : {"<pre class=\"config\"", "download=\"", "<img class=\"qr\""}) {
    auto first = out->find(once);
    EXPECT_NE(first, std::string::npos) << once;
    EXPECT_EQ(out->find(once, first + 1), std::string::npos) << once;
  }
  EXPECT_EQ(out->find("AAAA-AAAA"), std::string::npos) << "a bought one shows no reference";
}

TEST(TemplateSet, AddMonthsKeepsTheClockAndClampsTheDay) {
  // Calendar arithmetic in a fixed zone, so the case table holds on every machine.
  const char* saved = std::getenv("TZ");
  std::string savedTz = saved ? saved : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  auto at = [](int y, int m, int d, int hh, int mm) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = m - 1;
    tm.tm_mday = d;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    return std::chrono::system_clock::from_time_t(::timegm(&tm));
  };
  struct Case {
    std::chrono::system_clock::time_point from;
    int months;
    std::chrono::system_clock::time_point want;
  } cases[] = {
      {at(2024, 5, 10, 14, 3), 1, at(2024, 6, 10, 14, 3)},
      {at(2024, 1, 31, 9, 0), 1, at(2024, 2, 29, 9, 0)},  // leap year
      {at(2023, 1, 31, 9, 0), 1, at(2023, 2, 28, 9, 0)},
      {at(2024, 3, 31, 23, 59), 3, at(2024, 6, 30, 23, 59)},
      {at(2024, 11, 30, 0, 0), 3, at(2025, 2, 28, 0, 0)},  // across the year
      {at(2024, 2, 29, 12, 0), 12, at(2025, 2, 28, 12, 0)},
      {at(2024, 12, 15, 8, 30), 12, at(2025, 12, 15, 8, 30)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages::addMonths(c.from, c.months), c.want)
        << std::chrono::system_clock::to_time_t(c.from) << " + " << c.months;
  }
  auto withFraction = at(2024, 5, 10, 14, 3) + std::chrono::milliseconds(250);
  EXPECT_EQ(pages::addMonths(withFraction, 1),
            at(2024, 6, 10, 14, 3) + std::chrono::milliseconds(250));
  if (saved) {
    ::setenv("TZ", savedTz.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(TemplateSet, DataUrlEncoding) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"AZaz09-._~/+=:,@", "AZaz09-._~/+=:,@"},
      {"a b\nc\r\td", "a%20b%0Ac%0D%09d"},
      {"#?%&\"'<>;[]", "%23%3F%25%26%22%27%3C%3E%3B%5B%5D"},
      {"\xc3\xa9\x7f", "%C3%A9%7F"},
      {std::string("a\0b", 3), "a%00b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages::dataUrlEncode(c.in), c.want) << c.in;
  }
}

// A PNG made of the parts the drawing uses, read back without its code: chunks with their
// CRCs, the header, and the stored deflate blocks of the rows.
struct Png {
  std::uint32_t width = 0, height = 0;
  int depth = 0, colour = 0;
  std::string rows;
};

std::uint32_t big32(const std::string& s, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(s[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(s[at + 2])) << 8 |
         static_cast<unsigned char>(s[at + 3]);
}

// Bit by bit, unlike the drawing's table.
std::uint32_t slowCrc(std::string_view bytes) {
  std::uint32_t crc = 0xffffffffu;
  for (unsigned char c : bytes) {
    crc ^= c;
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
  }
  return ~crc;
}

std::optional<Png> readPng(const std::string& base64) {
  std::string bytes(base64.size(), '\0');
  std::size_t n = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), base64.data(),
                        base64.size(), nullptr, &n, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  bytes.resize(n);
  if (bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) {
    return std::nullopt;
  }
  Png png;
  std::string z;
  bool ended = false;
  for (std::size_t at = 8; at + 12 <= bytes.size();) {
    const std::uint32_t len = big32(bytes, at);
    const std::string type = bytes.substr(at + 4, 4);
    const std::string data = bytes.substr(at + 8, len);
    if (slowCrc(std::string_view(bytes).substr(at + 4, 4 + len)) != big32(bytes, at + 8 + len)) {
      return std::nullopt;
    }
    if (type == "IHDR") {
      png.width = big32(data, 0);
      png.height = big32(data, 4);
      png.depth = data[8];
      png.colour = data[9];
    } else if (type == "IDAT") {
      z += data;
    } else if (type == "IEND") {
      ended = at + 12 == bytes.size();
    }
    at += 12 + len;
  }
  if (!ended || z.size() < 6 ||
      (static_cast<unsigned char>(z[0]) * 256 + static_cast<unsigned char>(z[1])) % 31 != 0) {
    return std::nullopt;
  }
  std::size_t at = 2;
  bool last = false;
  while (!last && at + 5 <= z.size()) {
    last = z[at] & 1;
    if ((z[at] & 6) != 0) {
      return std::nullopt;  // only stored blocks are read here
    }
    const std::size_t len =
        static_cast<unsigned char>(z[at + 1]) | static_cast<unsigned char>(z[at + 2]) << 8;
    const std::size_t nlen =
        static_cast<unsigned char>(z[at + 3]) | static_cast<unsigned char>(z[at + 4]) << 8;
    if ((len ^ nlen) != 0xffff) {
      return std::nullopt;
    }
    png.rows += z.substr(at + 5, len);
    at += 5 + len;
  }
  std::uint32_t a = 1, b = 0;
  for (unsigned char c : png.rows) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  if (!last || at + 4 != z.size() || big32(z, at) != (b << 16 | a)) {
    return std::nullopt;
  }
  return png;
}

TEST(Qr, APngOfOnePixelPerModuleWithAQuietZone) {
  std::string config =
      "# plan year for someone@example.com\n[Interface]\nPrivateKey = "
      "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\nAddress = 10.66.0.2/32\nDNS = 1.1.1.1\n\n"
      "[Peer]\nPublicKey = aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd28=\nAllowedIPs = 0.0.0.0/0, "
      "::/0\n"
      "Endpoint = vpn.example.net:51820\nPersistentKeepalive = 25\n";
  for (const std::string& text : {config, std::string("x"), std::string(1200, 'q')}) {
    auto qr = pages::encodeQr(text);
    ASSERT_GT(qr.size, 20);
    std::string base64 = pages::qrPng(qr);
    auto png = readPng(base64);
    ASSERT_TRUE(png.has_value()) << "not a well-formed PNG: " << base64.substr(0, 80);
    const std::uint32_t side = static_cast<std::uint32_t>(qr.size + 2 * pages::kQuietZone);
    EXPECT_EQ(png->width, side);
    EXPECT_EQ(png->height, side);
    EXPECT_EQ(png->depth, 1);
    EXPECT_EQ(png->colour, 0);
    const std::size_t stride = 1 + (side + 7) / 8;
    ASSERT_EQ(png->rows.size(), stride * side);
    // Every pixel is black exactly where the module is dark; the quiet zone is white.
    int wrong = 0;
    for (std::uint32_t y = 0; y < side; ++y) {
      EXPECT_EQ(png->rows[y * stride], '\0') << "filter of row " << y;
      for (std::uint32_t x = 0; x < side; ++x) {
        const bool black =
            !(static_cast<unsigned char>(png->rows[y * stride + 1 + x / 8]) & (0x80 >> (x % 8)));
        bool dark = false;
        const int mx = static_cast<int>(x) - pages::kQuietZone;
        const int my = static_cast<int>(y) - pages::kQuietZone;
        if (mx >= 0 && my >= 0 && mx < qr.size && my < qr.size) {
          const std::size_t i = static_cast<std::size_t>(my) * qr.size + mx;
          dark = static_cast<unsigned char>(qr.bits[i / 8]) & (0x80 >> (i % 8));
        }
        wrong += black != dark;
      }
    }
    EXPECT_EQ(wrong, 0) << text.size() << "-byte text";
    if (text == config) {
      EXPECT_LT(base64.size(), 1600u) << "a configuration's code stays near one kilobyte";
    }
  }
  EXPECT_EQ(pages::encodeQr("").size, 0);
  EXPECT_EQ(pages::qrPng(store::QrModules{}), "");
  EXPECT_EQ(pages::qrPng(store::QrModules{21, std::string(3, '\xff')}), "") << "too few bits";
}

}  // namespace
