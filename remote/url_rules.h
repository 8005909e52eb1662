// The purchase client's URL rules: parsing as the client accepts URLs, resolving
// "Location", the Host value, the URL as failure texts and "Referer" show it, and the
// host comparison that decides where "Authorization" may go.
#pragma once

#include <boost/url/url.hpp>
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

// The URL as shown in failure texts: a password in its user information becomes "***".
std::string displayURL(const boost::urls::url_view_base& url);

// The URL as sent in "Referer": without user information.
std::string refererValue(const boost::urls::url_view_base& url);

// The host without port or brackets, names outside ASCII converted to their ASCII form.
std::string comparableHost(const boost::urls::url_view_base& url);

// True when `sub` is `parent` or a subdomain of it; a host holding ':' or '%' is never a
// subdomain.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent);

}  // namespace remote
