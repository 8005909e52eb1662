// Fuzzes the Range header and the conditional header fields of the static file route.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <string>

#include "http/headers.h"
#include "server/range_conditions.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const bool conditions = in.ConsumeBool();
  if (!conditions) {
    // Sizes near both ends of the range are the interesting ones.
    std::uint64_t fileSize = in.ConsumeBool() ? in.ConsumeIntegralInRange<std::uint64_t>(0, 4096)
                                              : in.ConsumeIntegral<std::uint64_t>();
    const std::string header = in.ConsumeRemainingBytesAsString();
    const server::RangeRequest got = server::parseRange(header, fileSize);
    if (got.kind == server::RangeRequest::Kind::kPartial) {
      if (got.ranges.empty()) {
        std::abort();
      }
      for (const auto& r : got.ranges) {
        // Every range served lies inside the file and is not empty.
        if (r.length == 0 || r.start >= fileSize || r.length > fileSize - r.start) {
          std::abort();
        }
        (void)server::contentRange(r, fileSize);
      }
    }
    return 0;
  }
  static const char* const kNames[] = {
      "If-Match", "If-None-Match", "If-Modified-Since", "If-Unmodified-Since", "If-Range", "Range"};
  static const char* const kMethods[] = {"GET", "HEAD", "POST", "PUT"};
  const char* method = kMethods[in.ConsumeIntegralInRange<int>(0, 3)];
  const auto modified = static_cast<std::time_t>(in.ConsumeIntegral<std::int64_t>());
  http::Headers headers;
  while (in.remaining_bytes() > 0) {
    headers.add(kNames[in.ConsumeIntegralInRange<int>(0, 5)], in.ConsumeRandomLengthString(128));
  }
  (void)server::evaluateConditions(headers, method, modified);
  (void)server::notModifiedSince(headers, method, modified);
  return 0;
}
