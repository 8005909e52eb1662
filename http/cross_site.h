// Telling a request a browser sent from another site: Sec-Fetch-Site, or an Origin that is not
// the host the request was sent to.
#pragma once

#include "http/request.h"

namespace http {

// True when `r` says it comes from another site: "Sec-Fetch-Site: cross-site", or an
// Origin whose host and port differ from Host's ("null" included). A Host without a port
// matches an Origin on its scheme's default port. Requests with neither header (clients
// other than browsers) are not cross-site.
bool isCrossSite(const Request& r);

}  // namespace http
