// Fuzzes the purchase client's URL rules: parsing, Location resolution, display and host checks.
#include <fuzzer/FuzzedDataProvider.h>

#include <boost/url/url.hpp>
#include <boost/url/url_view.hpp>
#include <cstddef>
#include <cstdint>
#include <string>

#include "remote/http_rules.h"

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
  auto reference = remote::parseURL(location);
  if (!reference) {
    return 0;
  }
  boost::urls::url next;
  if (!boost::urls::resolve(*current, *reference, next)) {
    return 0;
  }
  (void)remote::displayURL(next);
  (void)remote::refererValue(next);
  const std::string from = remote::comparableHost(*current);
  const std::string to = remote::comparableHost(next);
  (void)remote::isDomainOrSubdomain(to, from);
  remote::ProxyEnv env{"http://proxy:3128", "http://proxy:3128", location};
  (void)remote::proxyFor(env, next.scheme(), next.host(), next.port());
  return 0;
}
