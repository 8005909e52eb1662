// A reply being built by a handler; the connection writes it out whole when the handler returns.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "common/unique_fd.h"
#include "http/headers.h"

namespace http {

// A body made of file ranges sent with sendfile(2), each preceded by some text,
// and followed by a closing text (a multipart/byteranges body, or a whole file).
struct FileBody {
  struct Segment {
    std::string before;
    off_t offset = 0;
    std::size_t length = 0;
  };
  common::UniqueFd fd;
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

}  // namespace http
