// Tests of how the purchase client writes failure texts: quoted values and status texts.
#include "remote/failure.h"

#include <gtest/gtest.h>

namespace {

struct TextCase {
  std::string input;
  std::string expected;
};

class QuoteTable : public ::testing::TestWithParam<TextCase> {};
TEST_P(QuoteTable, EscapesWhatCannotBeShown) {
  EXPECT_EQ(remote::quoteText(GetParam().input), GetParam().expected);
}
INSTANTIATE_TEST_SUITE_P(Texts, QuoteTable,
                         ::testing::Values(TextCase{"http://a/b", R"("http://a/b")"},
                                           TextCase{"a\"b\\c", R"("a\"b\\c")"},
                                           TextCase{"tab\there\nline", R"("tab\there\nline")"},
                                           TextCase{"\x01\x7f", R"("\x01\x7f")"},
                                           TextCase{"caf\xc3\xa9", "\"caf\xc3\xa9\""},
                                           TextCase{"bad\xff", R"("bad\xff")"},
                                           TextCase{"\xc2\x85|\xe2\x80\xa8", R"("\u0085|\u2028")"},
                                           // spaces other than U+0020, noncharacters,
                                           // private use; a letter stays as it is
                                           TextCase{"\xc2\xa0|\xe1\x9a\x80|\xef\xbf\xbe|"
                                                    "\xf3\xb0\x80\x80|\xc3\xa9",
                                                    "\"\\u00a0|\\u1680|\\ufffe|\\U000f0000|"
                                                    "\xc3\xa9\""}));

TEST(StatusText, TakesTheLineAfterTheFirstSpace) {
  EXPECT_EQ(remote::statusTextFromLine("HTTP/1.1 404 Not Found"), "404 Not Found");
  EXPECT_EQ(remote::statusTextFromLine("HTTP/1.1   500 Oops  it broke"), "500 Oops  it broke");
  EXPECT_EQ(remote::statusTextFromLine("HTTP/1.0 200"), "200");
  // HTTP/2 has no reason phrase: the standard one stands in, nothing for a code without one.
  EXPECT_EQ(remote::statusText(418, true, ""), "418 I'm a teapot");
  EXPECT_EQ(remote::statusText(503, true, "HTTP/2 503"), "503 Service Unavailable");
  EXPECT_EQ(remote::statusText(599, true, ""), "599 ");
  EXPECT_EQ(remote::statusText(503, false, "HTTP/1.1 503 Back soon"), "503 Back soon");
}

}  // namespace
