// Configuration from the environment, read once at start.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace server {

// This build's version (the project's, from CMake).
inline constexpr std::string_view kVersion = STOREFRONT_VERSION;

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

// A limit setting: a whole number from 0 up (0 turns the limit off), or `fallback` when blank.
std::expected<int, std::string> limitSetting(const char* name, int fallback);

// PUBLIC_URL checked (http:// or https:// and a host), every "/" at the end removed.
std::expected<std::string, std::string> normalizePublicUrl(std::string_view url);

}  // namespace server
