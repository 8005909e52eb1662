// Unicode trimming and URL path cleaning.
#include "http/text.h"

#include <cstdint>
#include <vector>

#include "common/hex.h"

namespace http {

namespace {

// Length of the White_Space character starting at s[i], or 0.
std::size_t spaceAt(std::string_view s, std::size_t i) {
  // Bytes are compared as unsigned, since a plain char may be signed and would then never equal
  // 0xc2 or 0xe1.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c == ' ' || (c >= 0x09 && c <= 0x0d)) {
    return 1;
  }
  if (c == 0xc2 && i + 1 < s.size() && (b(i + 1) == 0x85 || b(i + 1) == 0xa0)) {
    return 2;  // U+0085, U+00A0
  }
  // The remaining characters take three bytes; testing this only now lets a shorter one match at
  // the very end of the text.
  if (i + 2 >= s.size()) {
    return 0;
  }
  unsigned char c1 = b(i + 1), c2 = b(i + 2);
  if (c == 0xe1 && c1 == 0x9a && c2 == 0x80) {
    return 3;  // U+1680
  }
  if (c == 0xe2 && c1 == 0x80 &&
      ((c2 >= 0x80 && c2 <= 0x8a) || c2 == 0xa8 || c2 == 0xa9 || c2 == 0xaf)) {
    return 3;  // U+2000..200A, U+2028, U+2029, U+202F
  }
  if (c == 0xe2 && c1 == 0x81 && c2 == 0x9f) {
    return 3;  // U+205F
  }
  if (c == 0xe3 && c1 == 0x80 && c2 == 0x80) {
    return 3;  // U+3000
  }
  return 0;
}

// Length of the White_Space character ending just before s[end], or 0.
std::size_t spaceBefore(std::string_view s, std::size_t end) {
  // Tries each start up to three bytes back and accepts it only if its character ends exactly at
  // end. For "a\xc2\xa0" with end 3, length 1 sees a lone 0xa0 and fails, length 2 finds U+00A0.
  for (std::size_t len = 1; len <= 3 && len <= end; ++len) {
    if (spaceAt(s, end - len) == len) {
      return len;
    }
  }
  return 0;
}

}  // namespace

std::string_view trimmed(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t n = spaceAt(text, start);
    if (n == 0) {
      break;
    }
    start += n;
  }
  std::size_t end = text.size();
  // Stopping at start gives an empty view for text that is all white space.
  while (end > start) {
    std::size_t n = spaceBefore(text, end);
    if (n == 0) {
      break;
    }
    end -= n;
  }
  return text.substr(start, end - start);
}

std::string cleanSlashPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  const bool rooted = path.front() == '/';
  // A stack of views into path: names are pushed and ".." pops the one before it, so "/a/./b/../c"
  // becomes "/a/c".
  std::vector<std::string_view> parts;
  forEachPathPart(path, [&](std::string_view seg) {
    if (seg.empty() || seg == ".") {
      return;
    }
    if (seg == "..") {
      // A ".." with no name to cancel is kept in a relative path ("a/../../b" gives "../b") and
      // dropped at the root ("/../a" gives "/a").
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(seg);
      }
      return;
    }
    parts.push_back(seg);
  });
  std::string out;
  out.reserve(path.size());
  if (rooted) {
    out.push_back('/');
  }
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) {
      out.push_back('/');
    }
    out.append(parts[k]);
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string cleanRequestPath(std::string_view path) {
  if (path.empty()) {
    return "/";
  }
  std::string p;
  if (path.front() != '/') {
    p.reserve(path.size() + 1);
    p.push_back('/');
  }
  p.append(path);
  std::string np = cleanSlashPath(p);
  // cleanSlashPath drops the last slash, so it is put back, except on the root, which would become
  // "//".
  if (p.back() == '/' && np != "/") {
    np.push_back('/');
  }
  return np;
}

std::string escapePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (unsigned char c : path) {
    // "%" is not kept, so the input must be an unescaped path: "%20" would come out as "%2520".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '_' || c == '.' || c == '~' || c == '/' || c == '$' || c == '&' ||
                c == '+' || c == ',' || c == ':' || c == ';' || c == '=' || c == '@';
    if (keep) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(common::kUpperHexDigits[c >> 4]);
      out.push_back(common::kUpperHexDigits[c & 15]);
    }
  }
  return out;
}

}  // namespace http
