// Pure rules of the purchase client's HTTP exchange: URL parsing and display, redirect host
// checks, status texts and the proxy choice.
#include "remote/http_rules.h"

#include <arpa/inet.h>

#include <array>
#include <boost/url/parse.hpp>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "common/hex.h"
#include "remote/json_encode.h"

namespace remote {

namespace {

// Characters that a URL may hold as typed but that the strict grammar wants escaped.
bool needsEscapeBeforeParse(unsigned char c) {
  // Every byte of a multi-byte UTF-8 character is 0x80 or above, so such a character is escaped
  // byte by byte. "%" is not in the list below, which leaves escapes already in the text as they
  // are.
  if (c >= 0x80) {
    return true;
  }
  switch (c) {
    case ' ':
    case '"':
    case '<':
    case '>':
    case '\\':
    case '^':
    case '`':
    case '{':
    case '|':
    case '}':
      return true;
    default:
      return false;
  }
}

// Characters that never stand in a host name.
bool badHostChar(unsigned char c) {
  // Runs on the decoded host, where "%" can only come from an escaped percent sign. Bytes from
  // 0x80 up pass, because comparableHost later turns names outside ASCII into their "xn--" form.
  return c < 0x20 || c == 0x7F || c == ' ' || c == '\\' || c == '^' || c == '`' || c == '{' ||
         c == '|' || c == '}' || c == '%';
}

// Decodes UTF-8 into code points, each malformed byte becoming U+FFFD.
std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8SequenceLength(s, i);
    // Reads a byte relative to i. The first byte of a sequence gives its low 5, 4 or 3 bits and
    // each following byte gives 6. For example, C3 BC yields (3 << 6) | 0x3C = 0xFC.
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (n) {
      case 1:
        out.push_back(b(0));
        break;
      case 2:
        out.push_back(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu));
        break;
      case 3:
        out.push_back(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu));
        break;
      case 4:
        out.push_back(((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                      (b(3) & 0x3Fu));
        break;
      default:
        out.push_back(0xFFFD);
        // Step over one byte only, so that a valid character right after the malformed byte is
        // still decoded.
        i += 1;
        continue;
    }
    i += n;
  }
  return out;
}

// Punycode (RFC 3492) of one label's code points.
std::string punycode(const std::vector<char32_t>& input) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  // Digits 0 to 25 are written as "a" to "z" and 26 to 35 as "0" to "9".
  const auto digit = [](std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
  };
  // Computes the bias for the next delta from the size of the one just written. The first delta is
  // damped much harder than later ones, since it also spans the jump from ASCII to the script in
  // use. With delta 745, 6 points and first set: 745 / 700 = 1, 1 / 6 adds 0, and 36 * 1 / 39
  // gives bias 0.
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  // The ASCII characters go out first, in their order; the deltas after them tell a decoder where
  // to insert the others.
  for (char32_t c : input) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    }
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // The separator is written only when there are ASCII characters before it. A label with none
  // starts directly with its deltas.
  if (basic > 0) {
    out.push_back('-');
  }
  // n is the lowest code point not yet dealt with, delta the number of decoder steps since the
  // last insertion. For "bücher", "bcher-" is already written, m becomes 0xFC and delta (252 -
  // 128) * 6 = 744. The "b" before the "ü" makes it 745, which is written as "kva".
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    // Finds the smallest remaining code point, because characters are inserted in code point order
    // and not in text order.
    char32_t m = 0x10FFFF;
    for (char32_t c : input) {
      if (c >= n && c < m) {
        m = c;
      }
    }
    // A decoder passes handled + 1 insertion places for each code point value it skips, so the
    // jump from n to m costs that many steps for each value.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      // Smaller code points are already in place, so each one met before the next insertion moves
      // the position on by one.
      if (c < n) {
        ++delta;
      }
      if (c != n) {
        continue;
      }
      std::uint32_t q = delta;
      for (std::uint32_t k = kBase;; k += kBase) {
        // The threshold of each digit position, k - bias held between 1 and 26. A digit below its
        // threshold ends the number, which is why no separator is needed between deltas.
        const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
        if (q < t) {
          break;
        }
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      // Must run before handled is increased and with the delta just written; a decoder derives
      // the same bias from the same values, and a mismatch garbles the rest of the label.
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    // All of n's occurrences are placed, so step on to the next code point value and count that
    // step.
    ++delta;
    ++n;
  }
  return out;
}

