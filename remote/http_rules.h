// Pure rules of the purchase client's HTTP exchange: URL parsing and display, redirect host
// checks, status texts and the proxy choice.
#pragma once

#include <boost/url/url.hpp>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace remote {

// Parses a URL or reference the way the client accepts it: bytes outside ASCII and a few
// characters that need escaping are escaped first; a host holding characters that cannot
// stand in a host name is refused. The failure is the parse cause.
std::expected<boost::urls::url, std::string> parseURL(std::string_view text);

// Resolves a "Location" value against the URL of the request that received it (RFC 3986
// §5.2), dot-segments that climb above the root removed as §5.2.4 says: "/a/../../up"
// becomes "/up". The failure is the parse cause.
std::expected<boost::urls::url, std::string> resolveLocation(const boost::urls::url_view_base& base,
                                                             std::string_view location);

// `path` with its "." and ".." segments removed (RFC 3986 §5.2.4).
std::string removeDotSegments(std::string_view path);

// The "Host" value for a URL that names a port: its host and that port, as written. Empty
// when the URL names none, and libcurl's bare host is right.
std::string hostWithNamedPort(const boost::urls::url_view_base& url);

// `text` in double quotes; quotation mark and backslash escaped, unprintable characters
// and bytes outside well-formed UTF-8 written as escapes.
std::string quoteText(std::string_view text);

// `prefix` and `value` in `digits` lower-case hexadecimal digits ("\\x1b").
std::string hexEscape(std::string_view prefix, std::uint32_t value, int digits);

// The URL as shown in failure texts: a password in its user information becomes "***".
std::string displayURL(const boost::urls::url_view_base& url);

// The URL as sent in "Referer": without user information.
std::string refererValue(const boost::urls::url_view_base& url);

// The host without port or brackets, names outside ASCII converted to their ASCII form.
std::string comparableHost(const boost::urls::url_view_base& url);

// True when `sub` is `parent` or a subdomain of it; a host holding ':' or '%' is never a
// subdomain.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

// ASCII form of a host name: labels outside ASCII become "xn--" + Punycode; when any label
// needs it, ASCII letters are lower-cased too.
std::string idnaToAscii(std::string_view host);

// The standard reason phrase of `status`, or empty when it has none.
std::string_view standardReason(int status);

// The status text of an HTTP/1.x status line: everything after its first space, leading
// spaces removed.
std::string statusTextFromLine(std::string_view statusLine);

// The proxy settings taken from the environment.
struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  // Reads the variables now.
  static ProxyEnv fromEnvironment();
};

// The proxy for a request to scheme://host:port, or empty for a direct connection.
// localhost and loopback addresses are always reached directly.
std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port);

}  // namespace remote
