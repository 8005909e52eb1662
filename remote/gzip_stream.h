// Decompression of a reply body sent with "Content-Encoding: gzip", chunk by chunk as it
// arrives, so that the reader can stop at the end of its value and its cap still counts
// decoded bytes.
#pragma once

#include <zlib.h>

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace remote {

class GzipStream {
 public:
  GzipStream();
  ~GzipStream();
  GzipStream(const GzipStream&) = delete;
  GzipStream& operator=(const GzipStream&) = delete;

  // Decompresses `chunk` and hands each piece of output to `sink`, which returns false to
  // stop. Several gzip members in a row are read as one stream. Fails with the cause when
  // the data is not gzip or is damaged.
  std::expected<void, std::string> feed(std::string_view chunk,
                                        const std::function<bool(std::string_view)>& sink);

 private:
  z_stream z_{};
  bool ready_ = false;        // inflateInit2 succeeded
  bool memberEnded_ = false;  // the last member ended; more input starts a new one
};

}  // namespace remote
