// The purchase client's URL rules: parsing as the client accepts URLs, resolving
// "Location", the Host value, the URL as failure texts and "Referer" show it, and the
// host comparison that decides where "Authorization" may go.
#include "remote/url_rules.h"

#include <boost/url/parse.hpp>

#include "common/hex.h"
#include "remote/failure.h"
#include "remote/idna.h"

namespace remote {

namespace {

// Characters that a URL may hold as typed but that the strict grammar wants escaped.
bool needsEscapeBeforeParse(unsigned char c) {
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
  return c < 0x20 || c == 0x7F || c == ' ' || c == '\\' || c == '^' || c == '`' || c == '{' ||
         c == '|' || c == '}' || c == '%';
}

}  // namespace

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
  boost::urls::url url(*parsed);
  // After an authority the path is empty or begins with "/"; anything else is a port that
  // is not a number ("http://host:port/").
  if (url.has_authority() && !url.encoded_path().empty() && !url.encoded_path().starts_with('/')) {
    const std::size_t start = prepared.find("//") + 2;
    std::string_view authority = std::string_view(prepared).substr(start);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    authority = authority.substr(authority.find('@') + 1);
    const std::size_t bracket = authority.find(']');
    const std::size_t colon = authority.find(':', bracket == std::string_view::npos ? 0 : bracket);
    const std::string_view port =
        colon == std::string_view::npos ? authority : authority.substr(colon);
    return std::unexpected("invalid port " + quoteText(port) + " after host");
  }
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
  std::string text(next.buffer());
  text.replace(static_cast<std::size_t>(path.data() - next.buffer().data()), path.size(), clean);
  auto reparsed = boost::urls::parse_uri(text);
  if (!reparsed) {
    return std::unexpected(reparsed.error().message());
  }
  return boost::urls::url(*reparsed);
}

std::string removeDotSegments(std::string_view path) {
  std::string in(path);
  std::string out;
  // Removes the last segment of the output and the "/" before it.
  const auto dropLastSegment = [&out] {
    const auto slash = out.rfind('/');
    out.erase(slash == std::string::npos ? 0 : slash);
  };
  std::size_t i = 0;  // the input still to read is in.substr(i)
  while (i < in.size()) {
    const std::string_view rest = std::string_view(in).substr(i);
    if (rest.starts_with("../")) {
      i += 3;
    } else if (rest.starts_with("./") || rest.starts_with("/./")) {
      i += 2;
    } else if (rest == "/.") {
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

std::string hostWithNamedPort(const boost::urls::url_view_base& url) {
  if (!url.has_port() || url.port().empty()) {
    return {};
  }
  return std::string(url.encoded_host()) + ":" + std::string(url.port());
}

std::string displayURL(const boost::urls::url_view_base& url) {
  if (!url.has_password()) {
    return std::string(url.buffer());
  }
  boost::urls::url shown(url);
  shown.set_encoded_password("***");
  return std::string(shown.buffer());
}

std::string refererValue(const boost::urls::url_view_base& url) {
  if (!url.has_userinfo()) {
    return std::string(url.buffer());
  }
  boost::urls::url shown(url);
  shown.remove_userinfo();
  return std::string(shown.buffer());
}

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

bool isDomainOrSubdomain(std::string_view sub, std::string_view parent) {
  if (sub == parent) {
    return true;
  }
  if (sub.find_first_of(":%") != std::string_view::npos) {
    return false;
  }
  return sub.size() > parent.size() && sub.ends_with(parent) &&
         sub[sub.size() - parent.size() - 1] == '.';
}

}  // namespace remote
