// An ordered list of header fields with case-insensitive names, as HTTP/1.x carries them.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

}  // namespace http
