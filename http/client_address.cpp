// The client-address rule and the address parsing it needs.
#include "http/client_address.h"

#include <arpa/inet.h>

#include <charconv>
#include <cstring>

#include "common/ascii.h"

namespace http {

namespace {

// The first 12 bytes mark an IPv4-mapped address. parseIp starts from this array and overwrites
// the last four, so both families share one 16-byte form that TrustedProxies::contains can compare
// directly.
constexpr IpBytes kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0, 0, 0};

bool isMapped(const IpBytes& ip) { return std::memcmp(ip.data(), kMappedPrefix.data(), 12) == 0; }

// The pieces of a list separated by commas or white space.
std::vector<std::string_view> listItems(std::string_view list) {
  std::vector<std::string_view> out;
  std::size_t i = 0;
  while (i < list.size()) {
    while (i < list.size() && (list[i] == ',' || list[i] == ' ' || list[i] == '\t')) {
      ++i;
    }
    std::size_t end = i;
    while (end < list.size() && list[end] != ',' && list[end] != ' ' && list[end] != '\t') {
      ++end;
    }
    if (end > i) {
      out.push_back(list.substr(i, end - i));
    }
    i = end;
  }
  return out;
}

}  // namespace

std::optional<IpBytes> parseIp(std::string_view text) {
  // INET6_ADDRSTRLEN counts the terminating NUL, so a text of that length would leave inet_pton's
  // input unterminated.
  if (text.empty() || text.size() >= INET6_ADDRSTRLEN) {
    return std::nullopt;
  }
  char buf[INET6_ADDRSTRLEN] = {};
  std::memcpy(buf, text.data(), text.size());
  IpBytes ip = kMappedPrefix;
  if (::inet_pton(AF_INET, buf, ip.data() + 12) == 1) {
    return ip;
  }
  // A successful IPv6 parse writes all 16 bytes, replacing the mapped prefix set for the IPv4
  // attempt.
  if (::inet_pton(AF_INET6, buf, ip.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

std::string formatIp(const IpBytes& ip) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (isMapped(ip)) {
    ::inet_ntop(AF_INET, ip.data() + 12, buf, sizeof buf);
  } else {
    ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  }
  return buf;
}

std::expected<TrustedProxies, std::string> TrustedProxies::parse(std::string_view list) {
  TrustedProxies out;
  for (std::string_view item : listItems(list)) {
    std::string_view addr = item;
    std::optional<int> bits;
    if (auto slash = item.find('/'); slash != std::string_view::npos) {
      addr = item.substr(0, slash);
      std::string_view digits = item.substr(slash + 1);
      int n = -1;
      auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
      // The number must use up all the digits: "/8x" and "/" are refused here, while "/-1" parses
      // and fails the range check below.
      if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
        return std::unexpected("not an address or block: " + std::string(item));
      }
      bits = n;
    }
    auto ip = parseIp(addr);
    if (!ip) {
      return std::unexpected("not an address or block: " + std::string(item));
    }
    // An IPv4 block's length counts within the mapped form's last 32 bits.
    const bool v4 = addr.find(':') == std::string_view::npos;
    const int max = v4 ? 32 : 128;
    if (bits && (*bits < 0 || *bits > max)) {
      return std::unexpected("not an address or block: " + std::string(item));
    }
    Block b;
    b.base = *ip;
    b.bits = (v4 ? 96 : 0) + bits.value_or(max);
    out.blocks_.push_back(b);
  }
  return out;
}

bool TrustedProxies::contains(const IpBytes& ip) const {
  for (const auto& b : blocks_) {
    const int whole = b.bits / 8;
    if (std::memcmp(ip.data(), b.base.data(), static_cast<std::size_t>(whole)) != 0) {
      continue;
    }
    const int rest = b.bits % 8;
    if (rest == 0) {
      return true;
    }
    const auto mask = static_cast<unsigned char>(0xff << (8 - rest));
    if ((ip[static_cast<std::size_t>(whole)] & mask) ==
        (b.base[static_cast<std::size_t>(whole)] & mask)) {
      return true;
    }
  }
  return false;
}

std::string clientAddress(std::string_view peer, const Headers& headers,
                          const TrustedProxies& trusted) {
  const std::vector<std::string_view> lines = headers.all("X-Forwarded-For");
  return clientAddress(peer, lines, trusted);
}

std::string clientAddress(std::string_view peer, std::span<const std::string_view> forwardedFor,
                          const TrustedProxies& trusted) {
  auto peerIp = parseIp(peer);
  if (!peerIp) {
    return std::string(peer);
  }
  // An untrusted peer could have written the header itself, so its own address is the answer and
  // forwardedFor is not read.
  if (!trusted.contains(*peerIp)) {
    return formatIp(*peerIp);
  }
  // Every hop of every X-Forwarded-For line, in the order they came.
  std::vector<std::string_view> hops;
  for (std::string_view line : forwardedFor) {
    std::size_t start = 0;
    while (true) {
      const std::size_t comma = line.find(',', start);
      // Without a comma the count is huge and substr clamps it to the rest of the line. Empty
      // pieces stay in as hops, and parseIp's refusal of them ends the walk below.
      hops.push_back(common::trimOws(line.substr(start, comma - start)));
      if (comma == std::string_view::npos) {
        break;
      }
      start = comma + 1;
    }
  }
  IpBytes client = *peerIp;
  for (auto hop = hops.rbegin(); hop != hops.rend(); ++hop) {
    auto ip = parseIp(*hop);
    if (!ip) {
      break;  // the trusted hop that passed this on is as far as anyone can tell
    }
    client = *ip;
    if (!trusted.contains(*ip)) {
      break;
    }
  }
  return formatIp(client);
}

}  // namespace http
