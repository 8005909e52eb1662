// Inflating a gzip reply body with zlib, member after member, as its bytes arrive.
#include "remote/gzip_stream.h"

#include <array>

namespace remote {

namespace {

// 15 window bits, plus 16: a gzip wrapper only (not zlib's, not raw deflate).
constexpr int kGzipOnly = 15 + 16;

}  // namespace

GzipStream::GzipStream() { ready_ = inflateInit2(&z_, kGzipOnly) == Z_OK; }

GzipStream::~GzipStream() {
  if (ready_) {
    inflateEnd(&z_);
  }
}

std::expected<void, std::string> GzipStream::feed(
    std::string_view chunk, const std::function<bool(std::string_view)>& sink) {
  if (!ready_) {
    return std::unexpected("gzip: cannot start decompressing");
  }
  std::array<unsigned char, 64 * 1024> out;
  z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(chunk.data()));
  z_.avail_in = static_cast<uInt>(chunk.size());
  for (;;) {
    if (memberEnded_) {
      if (z_.avail_in == 0) {
        break;
      }
      inflateReset(&z_);
      memberEnded_ = false;
    }
    z_.next_out = out.data();
    z_.avail_out = static_cast<uInt>(out.size());
    const int rc = inflate(&z_, Z_NO_FLUSH);
    const std::size_t produced = out.size() - z_.avail_out;
    if (produced > 0 &&
        !sink(std::string_view(reinterpret_cast<const char*>(out.data()), produced))) {
      return {};
    }
    if (rc == Z_STREAM_END) {
      memberEnded_ = true;
      continue;
    }
    if (rc == Z_BUF_ERROR) {
      break;  // no progress possible: it needs more input
    }
    if (rc != Z_OK) {
      return std::unexpected(std::string("gzip: ") + (z_.msg != nullptr ? z_.msg : "damaged data"));
    }
    if (z_.avail_in == 0 && z_.avail_out != 0) {
      break;  // every byte taken and every byte given out
    }
  }
  return {};
}

}  // namespace remote
