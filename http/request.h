// An incoming HTTP request: its line, headers, lazily read body and form values.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace http {

// Where a request's body comes from; the connection reads it only when asked.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // Reads the whole remaining body. Gives nullopt when it is longer than `limit`
  // bytes (the rest is then discarded) or cannot be read.
  virtual std::optional<std::string> readAll(std::size_t limit) = 0;
};

// A body held in memory, for requests made in code (tests, tools).
class StringBody : public BodySource {
 public:
  explicit StringBody(std::string body) : body_(std::move(body)) {}
  std::optional<std::string> readAll(std::size_t limit) override;

 private:
  std::string body_;
  bool read_ = false;
};

constexpr std::size_t kMaxUrlEncodedBody = 10u << 20;   // larger bodies count as absent
constexpr std::size_t kMaxMultipartMemory = 32u << 20;  // multipart bodies held in memory at most

class Request {
 public:
  std::string method;
  // The request target exactly as sent ("/a%20b?x=1", "*", an absolute URL...).
  std::string target;
  // The path in its escaped form as sent, without the query.
  std::string rawPath;
  // The path with percent-escapes decoded.
  std::string path;
  // The query string without its "?" (empty when none).
  std::string rawQuery;
  // 10 for HTTP/1.0, 11 for HTTP/1.1.
  unsigned version = 11;
  // The peer's address (IPv4 or IPv6, no port); empty when not over IP.
  std::string remoteAddr;
  Headers headers;
  // The body, read on demand; may be null for a request without one.
  BodySource* body = nullptr;

  // Sets target and derives rawPath, path and rawQuery from it. False when the
  // target is not a valid request target; for CONNECT only "host:port" is.
  bool setTarget(std::string_view target);

  // The first value of the named form field, or empty. The body is read once, at
  // the first call; fields are looked for in a URL-encoded body (POST, PUT, PATCH),
  // then the query, then a multipart body. Parse problems are not reported.
  const std::string& formValue(std::string_view name);

 private:
  // The form's sources, kept as sent: a field is decoded only when it is asked for,
  // so a body of many small pairs costs no more than its own bytes.
  struct Form {
    std::string urlEncoded;
    std::string multipart;  // only a well-formed one
    std::string boundary;
    std::map<std::string, std::string, std::less<>> found;  // names asked for so far
  };
  void readForm();
  std::optional<Form> form_;
};

// True for a Host header value: a host name, IPv4 address or bracketed IP literal,
// optionally ":" and a port in digits (RFC 9110 7.2). Empty counts as valid.
bool isValidHost(std::string_view value);

// Decodes %XX escapes (and "+" as space when `plusAsSpace`). nullopt on a bad escape.
std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace);

}  // namespace http