// A parsed address in network byte order. IPv4 fills the first 4 bytes and leaves the rest zero,
// so family must be checked before bytes are compared.
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
};

// Accepts an IPv4 or IPv6 literal, with or without square brackets, and returns nullopt for other
// text such as a host name. Callers use that result to tell addresses from names.
std::optional<IpAddress> parseIp(std::string_view text) {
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

// The whole 127 block counts as loopback for IPv4. For IPv6 it is ::1, or an IPv4 loopback address
// in its mapped form.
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

// Different families never match, so an IPv4 address and its IPv6 mapped form count as two
// addresses.
bool sameIp(const IpAddress& a, const IpAddress& b) {
  const std::size_t n = a.family == AF_INET ? 4 : 16;
  return a.family == b.family && std::equal(a.bytes.begin(), a.bytes.begin() + n, b.bytes.begin());
}

// Tells whether the first `bits` bits of the address equal those of the network. The caller makes
// sure that `cidr` holds a "/". A malformed network, a bad or out of range length or another
// family is simply no match.
bool inCidr(const IpAddress& ip, std::string_view cidr) {
  const auto slash = cidr.find('/');
  const auto net = parseIp(cidr.substr(0, slash));
  if (!net || net->family != ip.family) {
    return false;
  }
  const std::string bitsText(cidr.substr(slash + 1));
  char* end = nullptr;
  const long bits = std::strtol(bitsText.c_str(), &end, 10);
  const long maxBits = ip.family == AF_INET ? 32 : 128;
  if (bitsText.empty() || *end != '\0' || bits < 0 || bits > maxBits) {
    return false;
  }
  // Bits are compared from the highest of each byte. A length of 12 covers byte 0 and, with i from
  // 8 to 11, the masks 0x80 to 0x10 of byte 1. A length of 0 compares nothing and matches every
  // address of the family.
  for (long i = 0; i < bits; ++i) {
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
    // Without a closing bracket the text cannot be split, so it is handed back whole as the host.
    if (close == std::string_view::npos) {
      return {s, {}};
    }
    const std::string_view rest = s.substr(close + 1);
    return {s.substr(1, close - 1), rest.starts_with(':') ? rest.substr(1) : std::string_view{}};
  }
  const auto colon = s.rfind(':');
  // More than one colon without brackets means a bare IPv6 address, whose last group must not be
  // taken for a port.
  if (colon == std::string_view::npos || s.find(':') != colon) {
    return {s, {}};
  }
  return {s.substr(0, colon), s.substr(colon + 1)};
}

// Checks the host against the comma-separated entries and stops at the first match. An entry is
// tried as "*", as a network, as an address, and then as an address or name with an optional port.
// `host` must be in lower case, since the entries are lowered, and `port` must be filled in for
// entries that name one.
bool bypassedByNoProxy(std::string_view noProxy, std::string_view host, std::string_view port) {
  const auto hostIp = parseIp(host);
  std::size_t start = 0;
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) {
      comma = noProxy.size();
    }
    const std::string entry = common::toLower(common::trimOws(noProxy.substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) {
      continue;
    }
    if (entry == "*") {
      return true;
    }
    // An entry with "/" is only ever a network. If it does not match it is dropped here and never
    // tried as a host name.
    if (entry.find('/') != std::string::npos) {
      if (hostIp && inCidr(*hostIp, entry)) {
        return true;
      }
      continue;
    }
    // The whole entry is tried as an address before it is split, so a plain address matches on
    // every port.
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
    // "*.example.com" becomes ".example.com", which covers subdomains but not the domain itself.
    if (suffix.starts_with("*.")) {
      suffix.erase(0, 1);
    }
    // "example.com" matches itself and its subdomains, ".example.com" only the subdomains. Putting
    // the dot in front keeps "badexample.com" from matching by its ending.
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

// The upper case name wins. A variable that is set but empty counts as unset, so the lower case
// one is tried next; with neither, the result is empty.
std::string firstSetVariable(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') {
      return value;
    }
  }
  return {};
}

}  // namespace

