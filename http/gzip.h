// Compressing reply bodies with gzip, and whether a request's Accept-Encoding allows it.
#pragma once

#include <string>
#include <string_view>

namespace http {

// True when an Accept-Encoding value accepts "gzip" (or "x-gzip", or "*" without
// naming gzip) with a quality above zero.
bool acceptsGzip(std::string_view acceptEncoding);

// `data` in the gzip format (RFC 1952) at zlib's `level` (1 fastest .. 9 smallest).
std::string gzip(std::string_view data, int level);

}  // namespace http
