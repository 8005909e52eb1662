// An ordered list of header fields with case-insensitive names, as HTTP/1.x carries them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/ascii.h"

namespace http {

struct Field {
  std::string name;
  std::string value;
};

// Header fields in the order they were added; several fields may share a name.
class Headers {
 public:
  // Appends a field, keeping any others of the same name.
  void add(std::string_view name, std::string_view value);
  // Replaces every field of this name by one field.
  void set(std::string_view name, std::string_view value);
  // Removes every field of this name.
  void erase(std::string_view name);
  // The first field's value, or nullptr.
  const std::string* find(std::string_view name) const;
  // The first field's value, or empty.
  std::string_view get(std::string_view name) const;
  bool has(std::string_view name) const { return find(name) != nullptr; }
  // Every value of this name, in order.
  std::vector<std::string_view> all(std::string_view name) const;

  void clear() { fields_.clear(); }
  bool empty() const { return fields_.empty(); }
  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }

 private:
  std::vector<Field> fields_;
};

// The weight of a list element's parameters ("q=0.5", after the ";"), in thousandths:
// 1000 without one, -1 when it is malformed.
int qualityOf(std::string_view params);

// Calls `f(value, quality)` for each element of a weighted list such as Accept-Encoding or
// Accept-Language: the value trimmed, its quality as qualityOf gives it.
template <typename F>
void forEachWeighted(std::string_view header, F&& f) {
  while (!header.empty()) {
    const auto comma = header.find(',');
    const std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    const auto semi = item.find(';');
    f(common::trimOws(item.substr(0, semi)),
      semi == std::string_view::npos ? 1000 : qualityOf(item.substr(semi + 1)));
  }
}

}  // namespace http
