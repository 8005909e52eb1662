// Rules every form of the account pages shares: what a new password must be, and the reply
// to a method the form does not take.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "http/response.h"

namespace pages {

// Shown beside every field for a new password.
inline constexpr std::string_view kPasswordRuleText = "At least 8 characters.";

// The characters (code points) of UTF-8 text; a byte that begins no character counts as one.
std::size_t characterCount(std::string_view text);

// Why `password` (trimmed) cannot be a new password, or nothing when it can.
std::optional<std::string> newPasswordProblem(std::string_view password);

// 405 "method not allowed", naming the methods the route takes in Allow.
void methodNotAllowed(http::Response& w, std::string_view allow);

}  // namespace pages
