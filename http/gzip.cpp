// gzip with zlib's deflate, and the Accept-Encoding test with its quality values.
#include "http/gzip.h"

#include <zlib.h>

#include <algorithm>

#include "common/ascii.h"
#include "http/headers.h"

namespace http {

bool acceptsGzip(std::string_view header) {
  int gzipSeen = -1;  // -1 not named, 0 refused, 1 accepted
  int star = -1;
  // Only a weight of zero refuses; a malformed one counts as no weight.
  forEachWeighted(header, [&](std::string_view coding, int quality) {
    const bool ok = quality != 0;
    if (common::equalsIgnoreCase(coding, "gzip") || common::equalsIgnoreCase(coding, "x-gzip")) {
      gzipSeen = std::max(gzipSeen, ok ? 1 : 0);
    } else if (coding == "*") {
      star = ok ? 1 : 0;
    }
  });
  return gzipSeen >= 0 ? gzipSeen == 1 : star == 1;
}

std::string gzip(std::string_view data, int level) {
  z_stream z{};
  // 15 window bits + 16: a gzip header and trailer instead of zlib's.
  if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return {};
  }
  std::string out(deflateBound(&z, static_cast<uLong>(data.size())), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int done = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return done == Z_STREAM_END ? out : std::string();
}

}  // namespace http
