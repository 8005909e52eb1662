// Cross-site requests: the browser's own word (Sec-Fetch-Site) or its Origin against Host.
#include "http/cross_site.h"

#include <optional>
#include <string_view>

#include "common/ascii.h"

namespace http {

namespace {

struct HostPort {
  std::string_view host;
  std::string_view port;  // empty when none was given
};

// "host", "host:port", "[v6]" or "[v6]:port"; nothing when the form is broken.
std::optional<HostPort> splitHostPort(std::string_view s) {
  HostPort out;
  if (s.starts_with('[')) {
    auto close = s.find(']');
    if (close == std::string_view::npos) {
      return std::nullopt;
    }
    out.host = s.substr(0, close + 1);
    s.remove_prefix(close + 1);
    if (s.empty()) {
      return out;
    }
    if (s.front() != ':') {
      return std::nullopt;
    }
    out.port = s.substr(1);
  } else {
    auto colon = s.find(':');
    out.host = s.substr(0, colon);
    if (colon != std::string_view::npos) {
      out.port = s.substr(colon + 1);
    }
  }
  if (out.host.empty()) {
    return std::nullopt;
  }
  for (char c : out.port) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
  }
  // Leading zeros do not make another port.
  while (out.port.size() > 1 && out.port.front() == '0') {
    out.port.remove_prefix(1);
  }
  return out;
}

// True when the Origin value names the same host and port as the Host value.
bool sameOrigin(std::string_view origin, std::string_view host) {
  std::string_view defaultPort;
  if (common::equalsIgnoreCase(origin.substr(0, 7), "http://")) {
    defaultPort = "80";
    origin.remove_prefix(7);
  } else if (common::equalsIgnoreCase(origin.substr(0, 8), "https://")) {
    defaultPort = "443";
    origin.remove_prefix(8);
  } else {
    return false;  // "null", or a scheme pages here are never served on
  }
  auto o = splitHostPort(origin);
  auto h = splitHostPort(common::trimOws(host));
  if (!o || !h || !common::equalsIgnoreCase(o->host, h->host)) {
    return false;
  }
  const std::string_view originPort = o->port.empty() ? defaultPort : o->port;
  return h->port.empty() ? originPort == defaultPort : originPort == h->port;
}

}  // namespace

bool isCrossSite(const Request& r) {
  for (std::string_view site : r.headers.all("Sec-Fetch-Site")) {
    if (common::equalsIgnoreCase(common::trimOws(site), "cross-site")) {
      return true;
    }
  }
  for (std::string_view origin : r.headers.all("Origin")) {
    if (!sameOrigin(common::trimOws(origin), r.headers.get("Host"))) {
      return true;
    }
  }
  return false;
}

}  // namespace http
