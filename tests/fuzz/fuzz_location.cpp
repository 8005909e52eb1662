// Fuzzes the purchase client's URL rules: parsing, Location resolution (no dot-segment left in
// an absolute path), display, host checks and the Host value.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "remote/failure.h"
#include "remote/idna.h"
#include "remote/proxy_choice.h"
#include "remote/url_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  static const char* const kBases[] = {"http://127.0.0.1:8080/v1/configs/buy",
                                       "https://user:secret@api.example/a/b?c=d",
                                       "http://[::1]:9/x", "https://xn--80ak6aa92e.example/"};
  const bool fuzzedBase = in.ConsumeBool();
  const std::string base = fuzzedBase ? in.ConsumeRandomLengthString(256)
                                      : std::string(kBases[in.ConsumeIntegralInRange<int>(0, 3)]);
  const std::string location = in.ConsumeRandomLengthString(1024);
  const std::string statusLine = in.ConsumeRemainingBytesAsString();

  (void)remote::quoteText(location);
  (void)remote::statusTextFromLine(statusLine);
  (void)remote::idnaToAscii(location);

  auto current = remote::parseURL(base);
  if (!current) {
    return 0;
  }
  auto resolved = remote::resolveLocation(*current, location);
  if (!resolved) {
    return 0;
  }
  const boost::urls::url& next = *resolved;
  const std::string_view path = next.encoded_path();
  if (next.has_authority() && path.starts_with('/') && remote::removeDotSegments(path) != path) {
    std::abort();  // a resolved path keeps no "." or ".." segment
  }
  (void)remote::hostWithNamedPort(next);
  (void)remote::displayURL(next);
  (void)remote::refererValue(next);
  const std::string from = remote::comparableHost(*current);
  const std::string to = remote::comparableHost(next);
  (void)remote::isDomainOrSubdomain(to, from);
  remote::ProxyEnv env{"http://proxy:3128", "http://proxy:3128", location};
  (void)remote::proxyFor(env, next.scheme(), next.host(), next.port());
  return 0;
}
