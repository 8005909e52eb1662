// A request's draw on the memory budget that the connections of one listener share.
#pragma once

#include <cstddef>

#include "http/server.h"

namespace http {

// One request's draw on the shared budget: what it holds beyond the connection's
// allowance, given back when the request ends.
class Lease {
 public:
  Lease(MemoryBudget& budget, std::size_t allowance) : budget_(budget), allowance_(allowance) {}
  ~Lease() { release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Makes room for holding `bytes` in all; false when the budget cannot give the rest.
  bool cover(std::size_t bytes) {
    if (bytes <= allowance_ + taken_) {
      return true;
    }
    const std::size_t more = bytes - allowance_ - taken_;
    if (!budget_.take(more)) {
      return false;
    }
    taken_ += more;
    return true;
  }
  void release() {
    budget_.give(taken_);
    taken_ = 0;
  }

 private:
  MemoryBudget& budget_;
  const std::size_t allowance_;
  std::size_t taken_ = 0;
};

}  // namespace http
