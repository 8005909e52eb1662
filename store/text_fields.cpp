// Splitting fields and reading hexadecimal bytes and decimal numbers.
#include "store/text_fields.h"

#include <charconv>

#include "common/hex.h"

namespace store {

// Cuts a line into fields and turns fields into bytes or numbers, giving nullopt for malformed
// input and never a partial result. The fields are views into the caller's text, which must
// outlive them.
std::vector<std::string_view> spaceFields(std::string_view line) {
  std::vector<std::string_view> out;
  while (true) {
    auto space = line.find(' ');
    out.push_back(line.substr(0, space));
    if (space == std::string_view::npos) {
      return out;
    }
    line.remove_prefix(space + 1);
  }
}

std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out(hex.size() / 2, '\0');
  for (std::size_t i = 0; i < out.size(); ++i) {
    const int hi = common::hexValue(hex[2 * i]);
    const int lo = common::hexValue(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // For example, 4f gives 4 * 16 + 15 = 79.
    out[i] = static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<std::int64_t> decimal(std::string_view s) {
  std::int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character it cannot use, so 12x is refused by its end position;
  // overflow is refused through ec.
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) {
    return std::nullopt;
  }
  return v;
}

}  // namespace store
