// HTTP dates (RFC 9110 IMF-fixdate) and the Date header's cached value.
#pragma once

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace http {

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string formatHttpDate(std::time_t t);

// Parses IMF-fixdate, RFC 850 and asctime forms; nullopt when none fits or the
// date does not exist (31 Feb, a 60th second).
std::optional<std::time_t> parseHttpDate(std::string_view text);

// The current time as an HTTP date, recomputed at most once a second per thread.
std::string_view currentHttpDate();

}  // namespace http
