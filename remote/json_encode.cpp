// JSON string escaping for the purchase request and UTF-8 repair for reply strings.
#include "remote/json_encode.h"

#include "common/hex.h"

namespace remote {

namespace {

constexpr std::string_view kReplacementUtf8 = "\xEF\xBF\xBD";

bool inRange(unsigned char c, unsigned char lo, unsigned char hi) { return c >= lo && c <= hi; }

}  // namespace

// The caller must pass i < s.size(), as the first byte is read unchecked. Later bytes are read
// only after `left` shows that they exist, so a sequence cut off by the end of the text gives 0.
std::size_t utf8SequenceLength(std::string_view s, std::size_t i) {
  const auto byteAt = [&](std::size_t k) -> unsigned char {
    return static_cast<unsigned char>(s[k]);
  };
  const std::size_t left = s.size() - i;
  const unsigned char c = byteAt(i);
  if (c < 0x80) {
    return 1;
  }
  // 0xC0 and 0xC1 are left out because they could only start overlong forms of ASCII.
  if (inRange(c, 0xC2, 0xDF)) {
    return left >= 2 && inRange(byteAt(i + 1), 0x80, 0xBF) ? 2 : 0;
  }
  if (inRange(c, 0xE0, 0xEF)) {
    if (left < 3) {
      return 0;
    }
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c == 0xE0) {
      lo = 0xA0;  // no overlong forms
    } else if (c == 0xED) {
      hi = 0x9F;  // no surrogates
    }
    return inRange(byteAt(i + 1), lo, hi) && inRange(byteAt(i + 2), 0x80, 0xBF) ? 3 : 0;
  }
  if (inRange(c, 0xF0, 0xF4)) {
    if (left < 4) {
      return 0;
    }
    unsigned char lo = 0x80;
    unsigned char hi = 0xBF;
    if (c == 0xF0) {
      // A smaller second byte would encode a value below U+10000, which belongs in three bytes.
      lo = 0x90;
    } else if (c == 0xF4) {
      hi = 0x8F;  // nothing above U+10FFFF
    }
    return inRange(byteAt(i + 1), lo, hi) && inRange(byteAt(i + 2), 0x80, 0xBF) &&
                   inRange(byteAt(i + 3), 0x80, 0xBF)
               ? 4
               : 0;
  }
  // Reached by a stray continuation byte (0x80 to 0xBF), 0xC0, 0xC1 and 0xF5 to 0xFF.
  return 0;
}

void appendJsonString(std::string& out, std::string_view value) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < value.size()) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (c >= 0x80) {
      const std::size_t n = utf8SequenceLength(value, i);
      if (n == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      const std::string_view seq = value.substr(i, n);
      if (seq == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (seq == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out += seq;
      }
      i += n;
      continue;
    }
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      case '<':
      case '>':
      case '&':
        out += "\\u00";
        out.push_back(common::kLowerHexDigits[c >> 4]);
        out.push_back(common::kLowerHexDigits[c & 0xF]);
        break;
      default:
        if (c < 0x20) {
          out += "\\u00";
          out.push_back(common::kLowerHexDigits[c >> 4]);
          out.push_back(common::kLowerHexDigits[c & 0xF]);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
    ++i;
  }
  out.push_back('"');
}

std::vector<char32_t> codePoints(std::string_view s) {
  std::vector<char32_t> out;
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8SequenceLength(s, i);
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    switch (n) {
      case 1:
        out.push_back(b(0));
        break;
      case 2:
        out.push_back(((b(0) & 0x1Fu) << 6) | (b(1) & 0x3Fu));
        break;
      case 3:
        // The lead byte gives four bits and each continuation byte six: E2 82 AC becomes 0x2000 |
        // 0x80 | 0x2C = U+20AC.
        out.push_back(((b(0) & 0x0Fu) << 12) | ((b(1) & 0x3Fu) << 6) | (b(2) & 0x3Fu));
        break;
      case 4:
        out.push_back(((b(0) & 0x07u) << 18) | ((b(1) & 0x3Fu) << 12) | ((b(2) & 0x3Fu) << 6) |
                      (b(3) & 0x3Fu));
        break;
      default:
        out.push_back(0xFFFD);
        i += 1;
        // Continues the while loop, not the switch, since i has already moved past the bad byte.
        continue;
    }
    i += n;
  }
  return out;
}

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  // Exact for well-formed input; each replaced byte adds two more, because U+FFFD takes three
  // bytes in UTF-8.
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    const std::size_t n = utf8SequenceLength(s, i);
    if (n == 0) {
      out += kReplacementUtf8;
      ++i;
      continue;
    }
    out += s.substr(i, n);
    i += n;
  }
  return out;
}

}  // namespace remote
