// Incremental reader of the purchase reply: the "config" text of the body's first JSON value.
#include "remote/json_reply.h"

#include <boost/json/basic_parser_impl.hpp>
#include <cstdint>
#include <optional>

#include "common/ascii.h"
#include "remote/failure.h"
#include "remote/json_encode.h"

namespace remote {

namespace {

namespace json = boost::json;

constexpr std::string_view kRecord = "BuyConfigResponse";
constexpr std::string_view kMember = "config";

bool isJsonSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A character as shown in a syntax message: 'x', or an escape for the unprintable.
std::string showChar(unsigned char c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    default:
      break;
  }
  if (c >= 0x20 && c < 0x7F) {
    return std::string{'\'', static_cast<char>(c), '\''};
  }
  return "'" + hexEscape("\\x", c, 2) + "'";
}

// Receives the parser's events and keeps only what the reply record needs.
struct Handler {
  constexpr static std::size_t max_object_size = std::size_t(-1);
  constexpr static std::size_t max_array_size = std::size_t(-1);
  constexpr static std::size_t max_key_size = std::size_t(-1);
  constexpr static std::size_t max_string_size = std::size_t(-1);

  int depth = 0;
  bool topSeen = false;        // the first value's kind has been checked
  bool awaitingValue = false;  // a member named like "config" was just read
  bool inMatchedString = false;
  std::string key;  // the current top-level key, kept only while it can still match
  bool keyTooLong = false;
  std::string pending;  // the matched string value being read
  std::string config;
  std::optional<std::string> typeError;  // the first kind mismatch, reported at the end

  void noteMismatch(std::string text) {
    if (!typeError) {
      typeError = std::move(text);
    }
  }

  // Checks a value that begins: the top value's kind, or a matched member's kind.
  void onValue(std::string_view kind, bool isObject, bool isNull) {
    if (!topSeen) {
      topSeen = true;
      if (!isObject && !isNull) {
        noteMismatch("cannot decode a JSON " + std::string(kind) + " into " + std::string(kRecord) +
                     ": an object is needed");
      }
      return;
    }
    if (depth == 1 && awaitingValue) {
      awaitingValue = false;
      if (!isNull) {
        noteMismatch("cannot decode a JSON " + std::string(kind) + " into " + std::string(kRecord) +
                     "." + std::string(kMember) + ": a string is needed");
      }
    }
  }

  bool on_document_begin(json::error_code&) { return true; }
  bool on_document_end(json::error_code&) { return true; }
  bool on_object_begin(json::error_code&) {
    onValue("object", true, false);
    ++depth;
    return true;
  }
  bool on_object_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_array_begin(json::error_code&) {
    onValue("array", false, false);
    ++depth;
    return true;
  }
  bool on_array_end(std::size_t, json::error_code&) {
    --depth;
    return true;
  }
  bool on_key_part(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    return true;
  }
  bool on_key(json::string_view s, std::size_t, json::error_code&) {
    appendKey(s);
    if (depth == 1) {
      awaitingValue = !keyTooLong && (key == kMember || common::equalsIgnoreCase(key, kMember));
    }
    key.clear();
    keyTooLong = false;
    return true;
  }
  void appendKey(json::string_view s) {
    if (depth != 1 || keyTooLong) {
      return;
    }
    if (key.size() + s.size() > kMember.size()) {
      keyTooLong = true;
      return;
    }
    key.append(s.data(), s.size());
  }
  bool on_string_part(json::string_view s, std::size_t, json::error_code&) {
    if (!inMatchedString) {
      beginString();
    }
    if (inMatchedString) {
      pending.append(s.data(), s.size());
    }
    return true;
  }
  bool on_string(json::string_view s, std::size_t, json::error_code&) {
    if (!inMatchedString) {
      beginString();
    }
    if (inMatchedString) {
      pending.append(s.data(), s.size());
      config = replaceInvalidUtf8(pending);
      pending.clear();
      inMatchedString = false;
    }
    partStarted = false;
    return true;
  }
  // Called at the first part of a string value: decides whether it is the member's value.
  void beginString() {
    if (partStarted) {
      return;
    }
    partStarted = true;
    if (!topSeen) {
      onValue("string", false, false);
      return;
    }
    if (depth == 1 && awaitingValue) {
      awaitingValue = false;
      inMatchedString = true;
    }
  }
  bool partStarted = false;