// Appends exactly `digits` hex digits, highest first, with leading zeros; higher bits of `value`
// are cut off. For 0xAD with 4 digits the shifts 12, 8, 4 and 0 give "00ad".
std::string hexEscape(std::string_view prefix, std::uint32_t value, int digits) {
  std::string out(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(common::kLowerHexDigits[(value >> shift) & 0xFu]);
  }
  return out;
}

// Escapes what the strict grammar would refuse, parses, and then checks the port and the host
// name. Relative references are accepted too, which resolveLocation relies on. The error is the
// bare cause, without the URL.
std::expected<boost::urls::url, std::string> parseURL(std::string_view text) {
  std::string prepared;
  prepared.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (needsEscapeBeforeParse(c)) {
      prepared.push_back('%');
      prepared.push_back(common::kUpperHexDigits[c >> 4]);
      prepared.push_back(common::kUpperHexDigits[c & 0xF]);
    } else {
      prepared.push_back(ch);
    }
  }
  auto parsed = boost::urls::parse_uri_reference(prepared);
  if (!parsed) {
    return std::unexpected(parsed.error().message());
  }
  // The parse result only points into `prepared`, which dies on return, so an owning copy is made.
  boost::urls::url url(*parsed);
  // After an authority the path is empty or begins with "/"; anything else is a port that
  // is not a number ("http://host:port/").
  if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/')) {
    // Cuts the port out of the text for the message. "//host:port/" gives the authority
    // "host:port" and the reported port ":port".
    const std::size_t start = prepared.find("//") + 2;
    std::string_view authority = std::string_view(prepared).substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    // Drops the user info. Without an "@", find returns npos and adding 1 wraps to 0, which keeps
    // the whole authority.
    authority = authority.substr(authority.find('@') + 1);
    const std::size_t bracket = authority.find(']');
    // The search starts at the closing bracket, if there is one, so that the colons inside an IPv6
    // literal are passed over.
    const std::size_t colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    const std::string_view port =
        colon == std::string_view::npos ? authority : authority.substr(colon);
    return std::unexpected("invalid port " + quoteText(port) + " after host");
  }
  // host() returns the name with escapes decoded, so a space that was escaped above shows up here
  // as a space again and is refused.
  if (url.host_type() == boost::urls::host_type::name) {
    for (char ch : url.host()) {
      if (badHostChar(static_cast<unsigned char>(ch))) {
        return std::unexpected("invalid character " + quoteText(std::string(1, ch)) +
                               " in host name");
      }
    }
  }
  return url;
}

// Turns a redirect's Location, absolute or relative, into a full URL based on `base`. Fails with
// the bare cause when the Location does not parse or cannot be resolved.
std::expected<boost::urls::url, std::string> resolveLocation(const boost::urls::url_view_base& base,
                                                             std::string_view location) {
  auto reference = parseURL(location);
  if (!reference) {
    return std::unexpected(reference.error());
  }
  boost::urls::url next;
  auto resolved = boost::urls::resolve(base, *reference, next);
  if (!resolved) {
    return std::unexpected(resolved.error().message());
  }
  // Boost.URL keeps ".." segments that climb above the root ("/../up"); the standard drops
  // them. The path is replaced in the text, since Boost.URL 1.81's set_encoded_path("/")
  // writes "/./".
  const std::string_view path = next.encoded_path();
  if (!next.has_authority() || !path.starts_with('/')) {
    return next;
  }
  const std::string clean = removeDotSegments(path);
  if (clean == path) {
    return next;
  }
  // `path` points into the buffer of `next`, so the difference of the two pointers is the path's
  // offset. The edit is made in a copy, and `next` must stay unchanged until the offset is taken.
  std::string text(next.buffer());
  text.replace(static_cast<std::size_t>(path.data() - next.buffer().data()), path.size(), clean);
  auto reparsed = boost::urls::parse_uri(text);
  if (!reparsed) {
    return std::unexpected(reparsed.error().message());
  }
  return boost::urls::url(*reparsed);
}

