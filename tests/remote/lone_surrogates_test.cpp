// Tests of the filter that writes lone surrogate escapes as "\ufffd" before JSON parsing.
#include "remote/lone_surrogates.h"

#include <gtest/gtest.h>

namespace {

struct FilterCase {
  std::string input;
  std::string expected;
};

void PrintTo(const FilterCase& c, std::ostream* os) { *os << c.input; }

// The output for `input` fed in two pieces cut at `cut`.
std::string filterCutAt(std::string_view input, std::size_t cut) {
  remote::LoneSurrogateFilter filter;
  std::string out;
  filter.feed(input.substr(0, cut), out);
  filter.feed(input.substr(cut), out);
  filter.finish(out);
  return out;
}

class SurrogateFilterTable : public ::testing::TestWithParam<FilterCase> {};

TEST_P(SurrogateFilterTable, RewritesOnlyLoneSurrogatesWhereverTheInputIsCut) {
  const FilterCase& c = GetParam();
  ASSERT_EQ(c.input.size(), c.expected.size()) << "a case must keep every byte's place";
  for (std::size_t cut = 0; cut <= c.input.size(); ++cut) {
    EXPECT_EQ(filterCutAt(c.input, cut), c.expected) << "cut at " << cut;
  }
  // One byte at a time.
  remote::LoneSurrogateFilter filter;
  std::string out;
  for (char ch : c.input) {
    filter.feed(std::string_view(&ch, 1), out);
  }
  filter.finish(out);
  EXPECT_EQ(out, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Texts, SurrogateFilterTable,
    ::testing::Values(
        // Nothing to do.
        FilterCase{R"({"config":"abc"})", R"({"config":"abc"})"},
        FilterCase{R"(["\u0041\u00e9\uffff\ue000"])", R"(["\u0041\u00e9\uffff\ue000"])"},
        FilterCase{R"(["\ud83d\udd11","\uD83D\uDD11"])", R"(["\ud83d\udd11","\uD83D\uDD11"])"},
        // Lone surrogates, high or low, anywhere in a string.
        FilterCase{R"(["\ud800"])", R"(["\ufffd"])"}, FilterCase{R"(["\uDBFF"])", R"(["\ufffd"])"},
        FilterCase{R"(["\udc00x"])", R"(["\ufffdx"])"},
        FilterCase{R"({"\udfff":1})", R"({"\ufffd":1})"},
        FilterCase{R"(["a\ud800b"])", R"(["a\ufffdb"])"},
        // A high surrogate followed by something other than its partner.
        FilterCase{R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])"},
        FilterCase{R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])"},
        FilterCase{R"(["\ud800\ud800"])", R"(["\ufffd\ufffd"])"},
        FilterCase{R"(["\ud800\n\ud800\\"])", R"(["\ufffd\n\ufffd\\"])"},
        FilterCase{R"(["\ud800\"\ud800"])", R"(["\ufffd\"\ufffd"])"},
        FilterCase{R"(["\udc00\ud800\udc00\udc00"])", R"(["\ufffd\ud800\udc00\ufffd"])"},
        // Outside strings and after an escaped backslash nothing is an escape.
        FilterCase{R"(\ud800 ["\\ud800"])", R"(\ud800 ["\\ud800"])"},
        // Malformed escapes pass as they are, for the parser to refuse.
        FilterCase{R"(["\ud80x"])", R"(["\ud80x"])"},
        FilterCase{R"(["\ud800\u00zz"])", R"(["\ufffd\u00zz"])"},
        FilterCase{R"(["\ud800\x"])", R"(["\ufffd\x"])"},
        // The input ends inside an escape.
        FilterCase{R"(["\ud800)", R"(["\ufffd)"}, FilterCase{R"(["\ud800\u)", R"(["\ufffd\u)"},
        FilterCase{R"(["\ud800\udc)", R"(["\ufffd\udc)"}, FilterCase{R"(["\u12)", R"(["\u12)"}));

}  // namespace
