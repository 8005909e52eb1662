// Incremental reader of the purchase reply: the "config" text of the body's first JSON value.
#pragma once

#include <boost/system/error_code.hpp>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "remote/lone_surrogates.h"

namespace remote {

// Decoded body bytes accepted before the first value must be complete.
inline constexpr std::size_t kMaxReplyBytes = std::size_t{16} << 20;

// Reads one JSON value pushed in chunks, matching members to the reply record
// BuyConfigResponse { Config "config" }. Stops at the end of the first value.
class ReplyReader {
 public:
  enum class State { kNeedMore, kComplete, kFailed };

  explicit ReplyReader(std::size_t maxBytes = kMaxReplyBytes);
  ~ReplyReader();
  ReplyReader(const ReplyReader&) = delete;
  ReplyReader& operator=(const ReplyReader&) = delete;

  // Feeds the next decoded body bytes; bytes after the end of the first value are ignored.
  State feed(std::string_view chunk);
  // Marks the end of the body: completes a value that the end closes, or fails.
  State finish();
  // Fails a reader still waiting for more: the body could not be read, for `cause`.
  State failReading(std::string_view cause);
  State state() const { return state_; }

  // The decoded Config text (possibly empty) once Complete, else the failure text.
  std::expected<std::string, std::string> result() const;

 private:
  struct Parser;
  State fail(std::string text);
  State failSyntax(std::string_view chunk, std::size_t used, boost::system::error_code ec);

  // Bytes kept so that a syntax failure can be located exactly (see failSyntax).
  static constexpr std::size_t kRescanBytes = 1u << 20;
  std::string seen_;
  bool rescannable_ = true;

  // The parser refuses lone surrogate escapes, which JSON allows; they reach it as U+FFFD.
  LoneSurrogateFilter surrogates_;
  std::string filtered_;  // this call's bytes after the filter

  std::unique_ptr<Parser> parser_;
  std::size_t maxBytes_;
  std::size_t received_ = 0;  // body bytes taken, for the cap
  std::size_t fed_ = 0;       // bytes the parser has consumed
  bool started_ = false;      // a non-white-space byte has been seen
  State state_ = State::kNeedMore;
  std::string failure_;
};

}  // namespace remote