// Resolves "." and ".." by moving the path segment by segment from `in` to `out`. For "/a/b/../c",
// `out` grows to "/a/b", the ".." cuts it to "/a", and "/c" gives "/a/c".
std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  // Removes the last segment of the output and the "/" before it.
  const auto dropLastSegment = [&out] {
    const auto slash = out.rfind('/');
    // With an empty output there is nothing to remove, which is how a ".." above the root
    // vanishes: "/../up" becomes "/up".
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  std::size_t i = 0;  // the input still to read is in.substr(i)
  while (i < in.size()) {
    const std::string_view rest = std::string_view(in).substr(i);
    if (rest.starts_with("../")) {
      i += 3;
    } else if (rest.starts_with("./") || rest.starts_with("/./")) {
      // For "/./" this leaves the second "/" in the input, where it starts the next segment.
      i += 2;
    } else if (rest == "/.") {
      // A final "/." or "/.." still stands for a directory, so a "/" is left to be copied in the
      // next round. The edit can invalidate `rest`, which is taken anew at the top of the loop.
      in.replace(i, 2, "/");
    } else if (rest.starts_with("/../")) {
      i += 3;
      dropLastSegment();
    } else if (rest == "/..") {
      in.replace(i, 3, "/");
      dropLastSegment();
    } else if (rest == "." || rest == "..") {
      i = in.size();
    } else {
      // The search starts after the current character, so a leading "/" travels with its segment
      // and each round takes at least one character.
      std::size_t end = in.find('/', i + 1);
      if (end == std::string::npos) {
        end = in.size();
      }
      out.append(in, i, end - i);
      i = end;
    }
  }
  return out;
}

// Gives "host:port" only when the URL itself names a port. The result is empty without a port or
// with nothing after the colon. The encoded host keeps the brackets of an IPv6 literal.
std::string hostWithNamedPort(const boost::urls::url_view_base& url) {
  if (!url.has_port() || url.port().empty()) {
    return {};
  }
  return std::string(url.encoded_host()) + ":" + std::string(url.port());
}

// Quotes text for messages so that control and invisible characters become visible escapes.
// Printable characters outside ASCII stay as they are, and each malformed byte is shown on its own
// in hex.
std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8SequenceLength(text, i);
    if (n == 0) {
      out += hexEscape("\\x", c, 2);
      ++i;
      continue;
    }
    if (n == 1) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (c < 0x20 || c == 0x7F) {
            out += hexEscape("\\x", c, 2);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const char32_t cp = codePoints(text.substr(i, n)).front();
    // Only multi-byte characters get here, so the first test covers U+0080 to U+009F. The zero
    // width space U+200B, for instance, is written as an escape with the digits 200b instead of
    // vanishing in the message.
    const bool unprintable = cp < 0xA0 || cp == 0xAD || (cp >= 0x2000 && cp <= 0x200F) ||
                             (cp >= 0x2028 && cp <= 0x202F) || (cp >= 0x205F && cp <= 0x206F) ||
                             cp == 0x3000 || (cp >= 0xE000 && cp <= 0xF8FF) || cp == 0xFEFF ||
                             (cp >= 0xFFF9 && cp <= 0xFFFB);
    if (unprintable) {
      out += cp > 0xFFFF ? hexEscape("\\U", cp, 8) : hexEscape("\\u", cp, 4);
    } else {
      out += text.substr(i, n);
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

// The URL for messages: the user name stays and the password is replaced. The change is made on a
// copy, so `url` keeps its real password.
std::string displayURL(const boost::urls::url_view_base& url) {
  if (!url.has_password()) {
    return std::string(url.buffer());
  }
  boost::urls::url shown(url);
  shown.set_encoded_password("***");
  return std::string(shown.buffer());
}

// Removes the user name as well as the password, unlike displayURL, and also works on a copy.
std::string refererValue(const boost::urls::url_view_base& url) {
  if (!url.has_userinfo()) {
    return std::string(url.buffer());
  }
  boost::urls::url shown(url);
  shown.remove_userinfo();
  return std::string(shown.buffer());
}

// Brings a host into the form used for comparisons: names are decoded and converted by
// idnaToAscii, and IPv6 literals lose their brackets. The port is not part of the result.
std::string comparableHost(const boost::urls::url_view_base& url) {
  switch (url.host_type()) {
    case boost::urls::host_type::name:
      return idnaToAscii(url.host());
    case boost::urls::host_type::ipv6:
    case boost::urls::host_type::ipvfuture: {
      std::string host(url.encoded_host());
      if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
      }
      return host;
    }
    default:
      return std::string(url.encoded_host());
  }
}

// True for the same host or one below `parent`. The text is compared as given, so case matters.
bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) {
    return true;
  }
  // A ":" or "%" marks an IPv6 address or its zone, where a matching ending says nothing about
  // domains.
  if (sub.find_first_of(":%") != std::string_view::npos) {
    return false;
  }
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

