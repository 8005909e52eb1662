// An errno value as the failure of a std::expected, for the system calls' callers.
#pragma once

#include <expected>
#include <system_error>

namespace common {

// `e` (an errno value) as an unexpected std::error_code of the generic category.
inline std::unexpected<std::error_code> errnoFailure(int e) {
  return std::unexpected(std::error_code(e, std::generic_category()));
}

}  // namespace common
