// The standard reason phrases of HTTP status codes: for the replies this server writes and
// for the texts that describe another server's replies.
#pragma once

#include <string_view>

namespace common {

// The standard reason phrase of a status code, or empty.
std::string_view reasonPhrase(int status);

}  // namespace common
