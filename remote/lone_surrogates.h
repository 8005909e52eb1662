// Rewrites lone UTF-16 surrogate escapes in a JSON text before the JSON parser sees them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace remote {

// Boost.JSON refuses a "\uD800" that is not followed by a low surrogate escape (and a lone
// "\uDC00"), though the JSON grammar allows both. This filter, fed the reply's bytes in
// order, writes each lone surrogate escape inside a string as "\ufffd", which decodes to
// U+FFFD; pairs and everything else pass unchanged. The rewrite keeps every byte's offset,
// so a syntax failure points at the same place in the output as in the input.
class LoneSurrogateFilter {
 public:
  // Appends to `out` what `chunk` lets through. Up to 11 bytes of a surrogate escape whose
  // partner may still follow are held back until the next call or `finish`.
  void feed(std::string_view chunk, std::string& out);

  // Appends what is held back once the input has ended.
  void finish(std::string& out);

 private:
  enum class State {
    kOutside,   // between strings
    kInString,  // inside a string
    kEscape,    // after a backslash in a string
    kHex,       // reading the four digits of "\u"
    kHighDone,  // after a high surrogate escape: a "\" may start its partner
    kLowSlash,  // after its "\": a "u" must follow
    kLowHex,    // reading the partner's four digits
  };

  void step(char c, std::string& out);
  // Takes one byte in place of a digit of "\u" (kHex or kLowHex).
  void hexDigit(char c, std::string& out);
  // Acts on a complete "\uXXXX" held in `held_` (its value in `value_`).
  void escapeDone(std::string& out);
  // Writes the held high surrogate as "\ufffd" and what came after it unchanged.
  void releaseLoneHigh(std::string& out);

  State state_ = State::kOutside;
  std::string held_;    // the bytes of the escape or escapes being decided
  unsigned value_ = 0;  // the digits read so far of the current escape
  int digits_ = 0;      // how many of them
};

}  // namespace remote
