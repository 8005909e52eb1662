// The pages in each language against the real binary: the language chosen, every text from the
// catalogs, the long-standing bytes when no language is stated, gzip, the purchase card on a
// phone and a desktop, and the forms that keep what was typed.
#include <gtest/gtest.h>
#include <zlib.h>

#include <fstream>
#include <regex>
#include <set>
#include <sstream>

#include "support/files.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stand_in.h"

namespace {

using support::Reply;

using support::readFile;

std::filesystem::path fixture(const std::string& name) {
  return support::sourceDir() / "tests/e2e/fixtures/plain" / name;
}

// The tag is the form used in Accept-Language and in the page's lang attribute, and the folder is
// the directory under locale. They differ for Chinese: zh-CN against zh_CN.
struct LangCase {
  std::string tag, folder, dir;
};
const LangCase kLangs[] = {{"en", "en", "ltr"},
                           {"ru", "ru", "ltr"},
                           {"fa", "fa", "rtl"},
                           {"zh-CN", "zh_CN", "ltr"},
                           {"tr", "tr", "ltr"}};

// One catalog entry: the English text and its translation.
struct Entry {
  std::string id, str;
};

// Reads a quoted .po string and the continuation lines after it.
std::string poString(std::istream& in, std::string line) {
  // Takes what lies between the first and the last quote of the line, so a leading msgid or msgstr
  // keyword drops away. A backslash followed by n becomes a line break; before another character
  // the backslash is dropped, so an escaped quote becomes a plain one.
  auto unquote = [](const std::string& l) {
    std::string out;
    auto a = l.find('"');
    auto b = l.rfind('"');
    for (std::size_t i = a + 1; i < b; ++i) {
      if (l[i] == '\\' && i + 1 < b) {
        ++i;
        out += l[i] == 'n' ? '\n' : l[i];
      } else {
        out += l[i];
      }
    }
    return out;
  };
  std::string out = unquote(line);
  // Peeking looks at the next line without consuming it. A line that starts with a quote continues
  // the string; any other stays in the stream for the caller's loop, which needs to see the msgstr
  // that follows a msgid.
  while (in.peek() == '"') {
    std::getline(in, line);
    out += unquote(line);
  }
  return out;
}

std::vector<Entry> catalog(const std::string& folder) {
  std::ifstream in(support::sourceDir() / "locale" / folder / "LC_MESSAGES/storefront.po");
  std::vector<Entry> out;
  std::string line;
  // The entry lives outside the loop because its two halves arrive on different lines: msgid fills
  // the id, and the next msgstr completes the pair.
  Entry e;
  while (std::getline(in, line)) {
    // The trailing space in the prefix matters: it keeps out longer keywords such as msgid_plural.
    // Commented-out entries don't match either, as they start with "#".
    if (line.starts_with("msgid ")) {
      e.id = poString(in, line);
    } else if (line.starts_with("msgstr ")) {
      e.str = poString(in, line);
      // A .po file opens with a header entry whose msgid is empty; it is no text of the page and
      // is left out. A long msgid that starts with "" and continues on further lines has been
      // joined by now, so it isn't empty and is kept.
      if (!e.id.empty()) {
        out.push_back(e);
      }
    }
  }
  return out;
}

// Texts a translation may leave as they are (names).
const std::set<std::string> kSameInEveryLanguage = {"WireGuard"};

// The page's text pieces a reader sees (element text, alt and aria-label), without the parts
// kept in English on purpose (lang="en") and the configuration text.
std::vector<std::string> visibleTexts(std::string html) {
  // The English detail line and the configuration are cut out first, before the pieces are
  // collected; otherwise they would be reported as untranslated text.
  html = std::regex_replace(html, std::regex(R"(<p class="detail" lang="en"[^>]*>[^<]*</p>)"), "");
  html = std::regex_replace(html, std::regex(R"(<pre[^>]*>[^<]*</pre>)"), "");
  std::vector<std::string> out;
  std::regex text(R"(>([^<]+)<)");
  for (std::sregex_iterator it(html.begin(), html.end(), text), end; it != end; ++it) {
    // Trimming lets a piece be compared for equality with a catalog id. The line breaks and
    // indentation between two tags shrink to nothing here and are then skipped.
    std::string t = std::regex_replace((*it)[1].str(), std::regex(R"(^\s+|\s+$)"), "");
    if (!t.empty()) {
      out.push_back(t);
    }
  }
  // The raw string needs its own delimiter, re, because the pattern contains a closing bracket
  // followed by a quote, which would end a plain R"(...)" too soon.
  std::regex attr(R"re((?:alt|aria-label)="([^"]*)")re");
  for (std::sregex_iterator it(html.begin(), html.end(), attr), end; it != end; ++it) {
    out.push_back((*it)[1].str());
  }
  return out;
}

std::string gunzip(const std::string& in) {
  z_stream z{};
  // The 15 asks for the largest window, and the added 16 tells zlib to accept only a gzip wrapper,
  // so a bare zlib stream fails instead of passing for gzip.
  if (inflateInit2(&z, 15 + 16) != Z_OK) {
    return "<inflateInit failed>";
  }
  std::string out;
  char buf[65536];
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  // Each turn refills the 64 KiB buffer and appends only the part that was written. The loop ends
  // at Z_STREAM_END for a complete stream. Input that is cut short leaves inflate unable to
  // progress, which gives an error code and the "<not gzip>" result.
  while (rc == Z_OK) {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    out.append(buf, sizeof buf - z.avail_out);
  }
  inflateEnd(&z);
  return rc == Z_STREAM_END ? out : "<not gzip>";
}

std::string cookie(const std::string& token) { return "session_token=" + token; }

// A storefront buying from the stand-in service, with one customer who bought one plan.
class Languages : public ::testing::Test {
 protected:
  // The order matters: the environment must be complete before the storefront is built from it,
  // and port() works only once sf_ is set. The purchase made here is number 1 in each test that
  // uses this fixture.
  void SetUp() override {
    auto env = standIn_.storefrontEnv();
    env["SUPPORT_EMAIL"] = "help@example.com";
    env["PRIVACY_URL"] = "https://example.com/privacy";
    sf_ = std::make_unique<support::Storefront>(env);
    token_ = support::signUpAndIn(port(), "reader@example.com");
    Reply buy =
        support::postForm(port(), "/buy", {{"plan", "quarter"}}, {{"Cookie", cookie(token_)}});
    ASSERT_EQ(buy.status, 303) << buy.raw;
    // The first visit marks the purchase just made; later ones are all alike.
    support::get(port(), "/cabinet", {{"Cookie", cookie(token_)}});
  }
  int port() { return sf_->port(); }

  support::StandIn standIn_;
  std::unique_ptr<support::Storefront> sf_;
  std::string token_;
};

// The fixtures are compared byte for byte, so even a changed space in these pages fails. Neither
// POST in the table creates an account: one has empty fields and the other a wrong password. That
// is why each can be sent a second time with Accept-Language: en.
TEST_F(Languages, NoLanguageStatedKeepsTheLongStandingBytes) {
  struct Case {
    std::string method, target;
    support::HeaderList form;
    std::string fixture;
  } cases[] = {
      {"GET", "/", {}, "home.html"},
      {"GET", "/register", {}, "register.html"},
      {"GET", "/login", {}, "login.html"},
      {"POST", "/register", {{"email", ""}, {"password", ""}}, "register_fill_all.html"},
      {"POST", "/login", {{"email", "a@b.c"}, {"password", "wrongpass1"}}, "login_invalid.html"},
  };
  for (const auto& c : cases) {
    Reply r = c.method == "GET" ? support::get(port(), c.target)
                                : support::postForm(port(), c.target, c.form);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.body, readFile(fixture(c.fixture))) << c.method << " " << c.target;
    EXPECT_EQ(r.header("Vary"), "Accept-Language, Cookie, Accept-Encoding") << c.target;
    EXPECT_FALSE(r.has("Content-Encoding")) << c.target;
    // English chosen on purpose is the improved page, not these bytes.
    Reply en = c.method == "GET"
                   ? support::get(port(), c.target, {{"Accept-Language", "en"}})
                   : support::postForm(port(), c.target, c.form, {{"Accept-Language", "en"}});
    EXPECT_NE(en.body, r.body) << c.target;
    EXPECT_NE(en.body.find("<html lang=\"en\" dir=\"ltr\">"), std::string::npos) << c.target;
  }
  // A registration without a stated language sets no cookie, as before.
  Reply reg = support::postForm(port(), "/register",
                                {{"email", "plain@example.com"}, {"password", "pw-long-enough"}});
  EXPECT_EQ(reg.status, 303);
  EXPECT_FALSE(reg.has("Set-Cookie"));
}

// The check has two halves. First the catalogs are held against the markers in the templates, then
// the served pages are held against the catalogs, so a text can't be missing from a catalog and go
// unnoticed on the page.
TEST_F(Languages, EveryPageInEveryLanguageIsTranslated) {
  // Every text the localized templates mark is in each catalog, translated.
  std::set<std::string> marked;
  for (const auto& file :
       std::filesystem::directory_iterator(support::sourceDir() / "templates/localized")) {
    std::string text = readFile(file.path());
    // Matches a [[text]] marker whose first character is neither "]" nor "=", so markers that
    // begin with [[= are passed over. The set merges texts used in several templates.
    std::regex marker(R"(\[\[([^\]=][^\]]*)\]\])");
    for (std::sregex_iterator it(text.begin(), text.end(), marker), end; it != end; ++it) {
      marked.insert((*it)[1].str());
    }
  }
  // Guards against an empty pass: if the pattern stopped matching, the loops over the marked texts
  // would have nothing to check and would succeed.
  ASSERT_GT(marked.size(), 50u);
  for (const auto& lang : kLangs) {
    if (lang.tag == "en") {
      continue;
    }
    std::set<std::string> ids;
    for (const auto& e : catalog(lang.folder)) {
      ids.insert(e.id);
      EXPECT_FALSE(e.str.empty()) << lang.tag << ": " << e.id;
      if (!kSameInEveryLanguage.contains(e.id)) {
        EXPECT_NE(e.str, e.id) << lang.tag << " leaves it in English";
      }
    }
    for (const auto& m : marked) {
      EXPECT_TRUE(ids.contains(m)) << lang.tag << " lacks: " << m;
    }
  }

  struct Page {
    std::string method, target;
    support::HeaderList form;
    bool signedIn;
  } pages[] = {
      {"GET", "/", {}, false},
      {"GET", "/", {}, true},
      {"GET", "/register", {}, false},
      {"GET", "/login", {}, false},
      {"POST",
       "/register",
       {{"email", "reader@example.com"}, {"password", "pw-long-enough"}},
       false},
      {"POST", "/login", {{"email", "x@example.com"}, {"password", "wrong-password"}}, false},
      {"GET", "/cabinet", {}, true},
      {"GET", "/account", {}, true},
  };
  for (const auto& lang : kLangs) {
    const auto entries = catalog(lang.folder);
    for (const auto& p : pages) {
      // For Chinese this gives "zh-CN,en;q=0.5", so English is acceptable but second. For the
      // English case it names en twice, which changes nothing.
      support::HeaderList headers = {{"Accept-Language", lang.tag + ",en;q=0.5"}};
      if (p.signedIn) {
        headers.emplace_back("Cookie", cookie(token_));
      }
      Reply r = p.method == "GET" ? support::get(port(), p.target, headers)
                                  : support::postForm(port(), p.target, p.form, headers);
      const std::string where = lang.tag + " " + p.method + " " + p.target;
      // The two POST pages must also answer 200. The registration uses the address SetUp already
      // signed up, so it brings the form back with an error instead of the 303 of a new account.
      ASSERT_EQ(r.status, 200) << where;
      EXPECT_NE(r.body.find("<html lang=\"" + lang.tag + "\" dir=\"" + lang.dir + "\">"),
                std::string::npos)
          << where;
      EXPECT_EQ(r.header("Vary"), "Accept-Language, Cookie, Accept-Encoding") << where;
      // A leftover "[[" would be a marker that was sent out without being replaced.
      EXPECT_EQ(r.body.find("[["), std::string::npos) << where;
      if (lang.tag == "en") {
        continue;
      }
      const auto texts = visibleTexts(r.body);
      for (const auto& e : entries) {
        // An id with "{" has a placeholder that is filled in before the page is sent, so its
        // catalog form wouldn't be found even on an English page, and looking for it would prove
        // nothing.
        if (kSameInEveryLanguage.contains(e.id) || e.id.find('{') != std::string::npos) {
          continue;
        }
        // An id that contains markup would be split at its tags by visibleTexts and never equal a
        // single piece, so it is searched for in the whole body instead.
        if (e.id.find('<') != std::string::npos) {
          EXPECT_EQ(r.body.find(e.id), std::string::npos) << where << " shows: " << e.id;
          continue;
        }
        // Whole pieces are compared, not substrings, so a short English id that happens to occur
        // inside a longer text or an address raises no false alarm.
        for (const auto& t : texts) {
          EXPECT_NE(t, e.id) << where << " shows it in English";
        }
      }
    }
  }
}

TEST_F(Languages, FixedEnglishTextsStayBesideTheTranslation) {
  struct Case {
    std::string lang, translated;
  } cases[] = {{"ru", "Неверная почта или пароль."},
               {"fa", "ایمیل یا گذرواژه نادرست است."},
               {"zh-CN", "邮箱或密码不正确。"}};
  for (const auto& c : cases) {
    Reply r = support::postForm(port(), "/login",
                                {{"email", "typed@example.com"}, {"password", "not-the-one"}},
                                {{"Accept-Language", c.lang}});
    EXPECT_NE(r.body.find("<p>" + c.translated + "</p>"), std::string::npos) << c.lang;
    // The English sentence is still on the translated page, marked with its own language and
    // direction, so it reads left to right even within the Persian page.
    EXPECT_NE(r.body.find("lang=\"en\" dir=\"ltr\">Invalid credentials.</p>"), std::string::npos)
        << c.lang;
  }
  // In English the text is the error itself, once.
  Reply en = support::postForm(port(), "/register",
                               {{"email", "reader@example.com"}, {"password", "pw-long-enough"}},
                               {{"Accept-Language", "en"}});
  EXPECT_NE(en.body.find("<p>User already exists.</p>"), std::string::npos);
  EXPECT_EQ(en.body.find("class=\"detail\""), std::string::npos);
}

TEST_F(Languages, CookieSwitcherAndNegotiation) {
  struct Case {
    support::HeaderList headers;
    std::string want;
  } cases[] = {
      {{{"Accept-Language", "tr-TR,tr;q=0.9"}}, "tr"},
      {{{"Accept-Language", "de, fa;q=0.4, ru;q=0.3"}}, "fa"},
      {{{"Accept-Language", "de"}}, "en"},
      {{{"Accept-Language", "zh-TW"}}, "en"},
      {{{"Cookie", "lang=fa"}, {"Accept-Language", "ru"}}, "fa"},  // the cookie wins
      {{{"Cookie", "lang=xx"}, {"Accept-Language", "ru"}}, "ru"},  // an unknown cookie does not
      {{{"Cookie", "lang=zh-CN"}}, "zh-CN"},
  };
  // In "de, fa;q=0.4, ru;q=0.3" German has the highest weight but isn't offered, so fa wins with
  // 0.4 over 0.3. zh-TW isn't treated as zh-CN and falls back to English.
  for (const auto& c : cases) {
    Reply r = support::get(port(), "/login", c.headers);
    EXPECT_NE(r.body.find("<html lang=\"" + c.want + "\""), std::string::npos) << c.want;
  }
  // The switcher's link sets the cookie and goes back to the page it was on, on this site only.
  // The test client names the host "127.0.0.1".
  const std::string self = "http://127.0.0.1";
  // Max-Age=31536000 is 365 days of 86400 seconds. The fragment of a Referer is dropped, so
  // /cabinet#x leads to /cabinet. A path that starts with "//" must not be copied into Location,
  // since a browser reads it as the address of another host; it becomes "/". An unknown language
  // clears the cookie with Max-Age=0.
  struct Switch {
    std::string target, referer, location, cookie;
  } switches[] = {
      {"/language?set=fa", self + "/login", "/login",
       "lang=fa; Path=/; Max-Age=31536000; SameSite=Lax"},
      {"/language?set=zh-CN", self + "/cabinet#x", "/cabinet",
       "lang=zh-CN; Path=/; Max-Age=31536000; SameSite=Lax"},
      {"/language?set=ru", "https://elsewhere.example/login", "/",
       "lang=ru; Path=/; Max-Age=31536000; SameSite=Lax"},
      {"/language?set=ru", self + "//elsewhere.example/", "/",
       "lang=ru; Path=/; Max-Age=31536000; SameSite=Lax"},
      {"/language?set=xx", "", "/", "lang=; Path=/; Max-Age=0"},
  };
  for (const auto& s : switches) {
    support::HeaderList headers;
    // An empty referer stands for a request without the header, not one with an empty value.
    if (!s.referer.empty()) {
      headers.emplace_back("Referer", s.referer);
    }
    Reply r = support::get(port(), s.target, headers);
    EXPECT_EQ(r.status, 303) << s.target;
    EXPECT_EQ(r.header("Location"), s.location) << s.referer;
    EXPECT_EQ(r.header("Set-Cookie"), s.cookie) << s.target;
  }
}

TEST_F(Languages, FooterShowsTheLinksThatAreSet) {
  Reply r = support::get(port(), "/", {{"Accept-Language", "en"}});
  EXPECT_NE(r.body.find("<a href=\"mailto:help@example.com\">Support</a>"), std::string::npos);
  EXPECT_NE(r.body.find("<a href=\"https://example.com/privacy\">Privacy policy</a>"),
            std::string::npos);
  EXPECT_EQ(r.body.find("Terms of service"), std::string::npos) << "TERMS_URL is not set";
  // The home page lists the plans with prices before any sign-up.
  EXPECT_NE(r.body.find(
                "<span class=\"plan-name\">3 months</span> <span class=\"plan-price\">$12</span>"),
            std::string::npos);
}

// The table covers the finer points of Accept-Encoding: a weight of 0 forbids a coding, "*" speaks
// for gzip when gzip isn't named, and in "gzip;q=0, *" the explicit refusal beats the wildcard.
TEST_F(Languages, GzipOnlyWhenAccepted) {
  struct Case {
    std::string acceptEncoding;
    bool gzipped;
  } cases[] = {
      {"", false},         {"gzip", true},         {"gzip, deflate, br", true},
      {"gzip;q=0", false}, {"identity", false},    {"br, *;q=0.1", true},
      {"*;q=0", false},    {"gzip;q=0, *", false},
  };
  for (const std::string target : {"/", "/register", "/cabinet"}) {
    for (const auto& lang : {std::string(), std::string("fa")}) {
      support::HeaderList base = {{"Cookie", cookie(token_)}};
      if (!lang.empty()) {
        base.emplace_back("Accept-Language", lang);
      }
      // The page fetched without Accept-Encoding is the yardstick: whatever the cases negotiate,
      // the unpacked body must equal it.
      Reply plain = support::get(port(), target, base);
      for (const auto& c : cases) {
        auto headers = base;
        if (!c.acceptEncoding.empty()) {
          headers.emplace_back("Accept-Encoding", c.acceptEncoding);
        }
        Reply r = support::get(port(), target, headers);
        const std::string where = target + " lang=" + lang + " ae=" + c.acceptEncoding;
        EXPECT_EQ(r.status, 200) << where;
        // Vary is required on the uncompressed replies as well, since a cache that stored one must
        // not hand it out without looking at Accept-Encoding.
        EXPECT_NE(r.header("Vary").find("Accept-Encoding"), std::string::npos) << where;
        // The length counts the bytes as sent, so for a gzipped reply it is the compressed size.
        EXPECT_EQ(r.header("Content-Length"), std::to_string(r.body.size())) << where;
        EXPECT_EQ(r.header("Content-Encoding"), c.gzipped ? "gzip" : "") << where;
        std::string body = c.gzipped ? gunzip(r.body) : r.body;
        // The buy form's token is new on every visit.
        std::regex token(R"(name="purchase_token" value="[0-9a-f]+")");
        // The pages are compared inside EXPECT_TRUE, so a mismatch prints the case and not two
        // whole pages.
        EXPECT_TRUE(std::regex_replace(body, token, "T") ==
                    std::regex_replace(plain.body, token, "T"))
            << where;
      }
    }
  }
  // Static files and plain-text replies are left alone.
  Reply css = support::get(port(), "/static/style.css", {{"Accept-Encoding", "gzip"}});
  EXPECT_FALSE(css.has("Content-Encoding"));
}

TEST_F(Languages, HundredPurchasesFitTheBudgetCompressed) {
  // SetUp has already bought one plan, so the 99 turns from 1 to 99 bring the total to 100. Odd
  // turns buy a month and even ones a year.
  for (int i = 1; i < 100; ++i) {
    Reply buy = support::postForm(port(), "/buy", {{"plan", i % 2 ? "month" : "year"}},
                                  {{"Cookie", cookie(token_)}});
    ASSERT_EQ(buy.status, 303) << buy.raw;
  }
  for (const auto& lang :
       {std::string(), std::string("en"), std::string("fa"), std::string("zh-CN")}) {
    support::HeaderList headers = {{"Cookie", cookie(token_)}, {"Accept-Encoding", "gzip"}};
    if (!lang.empty()) {
      headers.emplace_back("Accept-Language", lang);
    }
    Reply r = support::get(port(), "/cabinet", headers);
    ASSERT_EQ(r.header("Content-Encoding"), "gzip") << lang;
    const std::string page = gunzip(r.body);
    EXPECT_NE(page.find("id=\"purchase-100\""), std::string::npos) << lang;
    // The limit is 81920 bytes and applies to the reply as received, still compressed; the
    // unpacked size appears only in the failure message.
    EXPECT_LE(r.raw.size(), 80u * 1024) << lang << ": " << page.size() << " bytes unpacked";
    if (!lang.empty()) {
      // The newest purchase is one link away; the list stays oldest first.
      EXPECT_NE(page.find("href=\"#purchase-100\""), std::string::npos) << lang;
      // The closing quote in the search text keeps purchase-1 from matching purchase-10 or
      // purchase-100. If the first purchase were missing, find would return npos, the largest
      // value, and the comparison would fail.
      EXPECT_LT(page.find("id=\"purchase-1\""), page.find("id=\"purchase-100\"")) << lang;
    }
  }
}

TEST_F(Languages, PhoneStepsNameNoCodeAndTheDesktopCodeDecodes) {
  Reply r =
      support::get(port(), "/cabinet", {{"Cookie", cookie(token_)}, {"Accept-Language", "en"}});
  std::smatch steps;
  // [\s\S] also matches line breaks, which a dot doesn't, and the lazy repeat stops at the first
  // closing tag, so just this one list is captured.
  ASSERT_TRUE(
      std::regex_search(r.body, steps, std::regex(R"(<ol class="phone-steps">([\s\S]*?)</ol>)")));
  const std::string phone = steps[1].str();
  EXPECT_EQ(std::regex_search(phone, std::regex("QR|scan|code", std::regex::icase)), false)
      << phone;
  EXPECT_NE(phone.find("apps.apple.com"), std::string::npos);
  EXPECT_NE(phone.find("play.google.com"), std::string::npos);
  EXPECT_NE(phone.find("Download"), std::string::npos);
  // The new-purchase note says nothing of scanning either: a phone shows no code.
  EXPECT_EQ(r.body.find("scan its code"), std::string::npos);

  std::smatch qr;
  ASSERT_TRUE(std::regex_search(
      r.body, qr,
      std::regex(
          R"re(<figure class="qr-box"><img class="qr" src="data:image/png;base64,([A-Za-z0-9+/=]+)")re")));
  std::smatch pre;
  ASSERT_TRUE(std::regex_search(
      r.body, pre, std::regex(R"(<pre class="config"[^>]*dir="ltr"[^>]*>([^<]*)</pre>)")));
  // The page's PNG, read back to pixels and written four times larger as a PGM image: a
  // decoder meets the code as a camera would, not at one pixel a module.
  std::string png;
  {
    std::string b64 = qr[1].str();
    static const std::string kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Base64 carries 6 bits a character. They gather in bits, and once 8 or more are waiting the
    // oldest 8 are written out. For "iV", the values 34 and 21 make 12 bits; shifting right by 4
    // gives 0x89, the first byte of a PNG, and 4 bits wait for the next character. Old high bits
    // are masked off.
    unsigned bits = 0;
    int count = 0;
    for (char c : b64) {
      auto at = kAlphabet.find(c);
      // The "=" padding isn't in the alphabet, so it ends the decoding here.
      if (at == std::string::npos) {
        break;
      }
      bits = (bits << 6) | static_cast<unsigned>(at);
      count += 6;
      if (count >= 8) {
        count -= 8;
        png += static_cast<char>((bits >> count) & 0xff);
      }
    }
  }
  // PNG stores its numbers with the highest byte first. The casts to unsigned char come before the
  // shifts because a plain char may be signed, and a byte such as 0x89 would then spread its sign
  // over the higher bits.
  auto be32 = [&](std::size_t at) {
    return (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at])) << 24) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 1])) << 16) |
           (static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 2])) << 8) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(png[at + 3]));
  };
  ASSERT_EQ(png.substr(1, 3), "PNG");
  // After the 8-byte signature, the first chunk has 4 bytes of length and 4 of type, so its data
  // starts at 16: width at 16, height at 20, bit depth at 24.
  const std::uint32_t side = be32(16);
  ASSERT_EQ(be32(20), side);
  ASSERT_EQ(png[24], 1) << "one bit a pixel";
  std::string idat;
  // Each chunk is a length, a type, the data and a checksum, so the next one starts 12 + length
  // bytes on: a 13-byte header chunk at 8 leads to 33. The image data may be spread over several
  // IDAT chunks that form a single zlib stream, so they are joined before inflating.
  for (std::size_t at = 8; at + 8 <= png.size();) {
    const std::uint32_t length = be32(at);
    if (png.substr(at + 4, 4) == "IDAT") {
      idat += png.substr(at + 8, length);
    }
    at += 12 + length;
  }
  z_stream z{};
  ASSERT_EQ(inflateInit(&z), Z_OK);
  // Every row starts with a filter byte, followed by its pixels packed eight to a byte and rounded
  // up. A side of 45 gives 1 + 6 = 7 bytes a row.
  const std::size_t stride = 1 + (side + 7) / 8;
  std::string raw(stride * side, '\0');
  z.next_in = reinterpret_cast<Bytef*>(idat.data());
  z.avail_in = static_cast<uInt>(idat.size());
  z.next_out = reinterpret_cast<Bytef*>(raw.data());
  z.avail_out = static_cast<uInt>(raw.size());
  // The output buffer holds exactly the size worked out from the header, and one call must finish
  // the stream; more data than that wouldn't reach Z_STREAM_END.
  ASSERT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
  inflateEnd(&z);
  constexpr std::uint32_t kScale = 4;
  std::string pgm =
      "P5\n" + std::to_string(side * kScale) + " " + std::to_string(side * kScale) + "\n255\n";
  for (std::uint32_t y = 0; y < side * kScale; ++y) {
    const std::size_t row = (y / kScale) * stride;
    // Filter type 0 means the row holds plain pixel bytes. Other types store differences, which
    // the loop below doesn't undo.
    ASSERT_EQ(raw[row], 0) << "rows without a filter";
    for (std::uint32_t x = 0; x < side * kScale; ++x) {
      const std::uint32_t px = x / kScale;
      // The leftmost pixel is the highest bit of its byte: pixel 10 is in byte 1 at bit 5. The + 1
      // steps over the filter byte.
      const bool white = (static_cast<unsigned char>(raw[row + 1 + px / 8]) >> (7 - px % 8)) & 1;
      pgm += white ? '\xff' : '\0';
    }
  }
  const auto dir = support::makeTempDir("qr");
  {
    // The inner block closes the stream, so the whole image is on disk before zbarimg opens it.
    std::ofstream out(dir / "qr.pgm", std::ios::binary);
    out << pgm;
  }
  const std::string cmd = "zbarimg --raw -q " + (dir / "qr.pgm").string() + " > " +
                          (dir / "decoded.txt").string() + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << "zbarimg could not read the code";
  std::string decoded = readFile(dir / "decoded.txt");
  std::filesystem::remove_all(dir);
  // zbarimg ends its output with a newline of its own.
  ASSERT_FALSE(decoded.empty());
  decoded.pop_back();
  std::string config = pre[1].str();
  // The configuration comes from the HTML, where an apostrophe is written as &#39;, while the code
  // holds the plain character. It must be turned back before the two are compared.
  config = std::regex_replace(config, std::regex("&#39;"), "'");
  EXPECT_EQ(decoded, config);
  EXPECT_NE(decoded.find("[Interface]"), std::string::npos);
}

