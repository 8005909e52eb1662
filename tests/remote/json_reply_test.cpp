// Tests of the incremental reader of the purchase reply.
#include "remote/json_reply.h"

#include <gtest/gtest.h>

namespace {

// Runs a table of reply bodies through the reader twice, once in a single feed and once one byte
// per feed, and expects the same outcome from both. A row passes through readWhole or
// readByteByByte, which return the reader's result, and then through expectCase, which checks
// either the config or the failure text. Each run builds a new reader, so no state passes between
// rows. The separate tests after the table cover what a row cannot show: the state after each
// feed, input past the end of the value, and the size cap.
struct ReplyCase {
  std::string body;
  // Decides how expected is compared: the config must match in full, a failure text only in part.
  bool ok;
  std::string expected;  // the config, or a part of the failure text
};

std::expected<std::string, std::string> readWhole(std::string_view body) {
  remote::ReplyReader reader;
  // finish() tells the reader that no more input comes, which is needed only while the value is
  // still open. For "tru" the feed wants more, and the end of input then makes it "unexpected
  // EOF".
  if (reader.feed(body) == remote::ReplyReader::State::kNeedMore) {
    reader.finish();
  }
  return reader.result();
}

std::expected<std::string, std::string> readByteByByte(std::string_view body) {
  remote::ReplyReader reader;
  for (char c : body) {
    // The view points at the loop variable, so it is valid only during this call. Any state but
    // kNeedMore ends the run early, so text after a complete value or a failure is not fed here,
    // unlike in readWhole.
    if (reader.feed(std::string_view(&c, 1)) != remote::ReplyReader::State::kNeedMore) {
      return reader.result();
    }
  }
  reader.finish();
  return reader.result();
}

// Returns void because the ASSERT macros leave the function with a plain return. They also guard
// the lines below them: *got is read only once a value is known to exist, and error() only once it
// is known not to.
void expectCase(const ReplyCase& c, const std::expected<std::string, std::string>& got) {
  if (c.ok) {
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    // A substring is enough, so a row may give "invalid character 'x'" and leave out the offset
    // that follows.
    EXPECT_NE(got.error().find(c.expected), std::string::npos) << got.error();
  }
}

class ReplyBodyTable : public ::testing::TestWithParam<ReplyCase> {};

TEST_P(ReplyBodyTable, WholeBody) { expectCase(GetParam(), readWhole(GetParam().body)); }

// Puts a feed boundary between all neighbouring bytes, so escapes, literals and surrogate pairs
// are each cut at every possible place.
TEST_P(ReplyBodyTable, OneByteAtATime) { expectCase(GetParam(), readByteByByte(GetParam().body)); }

INSTANTIATE_TEST_SUITE_P(
    Bodies, ReplyBodyTable,
    ::testing::Values(
        ReplyCase{R"({"config":"abc"})", true, "abc"},
        ReplyCase{" \n\t{\"config\" : \"abc\"}", true, "abc"},
        ReplyCase{R"({"Config":"a"})", true, "a"}, ReplyCase{R"({"CONFIG":"a"})", true, "a"},
        ReplyCase{R"({"cOnFiG":"a","expires":"2030-01-01"})", true, "a"},
        ReplyCase{R"({"config":"a","Config":"b"})", true, "b"},  // the last match wins
        ReplyCase{R"({"Config":"a","config":"b","CONFIG":"c"})", true, "c"},
        ReplyCase{R"({"config":"a","config":null})", true, "a"},  // null changes nothing
        ReplyCase{R"({"\u0063onfig":"escaped key"})", true, "escaped key"},
        ReplyCase{R"({"configs":"x","conf":"y","config ":"z"})", true, ""},
        ReplyCase{R"({"config":"line\nnext \u00e9 \ud83d\udd11 \"q\""})", true,
                  "line\nnext \xc3\xa9 \xf0\x9f\x94\x91 \"q\""},
        ReplyCase{"{\"config\":\"a\xffz\"}", true, "a\xef\xbf\xbdz"},
        // Lone surrogate escapes are valid JSON: skipped elsewhere, U+FFFD in the config.
        ReplyCase{R"({"x":"\ud800","config":"abc"})", true, "abc"},
        ReplyCase{R"({"x":["\udfff",{"y":"\udbff\udbff"}],"config":"abc"})", true, "abc"},
        ReplyCase{R"({"\ud800":"x","config":"y"})", true, "y"},
        ReplyCase{R"({"config":"a\ud800b"})", true,
                  "a\xef\xbf\xbd"
                  "b"},
        ReplyCase{R"({"config":"\udc00"})", true, "\xef\xbf\xbd"},
        ReplyCase{R"({"config":"\ud800"})", true, "\xef\xbf\xbd"},
        ReplyCase{R"({"config":"\ud800\u0041\ud800\n"})", true,
                  "\xef\xbf\xbd"
                  "A\xef\xbf\xbd\n"},
        ReplyCase{R"({"config":"\ud800\ud800\udc00"})", true, "\xef\xbf\xbd\xf0\x90\x80\x80"},
        ReplyCase{R"({"config":"\uD83D\uDD11\udc00\ud83d"})", true,
                  "\xf0\x9f\x94\x91\xef\xbf\xbd\xef\xbf\xbd"},
        ReplyCase{R"({"config":"\ud800\"q\\"})", true, "\xef\xbf\xbd\"q\\"},
        ReplyCase{R"("\ud800")", false, "string into BuyConfigResponse"},
        ReplyCase{R"({"config":"\ud800)", false, "unexpected EOF"},
        ReplyCase{R"({"config":"\ud800\)", false, "unexpected EOF"},
        ReplyCase{R"({"config":"\ud800\ud)", false, "unexpected EOF"},
        ReplyCase{R"({"config":"\ud80x"})", false, "invalid character 'x' at offset 16"},
        ReplyCase{R"({"config":"\ud800\u00zz"})", false, "invalid character 'z' at offset 21"},
        ReplyCase{R"({"config":"\ud800\x"})", false, "invalid character 'x' at offset 18"},
        ReplyCase{R"({"other":{"config":"nested"},"list":[1,{"config":2}],"config":"top"})", true,
                  "top"},
        ReplyCase{R"({"config":"abc"} trailing text)", true, "abc"},
        ReplyCase{R"({"config":"abc"}{"config":"second"})", true, "abc"},
        ReplyCase{R"({"config":"abc"}})", true, "abc"}, ReplyCase{"{}", true, ""},
        ReplyCase{"null", true, ""}, ReplyCase{R"({"config":""})", true, ""},
        ReplyCase{R"({"config":null})", true, ""}, ReplyCase{"", false, "EOF"},
        ReplyCase{"  \r\n ", false, "EOF"}, ReplyCase{R"({"config":"ab)", false, "unexpected EOF"},
        ReplyCase{R"({"config")", false, "unexpected EOF"},
        ReplyCase{"[1,2", false, "unexpected EOF"}, ReplyCase{"tru", false, "unexpected EOF"},
        ReplyCase{R"({"config":x})", false, "invalid character 'x'"},
        ReplyCase{"<html>", false, "invalid character '<'"},
        ReplyCase{"{\"config\":\"a\nb\"}", false, "invalid character '\\n'"},
        ReplyCase{R"({"config":5})", false, "number into BuyConfigResponse.config"},
        ReplyCase{R"({"config":true})", false, "boolean into BuyConfigResponse.config"},
        ReplyCase{R"({"config":{"a":1}})", false, "object into BuyConfigResponse.config"},
        ReplyCase{R"({"config":[1]})", false, "array into BuyConfigResponse.config"},
        ReplyCase{R"({"config":5,"config":"later"})", false,
                  "number into BuyConfigResponse.config"},
        ReplyCase{"[1,2]", false, "array into BuyConfigResponse"},
        ReplyCase{R"("abc")", false, "string into BuyConfigResponse"},
        ReplyCase{"42", false, "number into BuyConfigResponse"},
        ReplyCase{"false", false, "boolean into BuyConfigResponse"},
        // A syntax failure later in the value wins over a kind mismatch before it.
        ReplyCase{R"({"config":5,})", false, "invalid character '}'"},
        // A bad literal names its bad byte, not its first one, whole or byte by byte.
        ReplyCase{"t\x01ue", false, "invalid character '\\x01' at offset 1"},
        ReplyCase{R"({"config":nul})", false, "invalid character '}' at offset 13"},
        ReplyCase{"[1 t]", false, "invalid character 't' at offset 3"},
        ReplyCase{R"({"\uU"})", false, "invalid character 'U' at offset 4"}));

