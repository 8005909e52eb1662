// The "/static/" route: files and listings of the directory "static", with ranges and conditions.
#pragma once

#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "http/headers.h"
#include "http/request.h"
#include "http/response.h"

namespace server {

// Answers a request the router gave to "/static/" from the directory `dir`, read
// afresh every time. `r` is left as it is.
void serveStatic(http::Response& w, http::Request& r, const std::filesystem::path& dir);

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

// One entry of a directory listing.
struct ListingEntry {
  std::string name;
  bool isDirectory = false;
};

// The HTML listing of a directory: entries sorted by name byte by byte, each a
// link to its escaped name, sub-directories with "/" added.
std::string renderListing(std::vector<ListingEntry> entries);

// Opens `name` (a relative "/"-separated path) for reading inside the directory
// open at `dirFd`, so that no name, "..", absolute path or symbolic link can lead
// outside it. Uses openat2 where the kernel has it, else openBeneathByWalk.
std::expected<http::UniqueFd, std::error_code> openBeneath(int dirFd, std::string_view name);

// The same, one component at a time with openat, following symbolic links only
// while they stay inside the directory.
std::expected<http::UniqueFd, std::error_code> openBeneathByWalk(int dirFd, std::string_view name);

}  // namespace server
