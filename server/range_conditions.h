// The static route's HTTP rules for byte ranges (Range) and conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), RFC 9110.
#pragma once

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "http/headers.h"

namespace server {

// One byte range of a file: `length` bytes from `start`.
struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;

  bool operator==(const ByteRange&) const = default;
};

// What a Range header asks of a file of a given size.
struct RangeRequest {
  enum class Kind {
    kWhole,          // no usable Range: send the whole file
    kPartial,        // send `ranges`, in the order asked
    kUnsatisfiable,  // no range lies inside the file: 416
  };
  Kind kind = Kind::kWhole;
  std::vector<ByteRange> ranges;

  bool operator==(const RangeRequest&) const = default;
};

// Reads a Range header value against a file of `size` bytes. An absent header, a
// unit other than bytes, a malformed range set, an empty file, or ranges adding
// up to more than the file itself all mean the whole file.
RangeRequest parseRange(std::string_view header, std::uint64_t size);

// "bytes 0-99/1000" for a range of a file of `size` bytes.
std::string contentRange(const ByteRange& range, std::uint64_t size);

// The outcome of a request's conditional header fields.
enum class Precondition {
  kProceed,      // serve the file
  kNotModified,  // 304
  kFailed,       // 412
};

// Conditions evaluated in their standard order for a file last modified at
// `modified` (whole seconds; 0 when unknown) that has no entity tag.
struct ConditionResult {
  Precondition outcome = Precondition::kProceed;
  // False when If-Range does not hold, so any Range is to be ignored.
  bool rangeAllowed = true;

  bool operator==(const ConditionResult&) const = default;
};

// Evaluates If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since and
// If-Range for `method`.
ConditionResult evaluateConditions(const http::Headers& headers, std::string_view method,
                                   std::time_t modified);

// True when a GET or HEAD carries an If-Modified-Since not earlier than `modified`.
bool notModifiedSince(const http::Headers& headers, std::string_view method, std::time_t modified);

}  // namespace server
