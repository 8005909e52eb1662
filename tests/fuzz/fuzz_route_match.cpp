// Fuzzes the router: segment decoding, pattern matching and its own redirects for any target.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "http/request.h"
#include "http/text.h"
#include "server/router.h"

namespace {

// The storefront's route table, each handler marking which one ran.
const server::Router& router() {
  static const server::Router r = [] {
    server::Router built;
    for (const char* pattern :
         {"/", "/register", "/login", "/logout", "/cabinet", "/buy", "/static/"}) {
      built.handle(pattern, [pattern](http::Response& w, http::Request&) {
        w.status = 299;
        w.body = pattern;
      });
    }
    return built;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kMethods[] = {"GET", "POST", "CONNECT", "OPTIONS", "HEAD"};
  const char* method = kMethods[in.ConsumeIntegralInRange<int>(0, 4)];
  const std::string target = in.ConsumeRemainingBytesAsString();

  (void)server::pathSegments(target);
  const std::string cleaned = http::cleanRequestPath(target);
  if (router().match(cleaned).empty()) {
    std::abort();  // the catch-all takes every cleaned path
  }

  http::Request req;
  req.method = method;
  if (!req.setTarget(target)) {
    return 0;
  }
  http::Response w;
  router().serve(w, req);
  if (w.status == 307) {
    // A router redirect leads to a clean path on this server.
    const std::string location(w.headers.get("Location"));
    if (location.empty() || location.front() != '/' || location.starts_with("//")) {
      std::abort();
    }
  }
  return 0;
}