TEST_F(Languages, FormsKeepTheEmailAndRegisteringGreets) {
  struct Case {
    std::string target;
    support::HeaderList form;
  } cases[] = {
      {"/login", {{"email", "kept@example.com"}, {"password", "wrong-password"}}},
      {"/register", {{"email", "reader@example.com"}, {"password", "pw-long-enough"}}},
      {"/register", {{"email", "kept@example.com"}, {"password", "short"}}},
      {"/register",
       {{"email", std::string(250, 'a') + "@example.com"}, {"password", "pw-long-enough"}}},
  };
  // Each case is refused for its own reason: a wrong password, an address already taken, a short
  // password, and an address of 250 + 12 = 262 characters. Even the overlong address must come
  // back whole.
  for (const auto& c : cases) {
    Reply r = support::postForm(port(), c.target, c.form, {{"Accept-Language", "tr"}});
    EXPECT_EQ(r.status, 200) << c.target;
    // The cases must list the email first and the password second, since the checks pick them by
    // position.
    EXPECT_NE(r.body.find("value=\"" + c.form[0].second + "\""), std::string::npos)
        << c.target << " " << c.form[0].second.size();
    EXPECT_EQ(r.body.find(c.form[1].second), std::string::npos) << "never the password";
  }

  Reply reg = support::postForm(port(), "/register",
                                {{"email", "new@example.com"}, {"password", "pw-long-enough"}},
                                {{"Accept-Language", "ru"}});
  EXPECT_EQ(reg.status, 303);
  EXPECT_EQ(reg.header("Location"), "/login");
  const std::string set = reg.header("Set-Cookie");
  ASSERT_TRUE(set.starts_with("registered=")) << set;
  // Only the name=value part before the first semicolon goes back in a Cookie header; Path and the
  // other attributes are meant for the browser. The test hands the cookie over itself, as a
  // browser would after following the redirect.
  const std::string greeting = set.substr(0, set.find(';'));
  Reply login = support::get(port(), "/login", {{"Accept-Language", "ru"}, {"Cookie", greeting}});
  EXPECT_NE(login.body.find("Аккаунт new@example.com создан."), std::string::npos);
  EXPECT_NE(login.body.find("value=\"new@example.com\""), std::string::npos);
  EXPECT_EQ(login.header("Set-Cookie"), "registered=; Path=/login; Max-Age=0") << "read once";
}