TEST(ReplyReader, StopsAtTheEndOfTheFirstValue) {
  remote::ReplyReader reader;
  // The cut falls between the colon and the value, so the reader has to remember across feeds
  // which key it is in.
  EXPECT_EQ(reader.feed(R"({"config":)"), remote::ReplyReader::State::kNeedMore);
  EXPECT_EQ(reader.feed(R"("x"} and then garbage)"), remote::ReplyReader::State::kComplete);
  // Feeding after completion is allowed and changes neither the state nor the result.
  EXPECT_EQ(reader.feed("more garbage"), remote::ReplyReader::State::kComplete);
  EXPECT_EQ(reader.result().value(), "x");
}

TEST(ReplyReader, RefusesAReplyPastTheCapBeforeItsValueEnds) {
  remote::ReplyReader small(64);
  // The opening is 11 bytes, so this feed brings the total to 51, still under the cap of 64.
  EXPECT_EQ(small.feed(R"({"config":")" + std::string(40, 'a')),
            remote::ReplyReader::State::kNeedMore);
  // Another 40 bytes make 91 with the string still open, so the reader fails here without waiting
  // for the end.
  EXPECT_EQ(small.feed(std::string(40, 'a')), remote::ReplyReader::State::kFailed);
  EXPECT_EQ(small.result().error(), "reply too large");

  // A value that ends inside the cap is read, whatever follows it.
  remote::ReplyReader fits(64);
  // The piece is 115 bytes long, but the value ends at byte 15, and only that has to lie within
  // the cap.
  EXPECT_EQ(fits.feed(R"({"config":"ok"})" + std::string(100, ' ')),
            remote::ReplyReader::State::kComplete);
  EXPECT_EQ(fits.result().value(), "ok");
}

TEST(ReplyReader, TheDefaultCapIsSixteenMebibytes) {
  EXPECT_EQ(remote::kMaxReplyBytes, 16u * 1024 * 1024);
  remote::ReplyReader reader;
  // The wrapping adds 13 bytes, 11 before the value and 2 after, so the whole reply is 7 bytes
  // short of the cap.
  const std::string value(remote::kMaxReplyBytes - 20, 'v');
  EXPECT_EQ(reader.feed(R"({"config":")" + value + "\"}"), remote::ReplyReader::State::kComplete);
  // Comparing sizes keeps a failure message to two numbers instead of two texts of almost 16 MiB.
  EXPECT_EQ(reader.result().value().size(), value.size());
}

}  // namespace
