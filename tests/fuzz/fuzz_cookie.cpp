// Fuzzes the Cookie header reader with any number of Cookie lines.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/cookies.h"
#include "http/headers.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  http::Headers headers;
  while (in.remaining_bytes() > 0) {
    headers.add(in.ConsumeBool() ? "Cookie" : "cookie", in.ConsumeRandomLengthString(4096));
  }
  for (const char* name : {"session_token", "a", ""}) {
    auto value = http::findCookie(headers, name);
    if (!value) {
      continue;
    }
    for (unsigned char c : *value) {
      if (c < 0x20 || c >= 0x7f || c == '"' || c == ';' || c == '\\') {
        std::abort();  // such a value must have been skipped
      }
    }
  }
  return 0;
}
