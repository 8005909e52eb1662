// The one-line text forms the change feed's notices and the journal's entries share: fields
// separated by single spaces, bytes as hexadecimal digits, numbers in decimal.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store {

// The fields of `line` between single spaces (an empty field where two meet).
std::vector<std::string_view> spaceFields(std::string_view line);

// The bytes that hexadecimal digits (of either case) stand for; nullopt for an odd count or
// any other byte.
std::optional<std::string> fromHex(std::string_view hex);

// A whole decimal number, sign allowed; nullopt for anything else.
std::optional<std::int64_t> decimal(std::string_view s);

}  // namespace store
