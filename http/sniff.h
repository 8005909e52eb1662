// Content-type detection from a body's first bytes (WHATWG MIME Sniffing).
#pragma once

#include <string_view>

namespace http {

// The media type the first bytes of `data` suggest (at most 512 are examined);
// "text/plain; charset=utf-8" or "application/octet-stream" when nothing matches.
std::string_view sniffContentType(std::string_view data);

}  // namespace http