// Converts label by label: "bücher.example" becomes "xn--bcher-kva.example". A host that is all
// ASCII is returned unchanged, case included; otherwise even its ASCII labels go through toLower.
std::string idnaToAscii(std::string_view host) {
  bool ascii = true;
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    return std::string(host);
  }
  std::string out;
  std::size_t start = 0;
  // "<=" lets the empty label after a final dot take its turn. It adds nothing, and the dot itself
  // is kept.
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      dot = host.size();
    }
    const std::string label = common::toLower(host.substr(start, dot - start));
    bool labelAscii = true;
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        labelAscii = false;
        break;
      }
    }
    out += labelAscii ? label : "xn--" + punycode(codePoints(label));
    if (dot < host.size()) {
      out.push_back('.');
    }
    start = dot + 1;
  }
  return out;
}

// Returns a view of a string literal, so it stays valid for good. Codes not listed, such as 306,
// give an empty view.
std::string_view standardReason(int status) {
  switch (status) {
    case 100:
      return "Continue";
    case 101:
      return "Switching Protocols";
    case 102:
      return "Processing";
    case 103:
      return "Early Hints";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-Authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 207:
      return "Multi-Status";
    case 208:
      return "Already Reported";
    case 226:
      return "IM Used";
    case 300:
      return "Multiple Choices";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 307:
      return "Temporary Redirect";
    case 308:
      return "Permanent Redirect";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Large";
    case 414:
      return "Request URI Too Long";
    case 415:
      return "Unsupported Media Type";
    case 416:
      return "Requested Range Not Satisfiable";
    case 417:
      return "Expectation Failed";
    case 418:
      return "I'm a teapot";
    case 421:
      return "Misdirected Request";
    case 422:
      return "Unprocessable Entity";
    case 423:
      return "Locked";
    case 424:
      return "Failed Dependency";
    case 425:
      return "Too Early";
    case 426:
      return "Upgrade Required";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 451:
      return "Unavailable For Legal Reasons";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    case 505:
      return "HTTP Version Not Supported";
    case 506:
      return "Variant Also Negotiates";
    case 507:
      return "Insufficient Storage";
    case 508:
      return "Loop Detected";
    case 510:
      return "Not Extended";
    case 511:
      return "Network Authentication Required";
    default:
      return {};
  }
}

// Drops the protocol version and the spaces after it: "HTTP/1.1 404 Not Found" gives "404 Not
// Found". A line without a space gives an empty text. The end is not trimmed, so a line break
// there would stay in.
std::string statusTextFromLine(std::string_view statusLine) {
  const auto space = statusLine.find(' ');
  if (space == std::string_view::npos) {
    return {};
  }
  std::string_view rest = statusLine.substr(space + 1);
  while (rest.starts_with(' ')) {
    rest.remove_prefix(1);
  }
  return std::string(rest);
}

ProxyEnv ProxyEnv::fromEnvironment() {
  // The values are given by position, so their order must follow the order of the fields in
  // ProxyEnv. The strings are copies, and later changes to the environment do not reach them.
  return ProxyEnv{firstSetVariable("HTTPS_PROXY", "https_proxy"),
                  firstSetVariable("HTTP_PROXY", "http_proxy"),
                  firstSetVariable("NO_PROXY", "no_proxy")};
}

// Returns the proxy setting for a request, or an empty string for a direct connection. The local
// host is always reached directly, even when noProxy is empty.
std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port) {
  const std::string lowerScheme = common::toLower(scheme);
  const std::string& proxy = lowerScheme == "https" ? env.httpsProxy : env.httpProxy;
  // Any scheme other than "https" picks httpProxy above, so this test is what keeps schemes other
  // than "http" from using it.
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
  // Fills in the scheme's default port, so that the entry "example.com:443" also matches an https
  // URL that names no port.
  if (effectivePort.empty()) {
    effectivePort = lowerScheme == "https" ? "443" : "80";
  }
  if (bypassedByNoProxy(env.noProxy, lowerHost, effectivePort)) {
    return {};
  }
  return proxy;
}

}  // namespace remote