  bool on_number_part(json::string_view, json::error_code&) { return true; }
  bool on_int64(std::int64_t, json::string_view, json::error_code&) {
    onValue("number", false, false);
    return true;
  }
  bool on_uint64(std::uint64_t, json::string_view, json::error_code&) {
    onValue("number", false, false);
    return true;
  }
  bool on_double(double, json::string_view, json::error_code&) {
    onValue("number", false, false);
    return true;
  }
  bool on_bool(bool, json::error_code&) {
    onValue("boolean", false, false);
    return true;
  }
  bool on_null(json::error_code&) {
    onValue("null", false, true);
    return true;
  }
  bool on_comment_part(json::string_view, json::error_code&) { return true; }
  bool on_comment(json::string_view, json::error_code&) { return true; }
};

json::parse_options parseOptions() {
  json::parse_options options;
  options.allow_invalid_utf8 = true;  // malformed UTF-8 is repaired, not rejected
  options.max_depth = 10000;
  return options;
}

}  // namespace

struct ReplyReader::Parser {
  Parser() : parser(parseOptions()) {}
  json::basic_parser<Handler> parser;
};

ReplyReader::ReplyReader(std::size_t maxBytes)
    : parser_(std::make_unique<Parser>()), maxBytes_(maxBytes) {}

ReplyReader::~ReplyReader() = default;

ReplyReader::State ReplyReader::fail(std::string text) {
  failure_ = std::move(text);
  state_ = State::kFailed;
  return state_;
}

ReplyReader::State ReplyReader::failSyntax(std::string_view chunk, std::size_t used,
                                           json::error_code ec) {
  // The parser reports some errors (a bad literal or escape) at the token's first
  // byte when the token arrived in one piece, but at the bad byte itself when it
  // was split. Going over the body again one byte at a time names the bad byte
  // whichever way the body was chunked.
  std::size_t offset = fed_ + used;
  unsigned char bad = used < chunk.size() ? static_cast<unsigned char>(chunk[used]) : 0;
  bool located = used < chunk.size();
  if (rescannable_) {
    Parser again;
    for (std::size_t i = 0; i < seen_.size(); ++i) {
      json::error_code e;
      again.parser.write_some(true, seen_.data() + i, 1, e);
      if (e) {
        offset = i;
        bad = static_cast<unsigned char>(seen_[i]);
        located = true;
        ec = e;
        break;
      }
    }
  }
  if (!located) {
    return fail("malformed JSON in the reply: " + ec.message());
  }
  return fail("invalid character " + showChar(bad) + " at offset " + std::to_string(offset) +
              " of the reply: " + ec.message());
}

ReplyReader::State ReplyReader::feed(std::string_view chunk) {
  if (state_ != State::kNeedMore) {
    return state_;
  }
  bool overCap = false;
  if (chunk.size() > maxBytes_ - received_) {
    chunk = chunk.substr(0, maxBytes_ - received_);
    overCap = true;
  }
  received_ += chunk.size();
  if (!started_) {
    for (char c : chunk) {
      if (!isJsonSpace(c)) {
        started_ = true;
        break;
      }
    }
  }
  // Offsets in the filtered text are those of the body: the filter keeps every byte's place.
  filtered_.clear();
  surrogates_.feed(chunk, filtered_);
  const std::string_view text = filtered_;
  auto& parser = parser_->parser;
  if (seen_.size() + text.size() <= kRescanBytes) {
    seen_.append(text);
  } else {
    std::string().swap(seen_);
    rescannable_ = false;
  }
  json::error_code ec;
  const std::size_t used = text.empty() ? 0 : parser.write_some(true, text.data(), text.size(), ec);
  if (ec) {
    return failSyntax(text, used, ec);
  }
  fed_ += used;
  if (parser.done()) {
    state_ = State::kComplete;
    std::string().swap(seen_);
    return state_;
  }
  if (overCap) {
    return fail("reply too large");
  }
  return state_;
}

ReplyReader::State ReplyReader::failReading(std::string_view cause) {
  if (state_ != State::kNeedMore) {
    return state_;
  }
  return fail("reading the reply body: " + std::string(cause));
}

ReplyReader::State ReplyReader::finish() {
  if (state_ != State::kNeedMore) {
    return state_;
  }
  if (!started_) {
    return fail("EOF");
  }
  // Whatever the filter still holds lies inside a string, so the body ends too early anyway.
  filtered_.clear();
  surrogates_.finish(filtered_);
  json::error_code ec;
  auto& parser = parser_->parser;
  parser.write_some(false, filtered_.data(), filtered_.size(), ec);
  if (ec || !parser.done()) {
    return fail("unexpected EOF");
  }
  state_ = State::kComplete;
  return state_;
}

std::expected<std::string, std::string> ReplyReader::result() const {
  if (state_ == State::kFailed) {
    return std::unexpected(failure_);
  }
  if (state_ != State::kComplete) {
    return std::unexpected("unexpected EOF");
  }
  const Handler& handler = parser_->parser.handler();
  if (handler.typeError) {
    return std::unexpected(*handler.typeError);
  }
  return handler.config;
}

}  // namespace remote
