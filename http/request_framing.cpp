// Request framing: obs-fold detection, the Transfer-Encoding rule, parse failures.
#include "http/request_framing.h"

#include <boost/beast/http/error.hpp>
#include <vector>

#include "common/ascii.h"

namespace http {

// Checks how a request head is framed and sorts parser errors. foldsLines scans the raw head bytes
// for a continued line, transferCoding reduces the Transfer-Encoding fields to one Coding, and
// isParseError picks out the errors to blame on the client. They share no state.
bool foldsLines(const char* head, std::size_t size) {
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (head[i] == '\n' && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
      return true;
    }
  }
  return false;
}

Coding transferCoding(const Headers& headers) {
  std::vector<std::string_view> values = headers.all("Transfer-Encoding");
  if (values.empty()) {
    return Coding::kNone;
  }
  std::size_t members = 0;
  std::size_t chunked = 0;
  bool lastIsChunked = false;
  // Several fields count as one list, and empty members are skipped: "gzip, chunked" has two
  // members with chunked last, giving kUnsupported; "chunked, gzip" gives kInvalid.
  for (std::string_view value : values) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view member = common::trimOws(value.substr(0, comma));
      if (!member.empty()) {
        ++members;
        lastIsChunked = common::equalsIgnoreCase(member, "chunked");
        chunked += lastIsChunked ? 1 : 0;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      value.remove_prefix(comma + 1);
    }
  }
  if (members == 0 || !lastIsChunked || chunked != 1) {
    return Coding::kInvalid;
  }
  return members == 1 ? Coding::kChunked : Coding::kUnsupported;
}

bool isParseError(const ErrorCode& ec) {
  // One known code is made just to reach the parser's error category; the two codes excluded tell
  // of a stream that ended.
  return ec.category() == beasthttp::make_error_code(beasthttp::error::bad_method).category() &&
         ec != beasthttp::error::partial_message && ec != beasthttp::error::end_of_stream;
}

}  // namespace http
