// The process log: "YYYY/MM/DD HH:MM:SS message" lines on standard error, whole and never
// interleaved.
#pragma once

#include <ctime>
#include <string>
#include <string_view>

namespace server {

// The log line for `message` at local time `t`, ending in one line feed.
std::string formatLogLine(std::time_t t, std::string_view message);

// Writes one line to standard error, safe from any thread.
void logLine(std::string_view message);

// Writes one line and ends the process with exit status 1.
[[noreturn]] void fatal(std::string_view message);

}  // namespace server
