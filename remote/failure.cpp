// How the purchase client reports a failure: its text, and how values are quoted in it.
#include "remote/failure.h"

#include "common/hex.h"
#include "http/response.h"
#include "remote/json_encode.h"

namespace remote {

std::string hexEscape(std::string_view prefix, std::uint32_t value, int digits) {
  std::string out(prefix);
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(common::kLowerHexDigits[(value >> shift) & 0xFu]);
  }
  return out;
}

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

std::string statusText(int status, bool http2, std::string_view statusLine) {
  if (http2) {
    return std::to_string(status) + " " + std::string(http::reasonPhrase(status));
  }
  return statusTextFromLine(statusLine);
}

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

}  // namespace remote
