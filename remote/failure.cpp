// How the purchase client reports a failure: its text, and how values are quoted in it.
#include "remote/failure.h"

#include <utility>

#include "common/hex.h"
#include "common/reason_phrases.h"
#include "remote/json_encode.h"

namespace remote {

std::string_view kindName(FailureKind kind) {
  switch (kind) {
    case FailureKind::kNoApiKey:
      return "no API key";
    case FailureKind::kBadUrl:
      return "bad URL";
    case FailureKind::kExchange:
      return "exchange";
    case FailureKind::kRemoteStatus:
      return "remote status";
    case FailureKind::kBadReply:
      return "bad reply";
    case FailureKind::kEmptyConfig:
      return "empty config";
  }
  // Reached only by a value outside the enumerators, since each one returns from the switch.
  return "exchange";
}

std::string hexEscape(std::string_view prefix, std::uint32_t value, int digits) {
  std::string out(prefix);
  // Takes four bits at a time from the top: 0x1b in 2 digits gives 1 at shift 4, then b at shift
  // 0. Higher bits that do not fit are dropped. More than 8 digits would shift a 32-bit value by
  // its full width, which is undefined.
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) {
    out.push_back(common::kLowerHexDigits[(value >> shift) & 0xFu]);
  }
  return out;
}

namespace {

// Whether a code point beyond ASCII is shown as it is: not a control, a format character,
// a space other than U+0020, a line or paragraph separator, private use or a
// noncharacter. (Code points not yet assigned are shown as they are.)
bool printable(char32_t cp) {
  // Both ends of a range are included, so a single code point is written as a pair of equal
  // values.
  static constexpr std::pair<char32_t, char32_t> kHidden[] = {
      {0x80, 0xA0},        {0xAD, 0xAD},       {0x600, 0x605},     {0x61C, 0x61C},
      {0x6DD, 0x6DD},      {0x70F, 0x70F},     {0x8E2, 0x8E2},     {0x1680, 0x1680},
      {0x180E, 0x180E},    {0x2000, 0x200F},   {0x2028, 0x202F},   {0x205F, 0x206F},
      {0x3000, 0x3000},    {0xE000, 0xF8FF},   {0xFDD0, 0xFDEF},   {0xFEFF, 0xFEFF},
      {0xFFF9, 0xFFFB},    {0x110BD, 0x110BD}, {0x110CD, 0x110CD}, {0x13430, 0x1343F},
      {0x1BCA0, 0x1BCA3},  {0x1D173, 0x1D17A}, {0xE0001, 0xE0001}, {0xE0020, 0xE007F},
      {0xF0000, 0x10FFFF},
  };
  // The mask ignores the lowest bit and the plane: 0x1FFFF & 0xFFFE is 0xFFFE, so one test covers
  // both endings.
  if ((cp & 0xFFFE) == 0xFFFE) {
    return false;  // U+xFFFE and U+xFFFF in every plane
  }
  for (const auto& [first, last] : kHidden) {
    if (cp >= first && cp <= last) {
      return false;
    }
  }
  return true;
}

}  // namespace

// Walks the text one UTF-8 sequence at a time. Line breaks come out as escapes, which keeps a
// quoted value on one line of the failure text.
std::string quoteText(std::string_view text) {
  std::string out = "\"";
  std::size_t i = 0;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    const std::size_t n = utf8SequenceLength(text, i);
    // Not a well-formed sequence: only this byte is escaped, 0xff as \xff, and decoding resumes at
    // the next byte, so valid text after it survives.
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
          // 0x7F needs its own test because it lies above the printable ASCII range, not below
          // 0x20.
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
    if (!printable(cp)) {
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
  // The HTTP/2 status line carries no phrase, so the text is built from the code and statusLine is
  // ignored.
  if (http2) {
    return std::to_string(status) + " " + std::string(common::reasonPhrase(status));
  }
  return statusTextFromLine(statusLine);
}

std::string statusTextFromLine(std::string_view statusLine) {
  const auto space = statusLine.find(' ');
  // With no space there is nothing after the version, and the text is empty.
  if (space == std::string_view::npos) {
    return {};
  }
  std::string_view rest = statusLine.substr(space + 1);
  // Extra spaces before the code are dropped, while those inside the phrase stay.
  while (rest.starts_with(' ')) {
    rest.remove_prefix(1);
  }
  return std::string(rest);
}

}  // namespace remote
