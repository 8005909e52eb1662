// Tests of the shared ASCII, hexadecimal and random-byte helpers.
#include "common/ascii.h"

#include <gtest/gtest.h>

#include <array>
#include <ostream>
#include <set>
#include <string>

#include "common/hex.h"
#include "common/random.h"

namespace {

struct TrimCase {
  std::string input;
  std::string ows;         // trimOws
  std::string lineEnd;     // trimOwsAndLineEnd
  std::string lineBreaks;  // trimOwsAndLineBreaks
};

void PrintTo(const TrimCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class TrimTable : public ::testing::TestWithParam<TrimCase> {};

TEST_P(TrimTable, RemovesOptionalWhiteSpaceAndLineBreaksWhereEachVariantSays) {
  EXPECT_EQ(common::trimOws(GetParam().input), GetParam().ows);
  EXPECT_EQ(common::trimOwsAndLineEnd(GetParam().input), GetParam().lineEnd);
  EXPECT_EQ(common::trimOwsAndLineBreaks(GetParam().input), GetParam().lineBreaks);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, TrimTable,
    ::testing::Values(TrimCase{"", "", "", ""}, TrimCase{" \t ", "", "", ""},
                      TrimCase{"a", "a", "a", "a"}, TrimCase{" \ta b\t ", "a b", "a b", "a b"},
                      TrimCase{"/x\r\n", "/x\r\n", "/x", "/x"},
                      TrimCase{" /x \r ", "/x \r", "/x", "/x"},
                      TrimCase{"\r/x", "\r/x", "\r/x", "/x"},  // a line ending only at the end
                      TrimCase{"\n a=b \r\n", "\n a=b \r\n", "\n a=b", "a=b"},
                      TrimCase{"\r\n", "\r\n", "", ""},
                      TrimCase{"\v a \f", "\v a \f", "\v a \f", "\v a \f"}));  // no others

TEST(CollapseRuns, JoinsLinesWithTheSeparatorsGiven) {
  EXPECT_EQ(common::collapseRuns("\r\nERROR: a\n\nb  c\r\n", "\r\n"), "ERROR: a b  c");
  EXPECT_EQ(common::collapseRuns("\tFATAL:  x\n\ty \n", " \t\r\n"), "FATAL: x y");
  EXPECT_EQ(common::collapseRuns(" \n ", " \n"), "");
  EXPECT_EQ(common::collapseRuns("", "\n"), "");
}

TEST(Case, LowersAsciiLettersOnly) {
  EXPECT_EQ(common::toLower("Content-TYPE: X"), "content-type: x");
  EXPECT_EQ(common::toLower("\xc3\x89@[`{"), "\xc3\x89@[`{");  // UTF-8 and neighbours of letters
  EXPECT_TRUE(common::equalsIgnoreCase("Location", "lOCATION"));
  EXPECT_TRUE(common::equalsIgnoreCase("", ""));
  EXPECT_FALSE(common::equalsIgnoreCase("config", "configs"));
  EXPECT_FALSE(common::equalsIgnoreCase("@", "`"));  // 0x40 and 0x60 differ by the case bit
  EXPECT_FALSE(common::equalsIgnoreCase("\xc3\x89", "\xc3\xa9"));  // É and é: not ASCII
}

TEST(Hex, ReadsEitherCaseAndWritesLowerCase) {
  for (char c = '0'; c <= '9'; ++c) {
    EXPECT_EQ(common::hexValue(c), c - '0');
  }
  EXPECT_EQ(common::hexValue('a'), 10);
  EXPECT_EQ(common::hexValue('F'), 15);
  for (char c : {'g', 'G', '/', ':', '@', '`', ' ', '\0'}) {
    EXPECT_EQ(common::hexValue(c), -1) << c;
    EXPECT_EQ(common::lowerHexValue(c), -1) << c;
  }
  EXPECT_EQ(common::lowerHexValue('f'), 15);
  EXPECT_EQ(common::lowerHexValue('9'), 9);
  for (char c : {'A', 'F'}) {
    EXPECT_EQ(common::lowerHexValue(c), -1) << c;  // one spelling: upper case refused
  }
  const std::array<unsigned char, 4> bytes{0x00, 0x0f, 0xa5, 0xff};
  EXPECT_EQ(common::toLowerHex(bytes), "000fa5ff");
  EXPECT_EQ(common::toLowerHex({}), "");
}

TEST(RandomBytes, FillsTheWholeBuffer) {
  // 64 bytes that all stayed zero would mean the buffer was not filled.
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    std::array<unsigned char, 64> bytes{};
    ASSERT_TRUE(common::randomBytes(bytes).has_value());
    seen.insert(common::toLowerHex(bytes));
  }
  EXPECT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen.count(std::string(128, '0')), 0u);
}

}  // namespace
