// Times as the console shows them: always UTC, so that every operator reads the same.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace admin {

// "2026-12-17T16:30:00Z".
std::string isoUtc(std::chrono::system_clock::time_point t);
// "2026-12-17 16:30 UTC".
std::string shortUtc(std::chrono::system_clock::time_point t);
// The same from seconds since the epoch.
std::chrono::system_clock::time_point fromSeconds(std::int64_t seconds);

}  // namespace admin
