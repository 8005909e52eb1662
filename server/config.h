// Configuration from the environment, read once at start.
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

namespace server {

// This build's version (the project's, from CMake), as --version and the metrics tell it.
inline constexpr std::string_view kVersion = STOREFRONT_VERSION;

inline constexpr std::string_view kDefaultAddr = ":3050";
inline constexpr std::string_view kDefaultBaseURL = "https://api.vpn-configs.example";
inline constexpr std::string_view kDefaultBuyPath = "/v1/configs/buy";
// The time limit of one call to the configuration service.
inline constexpr std::chrono::seconds kPurchaseTimeLimit{15};
// A purchase whose outcome has not been recorded after this long has an unknown outcome.
inline constexpr std::chrono::seconds kUnknownAfter = 2 * kPurchaseTimeLimit;

// How long requests in flight may take to finish after a stop signal (STOP_TIMEOUT).
inline constexpr std::chrono::seconds kDefaultStopTimeout{20};

// The variable's value trimmed of white space, or `fallback` when that is empty.
std::string setting(const char* name, std::string_view fallback);

// Every "/" at the end removed.
std::string normalizeBaseURL(std::string_view url);

// Every "/" at the start removed, then one put in front.
std::string normalizeBuyPath(std::string_view path);

// A limit setting: a whole number from 0 up (0 turns the limit off), or `fallback` when blank.
std::expected<int, std::string> limitSetting(const char* name, int fallback);

// A duration in whole seconds ("20" or "20s"), or `fallback` when blank.
std::expected<std::chrono::seconds, std::string> secondsSetting(const char* name,
                                                                std::chrono::seconds fallback);

// A switch: "1", "true" or "yes" turn it on; "", "0", "false" or "no" leave it off.
std::expected<bool, std::string> switchSetting(const char* name);

// PUBLIC_URL checked (http:// or https:// and a host), every "/" at the end removed.
std::expected<std::string, std::string> normalizePublicUrl(std::string_view url);

}  // namespace server
