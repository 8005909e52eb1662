// The address a request comes from: the peer, or, behind trusted proxies, the last hop of
// X-Forwarded-For that is not one of them.
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace http {

// An IP address in its 16-byte form (IPv4 as IPv4-mapped IPv6).
using IpBytes = std::array<unsigned char, 16>;

// `text` as an address ("192.0.2.1", "2001:db8::1", "::ffff:192.0.2.1"), or nothing.
std::optional<IpBytes> parseIp(std::string_view text);

// The address as text in its usual form: dotted IPv4 for IPv4 and IPv4-mapped addresses,
// compressed lower-case IPv6 otherwise.
std::string formatIp(const IpBytes& ip);

// Addresses and CIDR blocks ("10.0.0.0/8", "::1", "fd00::/8") whose hops are proxies of ours.
class TrustedProxies {
 public:
  TrustedProxies() = default;
  // A list separated by commas or white space; empty trusts none. The failure names the
  // entry that is neither an address nor a block.
  static std::expected<TrustedProxies, std::string> parse(std::string_view list);
  bool contains(const IpBytes& ip) const;
  bool empty() const { return blocks_.empty(); }

 private:
  struct Block {
    IpBytes base{};
    int bits = 128;
  };
  std::vector<Block> blocks_;
};

// The client's address for a request from `peer` carrying `headers`: the peer itself
// unless it is a trusted proxy; then X-Forwarded-For is read from its last hop back, and
// the first hop that is not trusted is the client. A hop that is not an address ends the
// walk at the trusted hop that reported it; when every hop is trusted, the first one is the
// client. Addresses come back in formatIp's form; a peer that is no address, as it is.
std::string clientAddress(std::string_view peer, const Headers& headers,
                          const TrustedProxies& trusted);
// The same from the X-Forwarded-For lines themselves, in the order they came.
std::string clientAddress(std::string_view peer, std::span<const std::string_view> forwardedFor,
                          const TrustedProxies& trusted);

}  // namespace http
