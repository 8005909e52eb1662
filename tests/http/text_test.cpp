// Trimming and path cleaning tables.
#include "http/text.h"

#include <gtest/gtest.h>

namespace {

TEST(Trimmed, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", ""},
      {"  a@b  ", "a@b"},
      {"\t\n\v\f\r x \r\n", "x"},
      {"a b", "a b"},
      {"\xc2\xa0nbsp\xc2\xa0", "nbsp"},          // U+00A0
      {"\xe3\x80\x80ideo\xe2\x80\xa8", "ideo"},  // U+3000, U+2028
      {"\xc2\x85next\xe2\x80\x8a", "next"},      // U+0085, U+200A
      {"\xe2\x80\x8bzw", "\xe2\x80\x8bzw"},      // U+200B is not white space
      {"\xc3\xa9", "\xc3\xa9"},                  // é stays
      {"   ", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::trimmed(c.in), c.want) << "input: " << c.in;
  }
}

TEST(CleanRequestPath, ResolvesDotsAndSlashesKeepingTrailingSlash) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"login", "/login"},
      {"//login", "/login"},
      {"/a/../login", "/login"},
      {"/static/../x", "/x"},
      {"/a/./b/", "/a/b/"},
      {"/a//b//", "/a/b/"},
      {"/..", "/"},
      {"/../", "/"},
      {"/a/..", "/"},
      {"/regist%65r", "/regist%65r"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // escaped dots are not segments here
  };
  for (const auto& c : cases) {
    EXPECT_EQ(http::cleanRequestPath(c.in), c.want) << "input: " << c.in;
  }
}

TEST(EscapePath, EscapesWhatAUrlPathCannotHold) {
  EXPECT_EQ(http::escapePath("a b#?%.txt"), "a%20b%23%3F%25.txt");
  EXPECT_EQ(http::escapePath("ok-_.~/x&y=z"), "ok-_.~/x&y=z");
  EXPECT_EQ(http::escapePath("\xc3\xa9"), "%C3%A9");
}

}  // namespace
