// Tests of the purchase request's JSON encoding and the UTF-8 repair of reply strings.
#include "remote/json_encode.h"

#include <gtest/gtest.h>

#include "remote/config_client.h"

namespace {

struct EscapeCase {
  std::string input;
  std::string expected;  // the quoted JSON string
};

class EscapeTable : public ::testing::TestWithParam<EscapeCase> {};

// appendJsonString writes into the string it is given, so out starts empty and the comparison
// covers the opening and closing quotes as well as the content.
TEST_P(EscapeTable, WritesEachCharacterAsTheServiceExpects) {
  std::string out;
  remote::appendJsonString(out, GetParam().input);
  EXPECT_EQ(out, GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Characters, EscapeTable,
    ::testing::Values(
        EscapeCase{"", R"("")"}, EscapeCase{"gold", R"("gold")"},
        EscapeCase{"say \"hi\"", R"("say \"hi\"")"}, EscapeCase{"a\\b", R"("a\\b")"},
        EscapeCase{"\b\t\n\f\r", R"("\b\t\n\f\r")"},
        EscapeCase{std::string("\x00\x01\x1b\x1f", 4), R"("\u0000\u0001\u001b\u001f")"},
        EscapeCase{"\x0b", R"("\u000b")"}, EscapeCase{"<script>&", R"("\u003cscript\u003e\u0026")"},
        EscapeCase{"1 month & more", R"("1 month \u0026 more")"},
        EscapeCase{"\x7f", "\"\x7f\""},  // DEL travels as itself
        EscapeCase{"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91",
                   "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x91\""},
        EscapeCase{"\xe2\x80\xa8\xe2\x80\xa9", R"("\u2028\u2029")"},
        EscapeCase{"a\xffz", R"("a\ufffdz")"},                            // a stray byte
        EscapeCase{"\xc3", R"("\ufffd")"},                                // cut-off sequence
        EscapeCase{"\xc0\xaf", R"("\ufffd\ufffd")"},                      // overlong form
        EscapeCase{"\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},            // a surrogate
        EscapeCase{"\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // above U+10FFFF
        EscapeCase{"\xe2\x82x", R"("\ufffd\ufffdx")"}, EscapeCase{"/'", R"("/'")"}));

TEST(EncodeBuyConfigRequest, IsCompactWithEmailFirst) {
  EXPECT_EQ(remote::encodeBuyConfigRequest("u1", "gold"), R"({"email":"u1","plan":"gold"})");
  // Braces 2, keys with quotes 7 + 6, colons 2, comma 1, quoted values 4 + 6: 28 bytes, so any
  // added space or trailing newline fails here.
  EXPECT_EQ(remote::encodeBuyConfigRequest("u1", "gold").size(), 28u);
  // Empty values keep their keys; neither field is dropped.
  EXPECT_EQ(remote::encodeBuyConfigRequest("", ""), R"({"email":"","plan":""})");
  EXPECT_EQ(remote::encodeBuyConfigRequest("a@b.c", "1 month & more\nplus"),
            R"({"email":"a@b.c","plan":"1 month \u0026 more\nplus"})");
}

// Both strings are raw bytes, with no quotes or JSON escapes.
struct RepairCase {
  std::string input;
  std::string expected;
};

class RepairTable : public ::testing::TestWithParam<RepairCase> {};

TEST_P(RepairTable, ReplacesEachBadByte) {
  EXPECT_EQ(remote::replaceInvalidUtf8(GetParam().input), GetParam().expected);
}

// The replacement is U+FFFD as the bytes EF BF BD. In the last case the complete four-byte
// character is kept and just the stray 80 after it is replaced.
INSTANTIATE_TEST_SUITE_P(
    Bytes, RepairTable,
    ::testing::Values(RepairCase{"plain", "plain"}, RepairCase{"\xc3\xa9", "\xc3\xa9"},
                      RepairCase{"a\xff", "a\xef\xbf\xbd"},
                      RepairCase{"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},
                      RepairCase{"\xf0\x9f\x94\x91\x80", "\xf0\x9f\x94\x91\xef\xbf\xbd"}));

}  // namespace
