// Request log lines.
#include "server/request_log.h"

#include <unistd.h>

#include <cstdio>
#include <span>
#include <string_view>

#include "common/hex.h"
#include "common/random.h"
#include "server/log.h"

namespace server {

// Gives each request an id and writes its log line. The constructor fixes a process-wide prefix
// once, and nextId joins it to an atomic counter, so threads can draw ids without a lock. write
// reads the exchange it is given, asks clientOf for the address and changes no state of the log.
RequestLog::RequestLog(http::TrustedProxies trusted) : trusted_(std::move(trusted)) {
  unsigned char bytes[6] = {};
  if (!common::randomBytes(bytes)) {
    // Without randomness the ids are still unique within the process.
    const auto pid = static_cast<std::uint32_t>(::getpid());
    for (std::size_t i = 0; i < 4; ++i) {
      // Low byte first: a pid of 0x1234 fills the four bytes with 34 12 00 00.
      bytes[i] = static_cast<unsigned char>(pid >> (8 * i));
    }
  }
  prefix_ = common::toLowerHex(bytes);
}

std::string RequestLog::nextId() {
  char counter[24];
  // Relaxed order is enough: only the number must be unique, and no other data is published with
  // it. The first id ends in "-0".
  std::snprintf(counter, sizeof counter, "-%llx",
                static_cast<unsigned long long>(next_.fetch_add(1, std::memory_order_relaxed)));
  return prefix_ + counter;
}

std::string RequestLog::clientOf(const http::Exchanged& e) const {
  const std::string_view forwardedFor = e.forwardedFor;
  // An empty field becomes a span of no elements, not one empty address list.
  return http::clientAddress(e.remoteAddr, std::span(&forwardedFor, forwardedFor.empty() ? 0 : 1),
                             trusted_);
}

void RequestLog::write(const http::Exchanged& e) const {
  // The path only: a query may carry a reset link's secret.
  std::string_view path = e.target;
  // Without a "?" find returns npos, and the whole target is kept.
  path = path.substr(0, path.find('?'));
  char took[32];
  std::snprintf(took, sizeof took, "%.3f", static_cast<double>(e.took.count()) / 1000);
  const std::string status = std::to_string(e.status);
  const std::string bytes = std::to_string(e.bytes);
  const std::string client = clientOf(e);
  logEvent(Level::kInfo, "request",
           {{"method", e.method},
            {"path", path},
            {"status", status},
            {"bytes", bytes},
            {"ms", took},
            {"client", client},
            {"id", e.requestId},
            {"complete", e.complete ? "yes" : "no"}});
}

}  // namespace server
