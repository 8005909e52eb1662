// Telling an HTML reply and giving it the page headers.
#include "server/html_headers.h"

#include "common/ascii.h"
#include "http/sniff.h"

namespace server {

void addHtmlHeaders(http::Response& w) {
  std::string_view type = w.headers.get("Content-Type");
  if (type.empty() && !w.file && !w.body.empty() && w.headers.get("Content-Encoding").empty()) {
    // What the server would send for it; set here so it is worked out once.
    type = http::sniffContentType(w.body);
    if (!common::equalsIgnoreCase(type.substr(0, 9), "text/html")) {
      return;
    }
    w.headers.set("Content-Type", type);
  }
  if (!common::equalsIgnoreCase(type.substr(0, 9), "text/html")) {
    return;
  }
  w.headers.set("Content-Security-Policy", kContentSecurityPolicy);
  w.headers.set("X-Content-Type-Options", "nosniff");
}

}  // namespace server
