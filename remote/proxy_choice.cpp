// The purchase client's proxy choice: HTTPS_PROXY, HTTP_PROXY and NO_PROXY from the
// environment, with localhost and loopback addresses always reached directly.
#include "remote/proxy_choice.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>
#include <utility>

#include "common/ascii.h"

namespace remote {

namespace {

// Decides, for one request, whether it goes through a proxy or straight to the host. proxyFor
// takes the variable that fits the scheme, then lets localhost, a loopback address or a NO_PROXY
// entry turn the answer into an empty string, which means direct. It lower-cases the host and
// fills in the port first, because bypassedByNoProxy compares both as plain text. Addresses are
// compared as parsed bytes, so different spellings of one IPv6 address match.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

std::optional<IpAddress> parseIp(std::string_view text) {
  // inet_pton takes no brackets, so "[::1]" is parsed as "::1".
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
    text = text.substr(1, text.size() - 2);
  }
  // inet_pton needs a terminated string, which a string_view does not promise.
  const std::string s(text);
  IpAddress ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    return ip;
  }
  return std::nullopt;
}

bool isLoopback(const IpAddress& ip) {
  if (ip.family == AF_INET) {
    return ip.bytes[0] == 127;
  }
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  if (ip.bytes == kV6Loopback) {
    return true;
  }
  // ::ffff:127.x.y.z
  for (int i = 0; i < 10; ++i) {
    if (ip.bytes[i] != 0) {
      return false;
    }
  }
  return ip.bytes[10] == 0xFF && ip.bytes[11] == 0xFF && ip.bytes[12] == 127;
}

bool sameIp(const IpAddress& a, const IpAddress& b) {
  // An IPv4 address fills only the first four of the 16 bytes.
  const std::size_t n = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && std::equal(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin());
}

bool inCidr(const IpAddress& ip, std::string_view cidr) {
  const auto slash = cidr.find('/');
  const auto net = parseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) {
    return false;
  }
  // The caller passes only entries that contain '/', so `slash` is a real position here.
  const std::string bitsText(cidr.substr(slash + 1));
  char* end = nullptr;
  const long bits = std::strtol(bitsText.c_str(), &end, 10);
  const long maxBits = ip.family == AF_INET ? 32 : 128;
  if (bitsText.empty() || *end != '\0' || bits < 0 || bits > maxBits) {
    return false;
  }
  for (long i = 0; i < bits; ++i) {
    // Bits count from the top of each byte: with i = 9, byte 1 is tested with mask 0x40.
    const auto mask = static_cast<unsigned char>(0x80u >> (i % 8));
    if ((ip.bytes[i / 8] & mask) != (net->bytes[i / 8] & mask)) {
      return false;
    }
  }
  return true;
}

// Splits "host:port" (or "[v6]:port"); the port is empty when absent.
std::pair<std::string_view, std::string_view> splitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    const auto close = s.find(']');
    if (close == std::string_view::npos) {
      return {s, {}};
    }
    const std::string_view rest = s.substr(close + 1);
    // "[::1]:8080" gives "::1" and "8080".
    return {s.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
  }
  const auto colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, so nothing is split off as a
  // port.
  if (colon == std::string_view::npos || s.find(':') != colon) {
    return {s, {}};
  }
  return {s.substr(0, colon), s.substr(colon + 1)};
}

bool bypassedByNoProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  const auto hostIp = parseIp(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) {
      comma = noProxy.size();
    }
    const std::string entry =
        common::toLower(common::trimOws(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    // Entries with a slash are settled here and never reach the name matching below.
    if (entry.find('/') != std::string::npos) {
      if (hostIp && inCidr(*hostIp, entry)) {
        return true;
      }
      continue;
    }
    if (const auto ip = parseIp(entry)) {
      if (hostIp && sameIp(*hostIp, *ip)) {
        return true;
      }
      continue;
    }
    auto [entryHost, entryPort] = splitHostPort(entry);
    if (const auto ip = parseIp(entryHost)) {
      if (hostIp && sameIp(*hostIp, *ip) && (entryPort.empty() || entryPort == port)) {
        return true;
      }
      continue;
    }
    if (entryHost.empty()) {
      continue;
    }
    std::string suffix(entryHost);
    // "*.example.com" becomes ".example.com", which matches subdomains only. A plain "example.com"
    // also matches itself, and the dot put in front keeps "badexample.com" from matching.
    if (suffix.starts_with("*.")) {
      suffix.erase(0, 1);
    }
    const bool matchesItself = !suffix.starts_with('.');
    if (matchesItself) {
      suffix.insert(0, ".");
    }
    const bool matches =
        host.ends_with(suffix) || (matchesItself && host == std::string_view(suffix).substr(1));
    if (matches && (entryPort.empty() || entryPort == port)) {
      return true;
    }
  }
  return false;
}

std::string firstSetVariable(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    // A variable set to an empty value counts as unset, so the lower-case name still gets its
    // turn.
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

}  // namespace

ProxyEnv ProxyEnv::fromEnvironment() {
  return ProxyEnv{firstSetVariable("HTTPS_PROXY", "https_proxy"),
                  firstSetVariable("HTTP_PROXY", "http_proxy"),
                  firstSetVariable("NO_PROXY", "no_proxy")};
}

std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  const std::string lowerScheme = common::toLower(scheme);
  const std::string& proxy = lowerScheme == "https" ? env.httpsProxy : env.httpProxy;
  if (proxy.empty() || (lowerScheme != "https" && lowerScheme != "http")) {
    return {};
  }
  const std::string lowerHost = common::toLower(host);
  if (lowerHost == "localhost") {
    return {};
  }
  if (const auto ip = parseIp(lowerHost); ip && isLoopback(*ip)) {
    return {};
  }
  std::string effectivePort(port);
  if (effectivePort.empty()) {
    // With the default filled in, an entry "example.com:443" also covers an https URL that names
    // no port.
    effectivePort = lowerScheme == "https" ? "443" : "80";
  }
  if (bypassedByNoProxy(env.noProxy, lowerHost, effectivePort)) {
    return {};
  }
  return proxy;
}

}  // namespace remote
