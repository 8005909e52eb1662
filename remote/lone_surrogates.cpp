// Rewrites lone UTF-16 surrogate escapes in a JSON text before the JSON parser sees them.
#include "remote/lone_surrogates.h"

#include "common/hex.h"

namespace remote {

namespace {

constexpr std::string_view kReplacementDigits = "fffd";

bool isHigh(unsigned v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLow(unsigned v) { return v >= 0xDC00 && v <= 0xDFFF; }

}  // namespace

void LoneSurrogateFilter::feed(std::string_view chunk, std::string& out) {
  std::size_t i = 0;
  while (i < chunk.size()) {
    // Runs without quotation mark or backslash pass in one piece.
    if (state_ == State::kOutside || state_ == State::kInString) {
      const std::size_t special = chunk.find_first_of("\"\\", i);
      const std::size_t end = special == std::string_view::npos ? chunk.size() : special;
      out.append(chunk.substr(i, end - i));
      i = end;
      if (i == chunk.size()) {
        break;
      }
    }
    step(chunk[i], out);
    ++i;
  }
}

void LoneSurrogateFilter::finish(std::string& out) {
  switch (state_) {
    case State::kHighDone:
    case State::kLowSlash:
    case State::kLowHex:
      releaseLoneHigh(out);
      break;
    default:
      out += held_;
      held_.clear();
  }
  state_ = State::kOutside;
}

void LoneSurrogateFilter::step(char c, std::string& out) {
  switch (state_) {
    case State::kOutside:
      out.push_back(c);
      if (c == '"') {
        state_ = State::kInString;
      }
      return;
    case State::kInString:
      out.push_back(c);
      if (c == '"') {
        state_ = State::kOutside;
      } else if (c == '\\') {
        state_ = State::kEscape;
      }
      return;
    case State::kEscape:
      out.push_back(c);
      if (c == 'u') {
        value_ = 0;
        digits_ = 0;
        state_ = State::kHex;
      } else {
        state_ = State::kInString;
      }
      return;
    case State::kHex:
    case State::kLowHex:
      hexDigit(c, out);
      return;
    case State::kHighDone:
      if (c == '\\') {
        held_.push_back(c);
        state_ = State::kLowSlash;
        return;
      }
      releaseLoneHigh(out);
      state_ = State::kInString;
      step(c, out);
      return;
    case State::kLowSlash:
      if (c == 'u') {
        held_.push_back(c);
        value_ = 0;
        digits_ = 0;
        state_ = State::kLowHex;
        return;
      }
      // The backslash starts some other escape.
      releaseLoneHigh(out);
      state_ = State::kEscape;
      step(c, out);
      return;
  }
}

void LoneSurrogateFilter::hexDigit(char c, std::string& out) {
  const int d = common::hexValue(c);
  if (d < 0) {
    // Not an escape: the parser fails at this byte, whatever is written before it.
    if (state_ == State::kLowHex) {
      releaseLoneHigh(out);
    } else {
      out += held_;
      held_.clear();
    }
    out.push_back(c);
    state_ = State::kInString;
    return;
  }
  held_.push_back(c);
  value_ = value_ * 16 + static_cast<unsigned>(d);
  if (++digits_ < 4) {
    return;
  }
  if (state_ == State::kLowHex) {
    if (isLow(value_)) {
      out += held_;  // a well-formed pair
      held_.clear();
      state_ = State::kInString;
      return;
    }
    // The high surrogate before this escape was alone; this escape is decided afresh.
    out += kReplacementDigits;
    out += "\\u";
    held_.erase(0, held_.size() - 4);
  }
  escapeDone(out);
}

void LoneSurrogateFilter::escapeDone(std::string& out) {
  if (isHigh(value_)) {
    state_ = State::kHighDone;  // keep the digits until the next escape shows
    return;
  }
  if (isLow(value_)) {
    out += kReplacementDigits;
  } else {
    out += held_;
  }
  held_.clear();
  state_ = State::kInString;
}

void LoneSurrogateFilter::releaseLoneHigh(std::string& out) {
  out += kReplacementDigits;
  out.append(held_, 4);
  held_.clear();
}

}  // namespace remote
