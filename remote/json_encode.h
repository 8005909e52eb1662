// JSON string escaping for the purchase request and UTF-8 repair for reply strings.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace remote {

// Length of the well-formed UTF-8 sequence starting at s[i], or 0 when the byte there
// does not begin one.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i);

// Decodes UTF-8 into code points, each byte outside a well-formed sequence becoming U+FFFD.
std::vector<char32_t> codePoints(std::string_view s);

// Appends `value` as a quoted JSON string with the service's escaping: <, >, & and
// U+2028/U+2029 as \u escapes, control characters short or as \u00xx, and \ufffd for
// each byte outside well-formed UTF-8.
void appendJsonString(std::string& out, std::string_view value);

// Returns `s` with each byte outside well-formed UTF-8 replaced by U+FFFD.
std::string replaceInvalidUtf8(std::string_view s);

}  // namespace remote
