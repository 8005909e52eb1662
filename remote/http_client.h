// The purchase client's transport: libcurl with our own redirect loop, one deadline per call,
// connections kept between calls and shared safely by many threads.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "remote/failure.h"

namespace remote {

class ReplyReader;

// The final reply of an exchange: its status code and status text.
struct FinalReply {
  int status = 0;
  std::string statusText;  // "404 Not Found"
};

// One HTTP client for the whole process; safe for concurrent calls.
class HttpClient {
 public:
  // `timeout` bounds each call from the start of sending until the body is closed.
  explicit HttpClient(std::chrono::milliseconds timeout);
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // POSTs `body` as JSON to `url` with "Authorization: Bearer " + `apiKey`, following
  // redirects. The final reply's body is fed to `reader` only when its status is below 400.
  // The failure's text is whole ("Post \"URL\": cause", "parse ...", or a body read
  // cause) and its kind kBadUrl, kExchange or kBadReply.
  std::expected<FinalReply, Failure> post(std::string_view url, std::string_view body,
                                          std::string_view apiKey, ReplyReader& reader) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace remote
