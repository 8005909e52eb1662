// Fuzzes the request target: splitting into path and query, percent-decoding, and path cleaning.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "http/text.h"

namespace {

// Aborts (a finding for the fuzzer) when a cleaned request path breaks its own rules.
void checkClean(const std::string& in) {
  const std::string out = http::cleanRequestPath(in);
  if (out.empty() || out.front() != '/') {
    std::abort();  // always rooted
  }
  if (out.find("//") != std::string::npos || out.find("/./") != std::string::npos ||
      out.find("/../") != std::string::npos || out.ends_with("/..") || out.ends_with("/.")) {
    std::abort();  // no empty or dot segment survives
  }
  if (http::cleanRequestPath(out) != out) {
    std::abort();  // cleaning twice changes nothing
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "POST", "CONNECT", "OPTIONS", "HEAD"};
  http::Request req;
  req.method = kMethods[in.ConsumeIntegralInRange<int>(0, 4)];
  const std::string target = in.ConsumeRemainingBytesAsString();
  if (req.setTarget(target)) {
    if (req.target != target) {
      std::abort();
    }
    checkClean(req.rawPath);
    checkClean(req.path);
    (void)http::escapePath(req.path);
  }
  checkClean(target);
  (void)http::cleanSlashPath(target);
  (void)http::trimmed(target);
  (void)http::percentDecode(target, true);
  return 0;
}
