// The penalty score that picks a QR symbol's mask: runs, blocks, finder-like patterns
// and the share of dark modules.
#pragma once

#include "pages/qr_grid.h"

namespace pages::qrcode {

// The symbol's penalty by the four rules (N1 runs, N2 blocks, N3 finder-like patterns,
// N4 balance of dark and light); the lower, the easier to read.
int penaltyOf(const Grid& g);

}  // namespace pages::qrcode
