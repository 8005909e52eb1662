// Random bytes from the kernel's CSPRNG (getrandom(2)), with its failure reported.
#pragma once

#include <expected>
#include <span>
#include <system_error>

namespace common {

// Fills `out` from getrandom(2), retrying after interruptions and short reads. The
// failure is the call's errno; `out` is then partly filled at most.
std::expected<void, std::error_code> randomBytes(std::span<unsigned char> out);

}  // namespace common
