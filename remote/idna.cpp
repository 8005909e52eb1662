// Host names outside ASCII in their ASCII form (IDNA): "xn--" labels by Punycode, RFC 3492.
#include "remote/idna.h"

#include <cstdint>
#include <vector>

#include "common/ascii.h"
#include "remote/json_encode.h"

namespace remote {

namespace {

// Punycode (RFC 3492) of one label's code points.
std::string punycode(const std::vector<char32_t>& input) {
  constexpr std::uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700;
  const auto digit = [](std::uint32_t d) {
    return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
  };
  // Gives the bias for the next delta. The first delta is divided by 700 instead of 2; dividing by
  // the point count then allows for the grown string. A first delta of 745 with 6 points becomes
  // 1, and 36 * 1 / 39 gives bias 0.
  const auto adapt = [&](std::uint32_t delta, std::uint32_t points, bool first) {
    delta = first ? delta / kDamp : delta / 2;
    delta += delta / points;
    std::uint32_t k = 0;
    while (delta > ((kBase - kTmin) * kTmax) / 2) {
      delta /= kBase - kTmin;
      k += kBase;
    }
    return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
  };
  std::string out;
  for (char32_t c : input) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    }
  }
  const auto basic = static_cast<std::uint32_t>(out.size());
  std::uint32_t handled = basic;
  // Without ASCII points there is no delimiter: a lone U+00FC gives just "tda".
  if (basic > 0) {
    out.push_back('-');
  }
  std::uint32_t n = 0x80, delta = 0, bias = 72;
  while (handled < input.size()) {
    // A point not below n still remains here, so this starting value survives only when that point
    // is U+10FFFF itself.
    char32_t m = 0x10FFFF;
    for (char32_t c : input) {
      if (c >= n && c < m) {
        m = c;
      }
    }
    // Each skipped value costs one step per insertion position. For "bücher", with five ASCII
    // points handled, delta is (0xFC - 0x80) * 6 = 744, and the b before the ü makes it 745.
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : input) {
      if (c < n) {
        ++delta;
      }
      if (c != n) {
        continue;
      }
      std::uint32_t q = delta;
      // Lowest digit first; a digit below its threshold ends the number. 745 gives 10, 21, 0,
      // written "kva".
      for (std::uint32_t k = kBase;; k += kBase) {
        const std::uint32_t t = k <= bias ? kTmin : (k >= bias + kTmax ? kTmax : k - bias);
        if (q < t) {
          break;
        }
        out.push_back(digit(t + (q - t) % (kBase - t)));
        q = (q - t) / (kBase - t);
      }
      out.push_back(digit(q));
      bias = adapt(delta, handled + 1, handled == basic);
      delta = 0;
      ++handled;
    }
    ++delta;
    ++n;
  }
  return out;
}

}  // namespace

std::string idnaToAscii(std::string_view host) {
  bool ascii = true;
  for (char c : host) {
    if (static_cast<unsigned char>(c) >= 0x80) {
      ascii = false;
      break;
    }
  }
  if (ascii) {
    return std::string(host);
  }
  std::string out;
  std::size_t start = 0;
  // With <=, a trailing dot yields an empty last label and the dot is kept.
  while (start <= host.size()) {
    auto dot = host.find('.', start);
    if (dot == std::string_view::npos) {
      dot = host.size();
    }
    const std::string label = common::toLower(host.substr(start, dot - start));
    bool labelAscii = true;
    for (char c : label) {
      if (static_cast<unsigned char>(c) >= 0x80) {
        labelAscii = false;
        break;
      }
    }
    out += labelAscii ? label : "xn--" + punycode(codePoints(label));
    if (dot < host.size()) {
      out.push_back('.');
    }
    start = dot + 1;
  }
  return out;
}

}  // namespace remote
