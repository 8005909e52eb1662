// HTTP date formatting and parsing, and a per-thread cache of the Date header value.
#include "http/date.h"

#include <cstring>

namespace http {

namespace {

constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

std::optional<std::time_t> parseWith(std::string_view text, const char* format) {
  std::string s(text);
  std::tm tm{};
  const char* end = ::strptime(s.c_str(), format, &tm);
  if (end == nullptr || *end != '\0') {
    return std::nullopt;
  }
  // strptime takes 31 Feb or a 60th second, which timegm would roll over into the
  // next month or minute: a date that does not come back unchanged is no date.
  const std::tm asParsed = tm;
  const std::time_t t = ::timegm(&tm);
  std::tm back{};
  if (::gmtime_r(&t, &back) == nullptr || back.tm_year != asParsed.tm_year ||
      back.tm_mon != asParsed.tm_mon || back.tm_mday != asParsed.tm_mday ||
      back.tm_hour != asParsed.tm_hour || back.tm_min != asParsed.tm_min ||
      back.tm_sec != asParsed.tm_sec) {
    return std::nullopt;
  }
  return t;
}

}  // namespace

std::string formatHttpDate(std::time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
  // strptime matches names case-insensitively and accepts any day name; the
  // three forms differ enough that trying each in turn is unambiguous.
  if (text.size() == 29 && text.ends_with(" GMT")) {
    return parseWith(text, "%a, %d %b %Y %H:%M:%S GMT");
  }
  if (text.ends_with(" GMT")) {
    return parseWith(text, "%A, %d-%b-%y %H:%M:%S GMT");
  }
  return parseWith(text, "%a %b %e %H:%M:%S %Y");
}

std::string_view currentHttpDate() {
  thread_local std::time_t cachedAt = 0;
  thread_local char cached[40];
  std::time_t now = std::time(nullptr);
  if (now != cachedAt) {
    std::string s = formatHttpDate(now);
    std::memcpy(cached, s.data(), s.size() + 1);
    cachedAt = now;
  }
  return std::string_view(cached);
}

}  // namespace http
