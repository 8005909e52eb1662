// Path confinement for the static route: opening a name inside a directory so that no
// name, "..", absolute path or symbolic link leads outside it.
#pragma once

#include <expected>
#include <string_view>
#include <system_error>

#include "common/unique_fd.h"

namespace server {

// Opens `name` (a relative "/"-separated path) for reading inside the directory
// open at `dirFd`, so that no name, "..", absolute path or symbolic link can lead
// outside it. Uses openat2 where the kernel has it, else openBeneathByWalk. A name
// that would lead outside fails with EXDEV (or ENOENT when it holds a NUL); a loop of
// links, which leads nowhere, with ELOOP.
std::expected<common::UniqueFd, std::error_code> openBeneath(int dirFd, std::string_view name);

// The same, one component at a time with openat, following symbolic links only
// while they stay inside the directory.
std::expected<common::UniqueFd, std::error_code> openBeneathByWalk(int dirFd,
                                                                   std::string_view name);

}  // namespace server
