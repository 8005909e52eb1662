// The process log on standard error, whole lines never interleaved. By default each line is
// "YYYY/MM/DD HH:MM:SS message" in local time; with LOG_FORMAT=json each is one JSON object
// with the UTC time (RFC 3339), the level, the message and its fields.
//
// Any part of the process that wants a line of its own (an audit line for an admin action,
// say) calls logEvent with a short message and named fields:
//   server::logEvent(server::Level::kInfo, "admin: account disabled",
//                    {{"account", email}, {"client", address}});
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <initializer_list>
#include <string>
#include <string_view>

namespace server {

enum class Level { kInfo, kWarning, kError };

enum class LogFormat { kText, kJson };

// A named value on a line. In the default format it follows the message as ` name=value`,
// the value in double quotes (quotedForLog) unless it is plain; in JSON it is a member.
struct Field {
  std::string_view name;
  std::string_view value;
};

// LOG_FORMAT's value: "" or "text" for the default lines, "json" for JSON lines.
std::expected<LogFormat, std::string> parseLogFormat(std::string_view text);

// Chooses the format of every later line; set once at start, before other threads log.
void setLogFormat(LogFormat format);

// The log line for `message` at local time `t`, ending in one line feed.
std::string formatLogLine(std::time_t t, std::string_view message);

// The default line for a message with fields, ending in one line feed.
std::string formatTextLine(std::time_t t, std::string_view message,
                           std::initializer_list<Field> fields);

// The JSON line for a message with fields, ending in one line feed.
std::string formatJsonLine(std::chrono::system_clock::time_point t, Level level,
                           std::string_view message, std::initializer_list<Field> fields);

// Writes one line to standard error at level info, safe from any thread.
void logLine(std::string_view message);

// Writes one line with a level and fields, safe from any thread.
void logEvent(Level level, std::string_view message, std::initializer_list<Field> fields = {});

// Writes one line at level error and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace server
