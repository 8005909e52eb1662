// Bounded waiting for a condition that another process or thread makes true.
#pragma once

#include <chrono>
#include <thread>

namespace support {

// Asks `done` every `every` until it holds or `limit` has passed (it is asked once more at
// the end); whether it held.
template <typename Done>
bool waitUntil(Done&& done, std::chrono::milliseconds limit,
               std::chrono::milliseconds every = std::chrono::milliseconds(20)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      return false;
    }
    std::this_thread::sleep_for(every);
  }
  return true;
}

}  // namespace support
