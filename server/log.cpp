// Process log lines on standard error.
#include "server/log.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace server {

std::string formatLogLine(std::time_t t, std::string_view message) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(message);
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

void logLine(std::string_view message) {
  static std::mutex writeMu;
  std::string line = formatLogLine(std::time(nullptr), message);
  std::lock_guard lock(writeMu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    if (n <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void fatal(std::string_view message) {
  logLine(message);
  std::_Exit(1);
}

}  // namespace server
