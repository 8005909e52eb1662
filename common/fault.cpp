// The fault points of test builds, read once from STOREFRONT_FAULT.
#include "common/fault.h"

#ifdef STOREFRONT_FAULTS

#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <deque>
#include <string>

namespace common {

namespace {

// Lets a test make a named point fail or kill the process. The first call to fault() parses the
// variable into rules, and every call walks them in order; "a:fail,b:kill@3" fails each time at a
// and kills at the third reaching of b.
struct Rule {
  std::string point;
  bool kill = false;
  int at = 1;  // kill at this reaching
  std::atomic<int> reached{0};
};

std::deque<Rule>& rules() {
  // Initialised once even with several threads. A deque builds each Rule in place, which the
  // atomic needs because it cannot be moved.
  static std::deque<Rule> parsed = [] {
    std::deque<Rule> out;
    const char* raw = std::getenv("STOREFRONT_FAULT");
    std::string_view rest = raw != nullptr ? raw : "";
    while (!rest.empty()) {
      auto comma = rest.find(',');
      std::string_view item = rest.substr(0, comma);
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
      auto colon = item.find(':');
      if (colon == std::string_view::npos) {
        continue;
      }
      std::string_view action = item.substr(colon + 1);
      int at = 1;
      if (auto sign = action.find('@'); sign != std::string_view::npos) {
        // Without a readable number, at stays 1.
        std::from_chars(action.data() + sign + 1, action.data() + action.size(), at);
        action = action.substr(0, sign);
      }
      if (action != "kill" && action != "fail") {
        continue;
      }
      out.emplace_back();
      out.back().point = std::string(item.substr(0, colon));
      out.back().kill = action == "kill";
      out.back().at = at;
    }
    return out;
  }();
  return parsed;
}

}  // namespace

bool fault(std::string_view point) {
  for (auto& r : rules()) {
    if (r.point != point) {
      continue;
    }
    if (!r.kill) {
      return true;
    }
    // fetch_add returns the count before this call, so with @3 the third call has 2 + 1 == 3.
    if (r.reached.fetch_add(1) + 1 == r.at) {
      ::raise(SIGKILL);
    }
  }
  return false;
}

}  // namespace common

#endif
