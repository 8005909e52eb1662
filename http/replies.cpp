// The error reply and the redirect reply, byte for byte as clients expect them.
#include "http/replies.h"

#include "common/hex.h"
#include "common/reason_phrases.h"
#include "http/text.h"

namespace http {

std::string htmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

void error(Response& w, int status, std::string_view message) {
  w.headers.erase("Content-Length");
  w.headers.set("Content-Type", "text/plain; charset=utf-8");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.status = status;
  w.file.reset();
  w.body.assign(message);
  w.body.push_back('\n');
}

namespace {

// True when the target names a scheme or a host ("https://x", "//x"), which
// leaves it as given.
bool hasSchemeOrHost(std::string_view url) {
  if (url.starts_with("//")) {
    return true;
  }
  for (std::size_t i = 0; i < url.size(); ++i) {
    char c = url[i];
    bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (alpha || (i > 0 && ((c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'))) {
      continue;
    }
    return c == ':' && i > 0;
  }
  return false;
}

// A target as it may stand in "Location": bytes outside ASCII, controls, space and the
// characters a URI may not hold written as "%" and two lower-case hexadecimal digits.
std::string escapeLocation(std::string_view s) {
  static constexpr std::string_view kNotInUri = " \"<>\\^`{|}";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20 || c == 0x7f ||
        kNotInUri.find(static_cast<char>(c)) != std::string_view::npos) {
      out.push_back('%');
      out.push_back(common::kLowerHexDigits[c >> 4]);
      out.push_back(common::kLowerHexDigits[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

void redirect(Response& w, const Request& r, std::string_view target, int status) {
  std::string url(target);
  if (!hasSchemeOrHost(url)) {
    if (url.empty() || url.front() != '/') {
      // Joined onto the path as sent, still escaped: a decoded path could bring
      // CR, LF or other bytes from the request into the header.
      std::string_view oldPath =
          r.rawPath.empty() ? std::string_view("/") : std::string_view(r.rawPath);
      std::size_t slash = oldPath.rfind('/');
      url.insert(0, oldPath.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
    }
    std::string query;
    if (std::size_t q = url.find('?'); q != std::string::npos) {
      query = url.substr(q);
      url.resize(q);
    }
    const bool trailing = !url.empty() && url.back() == '/';
    url = cleanSlashPath(url);
    if (trailing && url.back() != '/') {
      url.push_back('/');
    }
    url += query;
  }
  w.headers.set("Location", escapeLocation(url));
  const bool hadType = w.headers.has("Content-Type");
  if (!hadType && (r.method == "GET" || r.method == "HEAD")) {
    w.headers.set("Content-Type", "text/html; charset=utf-8");
  }
  w.status = status;
  w.file.reset();
  w.body.clear();
  if (!hadType && r.method == "GET") {
    w.body = "<a href=\"" + htmlEscape(url) + "\">" + std::string(common::reasonPhrase(status)) +
             "</a>.\n\n";
  }
}

}  // namespace http
