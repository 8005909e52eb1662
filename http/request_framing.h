// Request framing: the parser that reads a request head and body into a Request, and
// the rules a head must meet before its request is served.
#pragma once

#include <boost/beast/http/basic_parser.hpp>
#include <boost/system/error_code.hpp>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/headers.h"
#include "http/request.h"

namespace http {

namespace beasthttp = boost::beast::http;
using ErrorCode = boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 1u << 20;
// What a header field costs beyond its name and value (the record and two allocations).
constexpr std::size_t kFieldOverhead = sizeof(Field) + 32;

// True when a request head continues a header line on the next (obs-fold): a line
// feed followed by a space or tab.
bool foldsLines(const char* head, std::size_t size);

// What a request's Transfer-Encoding asks for.
enum class Coding { kNone, kChunked, kUnsupported, kInvalid };

// Only "chunked", last and once, frames a request body; other codings before it are
// not implemented; anything else (chunked not last, twice, an empty list) is invalid.
Coding transferCoding(const Headers& headers);

// True for a parser failure that the client's bytes caused (answered 400), not a
// transfer failure or the end of the stream.
bool isParseError(const ErrorCode& ec);

// Parses one request straight into our Request: header fields of any size up to
// the header limit, and body bytes handed to whatever sink is current. Trailer
// fields after a chunked body are parsed but not kept: they are not headers.
class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  std::string_view target() const { return target_; }
  // Memory the parsed head takes in the request (fields and the target's copies).
  std::size_t headBytes() const { return headBytes_; }
  // Where body bytes go while reading; null drops them.
  std::string* keepInto = nullptr;
  // A chunked body longer than this ends the read with error::body_limit at the chunk
  // that passes it, before its bytes are read.
  std::uint64_t bodyLimit = UINT64_MAX;

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
    headBytes_ += method.size() + 4 * target.size();  // target, path, raw path, query
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beasthttp::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (is_header_done()) {
      return;
    }
    req_.headers.add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
    headBytes_ += name.size() + value.size() + kFieldOverhead;
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    deliver(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t size, boost::beast::string_view,
                            boost::beast::error_code& ec) override {
    if (size > bodyLimit - chunked_) {
      ec = beasthttp::error::body_limit;
      return;
    }
    chunked_ += size;
  }
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    deliver(body);
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  void deliver(boost::beast::string_view body) {
    if (keepInto != nullptr) {
      keepInto->append(body.data(), body.size());
    }
  }

  Request& req_;
  std::string target_;
  std::size_t headBytes_ = 0;
  std::uint64_t chunked_ = 0;  // chunk sizes announced so far
};

}  // namespace http
