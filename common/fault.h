// Test builds only: named steps where a test can stop the process with SIGKILL, or make the
// step fail, to show what survives a crash or a failure at exactly that point.
#pragma once

#include <string_view>

namespace common {

#ifdef STOREFRONT_FAULTS
// Reached step `point`. STOREFRONT_FAULT lists what to do where, comma-separated:
// "point:kill" ends the process with SIGKILL there ("point:kill@3" at its third
// reaching), "point:fail" makes the step fail (true) every time it is reached.
bool fault(std::string_view point);
#else
// Release builds: no step ever fails or stops here.
constexpr bool fault(std::string_view) { return false; }
#endif

}  // namespace common
