// How the purchase client reports a failure: its text, and how values are quoted in it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace remote {

// `text` in double quotes; quotation mark and backslash escaped, unprintable characters
// and bytes outside well-formed UTF-8 written as escapes.
std::string quoteText(std::string_view text);

// `prefix` and `value` in `digits` lower-case hexadecimal digits ("\\x1b").
std::string hexEscape(std::string_view prefix, std::uint32_t value, int digits);

// The status text of a final reply: for HTTP/1.x everything after the status line's first
// space, leading spaces removed ("404 Not Found"); for HTTP/2, which has no reason phrase,
// the code, a space and the standard phrase for it.
std::string statusText(int status, bool http2, std::string_view statusLine);

// The status text of an HTTP/1.x status line: everything after its first space, leading
// spaces removed.
std::string statusTextFromLine(std::string_view statusLine);

}  // namespace remote
