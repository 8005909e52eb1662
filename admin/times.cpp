// Formatting times in UTC.
#include "admin/times.h"

#include <ctime>

namespace admin {

namespace {

// Formats a time point by splitting it into UTC fields with gmtime_r, which fills a local tm and
// so shares no state between threads.
std::string format(std::chrono::system_clock::time_point t, const char* pattern) {
  const std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&tt, &tm);
  // Both patterns give 20 characters for a four-digit year, well within the buffer.
  char buf[40];
  return std::string(buf, std::strftime(buf, sizeof buf, pattern, &tm));
}

}  // namespace

std::string isoUtc(std::chrono::system_clock::time_point t) {
  return format(t, "%Y-%m-%dT%H:%M:%SZ");
}

std::string shortUtc(std::chrono::system_clock::time_point t) {
  return format(t, "%Y-%m-%d %H:%M UTC");
}

std::chrono::system_clock::time_point fromSeconds(std::int64_t seconds) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(seconds));
}

}  // namespace admin
