// The memory budget shared by the connections of one listener.
#include "http/memory_budget.h"

namespace http {

bool MemoryBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) {
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

}  // namespace http
