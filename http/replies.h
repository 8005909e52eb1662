// The two canned replies every handler uses: a plain-text error and a redirect.
#pragma once

#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace http {

// Plain-text error: drops any Content-Length, sets the text content type and
// nosniff, the status, and the message plus a line feed as body. Headers set
// earlier (a Set-Cookie, say) stay.
void error(Response& w, int status, std::string_view message);

// Redirect to `target`: a target without scheme and host is made absolute against
// the request's escaped path and cleaned; bytes of Location that a URI cannot hold
// (non-ASCII, controls, space, " < > \ ^ ` { | }) are %-escaped; GET gets a small
// HTML body naming the target.
void redirect(Response& w, const Request& r, std::string_view target, int status);

// Escapes &, <, >, " and ' for HTML text and attributes.
std::string htmlEscape(std::string_view text);

}  // namespace http
