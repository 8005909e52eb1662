// Finding a named cookie in a request's Cookie header lines.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "http/headers.h"

namespace http {

// True when `name` is a non-empty HTTP token (RFC 7230 tchar).
bool isToken(std::string_view name);

// The value of the first well-formed cookie called `name` (case-sensitive) across
// every Cookie line in order; a quoted value is unquoted; a value holding a byte
// outside 0x20..0x7E, a quote, a semicolon or a backslash is skipped.
std::optional<std::string> findCookie(const Headers& headers, std::string_view name);

}  // namespace http
