// An errno value as a failure: as the error of a std::expected, or as text for a message.
#pragma once

#include <cstring>
#include <expected>
#include <string>
#include <system_error>

namespace common {

// `e` (an errno value) as an unexpected std::error_code of the generic category.
inline std::unexpected<std::error_code> errnoFailure(int e) {
  return std::unexpected(std::error_code(e, std::generic_category()));
}

// The system's text for `e` as the C library writes it ("No such file or directory"), for
// the messages that have always shown it so (the journal's, the SQLite file's).
inline std::string errnoMessage(int e) { return std::strerror(e); }

// The system's text for `e`, starting in lower case ("no such file or directory"), to
// follow a colon in a message.
inline std::string errnoText(int e) {
  std::string s = errnoMessage(e);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

}  // namespace common