TEST(LanguagesPurchase, FailedPurchaseSaysNothingWasBoughtAndKeepsThePlan) {
  // A service address where nothing listens.
  support::Storefront sf(
      {{"API_BASE_URL", "http://127.0.0.1:" + std::to_string(support::freePort()) + "/"}});
  const std::string token = support::signUpAndIn(sf.port(), "fails@example.com");
  struct Case {
    std::string lang, lead;
  } cases[] = {
      {"en",
       "Nothing was bought. The configuration service could not be reached; please try again in a "
       "minute."},
      {"fa",
       "چیزی خریداری نشد. به سرویس پیکربندی دسترسی نبود؛ لطفاً یک دقیقهٔ دیگر دوباره امتحان کنید."},
  };
  for (const auto& c : cases) {
    Reply r = support::postForm(sf.port(), "/buy", {{"plan", "year"}},
                                {{"Cookie", cookie(token)}, {"Accept-Language", c.lang}});
    EXPECT_EQ(r.status, 200) << c.lang;
    EXPECT_NE(r.body.find("<div class=\"error\" role=\"alert\"><p>" + c.lead + "</p>"),
              std::string::npos)
        << c.lang;
    // Only the fixed start of the service error is matched, as the rest depends on how the
    // connection failed.
    EXPECT_NE(r.body.find("<p class=\"detail\" lang=\"en\" dir=\"ltr\">API error: "),
              std::string::npos)
        << c.lang;
    // The year plan is posted because it isn't the default: had the form forgotten the choice,
    // month would be checked, as it is on the page without a stated language below.
    EXPECT_NE(r.body.find("value=\"year\" checked"), std::string::npos) << c.lang;
    EXPECT_EQ(r.body.find("value=\"month\" checked"), std::string::npos) << c.lang;
  }
  // Without a stated language the page stays as it was: the service's text, the first plan.
  Reply plain =
      support::postForm(sf.port(), "/buy", {{"plan", "year"}}, {{"Cookie", cookie(token)}});
  EXPECT_NE(plain.body.find("<p class=\"error\" role=\"alert\">API error: "), std::string::npos);
  EXPECT_NE(plain.body.find("value=\"month\" checked"), std::string::npos);
}

}  // namespace
