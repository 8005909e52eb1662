// gzip for HTML replies whose client accepts it.
#pragma once

#include "http/request.h"
#include "http/response.h"

namespace server {

// Says that an HTML reply varies by Accept-Encoding and, when the request accepts gzip,
// compresses its body (Content-Encoding: gzip). Small pages are compressed once and kept:
// the same bytes (a fixed page in one language) cost a lookup afterwards.
void compressHtml(http::Response& w, const http::Request& r);

}  // namespace server
