// ASCII helpers shared by every folder: letter case and HTTP's optional white space.
#pragma once

#include <string>
#include <string_view>

namespace common {

// `c` lower-cased when it is an ASCII capital letter; any other byte as it is.
constexpr char toLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// `s` with its ASCII capital letters lower-cased; other bytes, UTF-8 included, unchanged.
std::string toLower(std::string_view s);

// True when `a` and `b` are equal with ASCII letter case ignored.
bool equalsIgnoreCase(std::string_view a, std::string_view b);

// HTTP's optional white space (RFC 9110 §5.6.3): space and horizontal tab.
inline constexpr std::string_view kOws = " \t";

// `s` without optional white space at either end.
std::string_view trimOws(std::string_view s);

// The one variant on purpose: `s` without optional white space at its start, and without
// optional white space, CR or LF at its end, for a header line that libcurl hands over
// raw with its line ending.
std::string_view trimOwsAndLineEnd(std::string_view s);

// The other variant on purpose: `s` without space, tab, CR or LF at either end, the
// separators a Cookie header's pairs are read between.
std::string_view trimOwsAndLineBreaks(std::string_view s);

// `text` on one line: each run of the bytes in `separators` becomes one space, and runs
// at either end are dropped. For diagnostics that arrive over several lines.
std::string collapseRuns(std::string_view text, std::string_view separators);

}  // namespace common
