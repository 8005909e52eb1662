// ASCII helpers shared by every folder: letter case and HTTP's optional white space.
#include "common/ascii.h"

namespace common {

// Works byte by byte and treats only ASCII specially. The trim functions return views into their
// argument, so that text has to outlive the result, while toLower and collapseRuns build new
// strings.
std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    c = toLower(c);
  }
  return out;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) {
      return false;
    }
  }
  return true;
}

std::string_view trimOws(std::string_view s) {
  const std::size_t first = s.find_first_not_of(kOws);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kOws) - first + 1);
}

std::string_view trimOwsAndLineEnd(std::string_view s) {
  constexpr std::string_view kOwsAndLineEnd = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kOws);
  if (first == std::string_view::npos) {
    return {};
  }
  s.remove_prefix(first);
  // For "\r\n" the start is kept, as CR is not in kOws. find_last_not_of then finds nothing, and
  // npos + 1 wraps to 0, giving an empty view.
  return s.substr(0, s.find_last_not_of(kOwsAndLineEnd) + 1);
}

std::string_view trimOwsAndLineBreaks(std::string_view s) {
  constexpr std::string_view kOwsAndLineBreaks = " \t\r\n";
  const std::size_t first = s.find_first_not_of(kOwsAndLineBreaks);
  if (first == std::string_view::npos) {
    return {};
  }
  return s.substr(first, s.find_last_not_of(kOwsAndLineBreaks) - first + 1);
}

std::string collapseRuns(std::string_view text, std::string_view separators) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (separators.find(c) != std::string_view::npos) {
      // A run is only remembered here and written before the next kept byte, so leading and
      // trailing runs vanish.
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
    }
    out += c;
  }
  return out;
}

}  // namespace common
