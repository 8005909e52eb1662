// gzip with zlib's deflate, and the Accept-Encoding test with its quality values.
#include "http/gzip.h"

#include <zlib.h>

#include "common/ascii.h"

namespace http {

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.remove_suffix(1);
  }
  return s;
}

// Whether a coding's parameters leave its quality above zero: "q=0", "q=0.0", "q=0.000"
// refuse it; a malformed weight counts as no weight.
bool qualityAboveZero(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') {
      continue;
    }
    std::string_view v = trim(p.substr(2));
    if (v.empty() || v[0] != '0') {
      return true;
    }
    return v.find_first_not_of("0.") != std::string_view::npos;
  }
  return true;
}

}  // namespace

bool acceptsGzip(std::string_view header) {
  int gzipSeen = -1;  // -1 not named, 0 refused, 1 accepted
  int star = -1;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view coding = trim(item.substr(0, semi));
    const bool ok = semi == std::string_view::npos || qualityAboveZero(item.substr(semi + 1));
    if (common::equalsIgnoreCase(coding, "gzip") || common::equalsIgnoreCase(coding, "x-gzip")) {
      gzipSeen = std::max(gzipSeen, ok ? 1 : 0);
    } else if (coding == "*") {
      star = ok ? 1 : 0;
    }
  }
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
