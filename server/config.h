// Configuration from the environment, read once at start.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace server {

inline constexpr std::string_view kDefaultAddr = ":3050";
inline constexpr std::string_view kDefaultBaseURL = "https://api.vpn-configs.example";
inline constexpr std::string_view kDefaultBuyPath = "/v1/configs/buy";
// The time limit of one call to the configuration service.
inline constexpr std::chrono::seconds kPurchaseTimeLimit{15};
// A purchase whose outcome has not been recorded after this long has an unknown outcome.
inline constexpr std::chrono::seconds kUnknownAfter = 2 * kPurchaseTimeLimit;

// The variable's value trimmed of white space, or `fallback` when that is empty.
std::string getenv(const char* name, std::string_view fallback);

// Every "/" at the end removed.
std::string normalizeBaseURL(std::string_view url);

// Every "/" at the start removed, then one put in front.
std::string normalizeBuyPath(std::string_view path);

}  // namespace server
