// Keeping a database password out of log lines and failure texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "store/database_url.h"
#include "store/pq.h"

namespace {

// A password can stand after the user name or in the password parameter, and both are masked in
// one pass. An empty parameter value is masked as well, while mypassword stays, as the parameter's
// whole name has to match.
TEST(RedactedUrl, HidesThePasswordWhereverTheUrlCarriesIt) {
  struct Case {
    std::string url, expected;
  } cases[] = {
      {"postgres://u:pw@h:5432/db", "postgres://u:***@h:5432/db"},
      {"postgresql://u:p%40ss@h/db?sslmode=require", "postgresql://u:***@h/db?sslmode=require"},
      {"postgres://u@h/db?password=pw", "postgres://u@h/db?password=***"},
      {"postgres://u@h/db?sslmode=disable&password=pw&application_name=x",
       "postgres://u@h/db?sslmode=disable&password=***&application_name=x"},
      {"postgres://u:a@h/db?password=b", "postgres://u:***@h/db?password=***"},
      {"postgres://u:a@h/db?password=", "postgres://u:***@h/db?password=***"},
      {"postgres://u@h/db?mypassword=x", "postgres://u@h/db?mypassword=x"},
      {"postgres://h/db", "postgres://h/db"},
      {"sqlite:data/x.db", "sqlite:data/x.db"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::redactedUrl(c.url), c.expected) << c.url;
  }
}

// secretsOf() must give a password both as the URL spells it and percent-decoded, since an error
// text may quote either: p%40ss%2Fword is also p@ss/word.
TEST(PqSecrets, AreFoundAsWrittenAndDecodedAndScrubbedFromTexts) {
  struct Case {
    std::string url;
    std::vector<std::string> mustGo;  // none of these may be left in a scrubbed text
  } cases[] = {
      {"postgres://u:plain-secret@h/db", {"plain-secret"}},
      {"postgres://u:p%40ss%2Fword@h/db", {"p%40ss%2Fword", "p@ss/word"}},
      {"postgres://u@h/db?password=q%20secret", {"q%20secret", "q secret"}},
      {"postgres://u:one@h/db?password=two", {"one", "two"}},
  };
  for (const auto& c : cases) {
    auto secrets = store::pq::secretsOf(c.url);
    // The URL holds only the encoded form; the loop adds each form by itself, so the decoded one
    // is tested too.
    std::string text = "failed for \"" + c.url + "\":\n";
    for (const auto& s : c.mustGo) {
      text += " [" + s + "]";
    }
    std::string out = store::pq::scrubbed(text, secrets);
    for (const auto& s : c.mustGo) {
      EXPECT_EQ(out.find(s), std::string::npos) << c.url << " -> " << out;
    }
    // Scrubbing also removes line breaks, which keeps a failure on one log line.
    EXPECT_EQ(out.find('\n'), std::string::npos) << out;
  }
  EXPECT_TRUE(store::pq::secretsOf("postgres://u@h/db").empty());
}

}  // namespace
