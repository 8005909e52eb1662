// The headers every HTML reply carries: what the page may load and who may frame it.
#pragma once

#include <string_view>

#include "http/response.h"

namespace server {

// The pages' content policy: only this site's own scripts, styles and images, and the QR
// codes drawn as data: URLs; no framing by any page.
inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data:; frame-ancestors 'none'";

// Adds Content-Security-Policy and X-Content-Type-Options: nosniff to `w` when it is HTML:
// its Content-Type says so, or it has none and its body reads as HTML.
void addHtmlHeaders(http::Response& w);

}  // namespace server
