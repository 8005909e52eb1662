// Header list operations.
#include "http/headers.h"

#include <algorithm>

#include "common/ascii.h"

namespace http {

void Headers::add(std::string_view name, std::string_view value) {
  if (fields_.capacity() == 0) {
    fields_.reserve(8);  // room for a usual request's fields without regrowing
  }
  fields_.push_back(Field{std::string(name), std::string(value)});
}

// The first match keeps its place in the order and its name's original spelling; only its value
// changes, and later duplicates go.
void Headers::set(std::string_view name, std::string_view value) {
  auto it = std::find_if(fields_.begin(), fields_.end(),
                         [&](const Field& f) { return common::equalsIgnoreCase(f.name, name); });
  if (it == fields_.end()) {
    add(name, value);
    return;
  }
  it->value.assign(value);
  fields_.erase(
      std::remove_if(std::next(it), fields_.end(),
                     [&](const Field& f) { return common::equalsIgnoreCase(f.name, name); }),
      fields_.end());
}

void Headers::erase(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return common::equalsIgnoreCase(f.name, name); });
}

// The pointer aims into the stored field, so a later add, set, erase or clear may leave it
// dangling; get and all hand out views with the same limit.
const std::string* Headers::find(std::string_view name) const {
  for (const auto& f : fields_) {
    if (common::equalsIgnoreCase(f.name, name)) {
      return &f.value;
    }
  }
  return nullptr;
}

// An absent field and one with an empty value look alike here; find tells them apart.
std::string_view Headers::get(std::string_view name) const {
  const std::string* v = find(name);
  return v ? std::string_view(*v) : std::string_view();
}

std::vector<std::string_view> Headers::all(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& f : fields_) {
    if (common::equalsIgnoreCase(f.name, name)) {
      out.emplace_back(f.value);
    }
  }
  return out;
}

// The first "q" parameter decides and ends the scan; other parameters before it are skipped.
int qualityOf(std::string_view params) {
  while (!params.empty()) {
    const auto semi = params.find(';');
    const std::string_view p = common::trimOws(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') {
      continue;
    }
    const std::string_view v = common::trimOws(p.substr(2));
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
    if (v.empty() || (v[0] != '0' && v[0] != '1')) {
      return -1;
    }
    // "0.25" starts at 0, then adds 2 * 100 and 5 * 10, giving 250.
    int q = (v[0] - '0') * 1000;
    if (v.size() > 1) {
      // Five characters are a digit, the dot and three decimals, so scale is still at least 1 for
      // each digit added.
      if (v[1] != '.' || v.size() > 5) {
        return -1;
      }
      int scale = 100;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') {
          return -1;
        }
        q += (c - '0') * scale;
        scale /= 10;
      }
    }
    // "1.000" passes as 1000, while "1.5" sums to 1500 and is malformed.
    return q > 1000 ? -1 : q;
  }
  return 1000;
}

}  // namespace http
