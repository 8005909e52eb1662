// Cookie header reading: the first well-formed cookie of a name wins.
#include "http/cookies.h"

#include "common/ascii.h"

namespace http {

namespace {

// Space and comma pass, so a value may contain them unquoted.
bool validValueByte(unsigned char c) {
  return c >= 0x20 && c < 0x7f && c != '"' && c != ';' && c != '\\';
}

}  // namespace

bool isToken(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  // Letters and digits are settled by ranges, and the switch adds the punctuation a token allows.
  for (unsigned char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!ok) {
      switch (c) {
        case '!':
        case '#':
        case '$':
        case '%':
        case '&':
        case '\'':
        case '*':
        case '+':
        case '-':
        case '.':
        case '^':
        case '_':
        case '`':
        case '|':
        case '~':
          ok = true;
          break;
        default:
          break;
      }
    }
    if (!ok) {
      return false;
    }
  }
  return true;
}

std::optional<std::string> findCookie(const Headers& headers, std::string_view name) {
  for (const auto& field : headers) {
    if (!common::equalsIgnoreCase(field.name, "Cookie")) {
      continue;
    }
    std::string_view line = field.value;
    while (true) {
      // Splitting ignores quotes: `a="x;y"` yields the piece `a="x`, whose stray quote later fails
      // the byte check.
      std::size_t semi = line.find(';');
      std::string_view piece = common::trimOwsAndLineBreaks(line.substr(0, semi));
      if (!piece.empty()) {
        std::size_t eq = piece.find('=');
        std::string_view key = common::trimOwsAndLineBreaks(piece.substr(0, eq));
        // Only the first '=' splits, so `a=b=c` has value `b=c`; a bare `a` counts as a cookie
        // with an empty value.
        std::string_view value =
            eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1);
        if (isToken(key) && key == name) {
          // The size test keeps a lone quote from serving as both ends; one pair is stripped
          // before the bytes are checked.
          if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
          }
          bool valid = true;
          for (unsigned char c : value) {
            if (!validValueByte(c)) {
              valid = false;
              break;
            }
          }
          // A bad value does not end the search: a later cookie of the same name can still win.
          if (valid) {
            return std::string(value);
          }
        }
      }
      if (semi == std::string_view::npos) {
        break;
      }
      // After a trailing ';' the line is empty, and the next pass finds no semicolon and stops.
      line.remove_prefix(semi + 1);
    }
  }
  return std::nullopt;
}

}  // namespace http
