// Request target splitting, Host validation and percent-decoding.
#include "http/request.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>

#include "common/hex.h"
#include "http/text.h"

namespace http {

// Takes the raw pieces of a request apart and checks them. Request::setTarget keeps the target as
// sent, then fills the path and query from it, using percentDecode for the path alone. A CONNECT
// target and a Host value share splitHostPort, which passes bracketed hosts to isIpLiteral and
// others to isRegName. StringBody gives its text out once; later reads yield an empty string.
std::optional<std::string> StringBody::readAll(std::size_t limit) {
  if (read_) {
    return std::string();
  }
  // Set before the size check, so a body over the limit is spent too: the first call gives
  // nullopt, the next an empty string.
  read_ = true;
  if (body_.size() > limit) {
    return std::nullopt;
  }
  return std::move(body_);
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  if (!percentDecodeEach(text, plusAsSpace, [&](char c) {
        out.push_back(c);
        return true;
      })) {
    return std::nullopt;
  }
  return out;
}

namespace {

bool isAlnum(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// True for empty text, so "host:" passes splitHostPort; setTarget checks for an empty port itself.
bool isDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// reg-name or IPv4address: unreserved, sub-delims and percent-escapes.
bool isRegName(std::string_view s) {
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (isAlnum(c) || std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos) {
      continue;
    }
    // Both digits must exist: in "a%4" i is 1 and 1 + 2 is not below 3, so the "%" is refused.
    if (c == '%' && i + 2 < s.size() && common::hexValue(s[i + 1]) >= 0 &&
        common::hexValue(s[i + 2]) >= 0) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// The inside of "[...]": an IPv6 address or "v" HEX "." followed by allowed characters.
bool isIpLiteral(std::string_view s) {
  if (!s.empty() && (s.front() == 'v' || s.front() == 'V')) {
    std::size_t dot = s.find('.');
    // Needs a digit before the dot and a character after it: "v1.x" has its dot at 2, while "v.x"
    // and "v1." fail.
    if (dot == std::string_view::npos || dot < 2 || dot + 1 == s.size()) {
      return false;
    }
    for (std::size_t i = 1; i < dot; ++i) {
      if (common::hexValue(s[i]) < 0) {
        return false;
      }
    }
    for (char c : s.substr(dot + 1)) {
      if (!isAlnum(c) && std::string_view("-._~!$&'()*+,;=:").find(c) == std::string_view::npos) {
        return false;
      }
    }
    return true;
  }
  if (s.empty() || s.size() > 45) {
    return false;
  }
  in6_addr addr{};
  return ::inet_pton(AF_INET6, std::string(s).c_str(), &addr) == 1;
}

// Splits "host[:port]" into its parts; false when the host part is malformed.
bool splitHostPort(std::string_view value, std::string_view& host, std::string_view& port,
                   bool& hasPort) {
  std::string_view rest;
  if (value.starts_with('[')) {
    std::size_t close = value.find(']');
    if (close == std::string_view::npos || !isIpLiteral(value.substr(1, close - 1))) {
      return false;
    }
    host = value.substr(0, close + 1);
    rest = value.substr(close + 1);
  } else {
    // The first colon ends the host, so an unbracketed "::1" leaves an empty host and the port
    // ":1", which isDigits refuses.
    std::size_t colon = value.find(':');
    host = value.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : value.substr(colon);
    if (!isRegName(host)) {
      return false;
    }
  }
  hasPort = !rest.empty();
  if (hasPort && rest.front() != ':') {
    return false;
  }
  port = hasPort ? rest.substr(1) : std::string_view();
  return isDigits(port);
}

}  // namespace

bool isValidHost(std::string_view value) {
  std::string_view host, port;
  bool hasPort = false;
  return splitHostPort(value, host, port, hasPort);
}

// The method must be set first, since CONNECT takes another form. The derived fields are emptied
// up front, so a reused request keeps none of the old ones, even when this fails.
bool Request::setTarget(std::string_view t) {
  target.assign(t);
  rawPath.clear();
  path.clear();
  rawQuery.clear();
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return false;
    }
  }
  if (method == "CONNECT") {
    // Only the authority form names where to connect: "host:port", nothing else.
    std::string_view host, port;
    bool hasPort = false;
    return splitHostPort(t, host, port, hasPort) && !host.empty() && hasPort && !port.empty();
  }
  if (t == "*") {
    rawPath = path = "*";
    return true;
  }
  std::string_view rest = t;
  if (!t.empty() && t.front() != '/') {
    std::size_t scheme = t.find("://");
    if (scheme == std::string_view::npos || scheme == 0) {
      return false;
    }
    rest = t.substr(scheme + 3);
    std::size_t slash = rest.find_first_of("/?");
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  std::size_t q = rest.find('?');
  rawPath.assign(rest.substr(0, q));
  if (q != std::string_view::npos) {
    rawQuery.assign(rest.substr(q + 1));
  }
  auto decoded = percentDecode(rawPath, false);
  if (!decoded) {
    return false;
  }
  path = std::move(*decoded);
  return true;
}

}  // namespace http
