// A reply being built by a handler; the connection writes it out whole when the handler returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "http/headers.h"

namespace http {

// An open file descriptor, closed on destruction.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

// A body made of file ranges sent with sendfile(2), each preceded by some text,
// and followed by a closing text (a multipart/byteranges body, or a whole file).
struct FileBody {
  struct Segment {
    std::string before;
    off_t offset = 0;
    std::size_t length = 0;
  };
  UniqueFd fd;
  std::vector<Segment> segments;
  std::string after;

  std::size_t size() const;
};

class Response {
 public:
  int status = 200;
  Headers headers;
  // The body when it is held in memory.
  std::string body;
  // The body when it comes from a file; `body` is then unused.
  std::unique_ptr<FileBody> file;
  // What served it, for logs and metrics: a route's pattern, kept by whoever set it for
  // as long as the server runs. Never sent.
  std::string_view servedBy;

  // Total body length, whichever form it has.
  std::size_t bodySize() const { return file ? file->size() : body.size(); }
};

// The standard reason phrase of a status code, or empty.
std::string_view reasonPhrase(int status);

}  // namespace http
