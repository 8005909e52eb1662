// Tests of the purchase client's proxy choice from HTTPS_PROXY, HTTP_PROXY and NO_PROXY.
#include "remote/proxy_choice.h"

#include <gtest/gtest.h>

namespace {

// Checks, without any network or real environment variables, which proxy is picked for a scheme,
// host and port. Each row carries its own ProxyEnv, built from kBoth directly, through withNoProxy
// or by hand, and the test passes it to proxyFor and compares the returned URL.
struct ProxyCase {
  remote::ProxyEnv env;
  std::string scheme;
  std::string host;
  // Empty when the URL names no port.
  std::string port;
  // Empty means that the host is reached directly.
  std::string expected;
};

class ProxyTable : public ::testing::TestWithParam<ProxyCase> {};
TEST_P(ProxyTable, ChoosesByScheme) {
  const auto& c = GetParam();
  EXPECT_EQ(remote::proxyFor(c.env, c.scheme, c.host, c.port), c.expected)
      << c.scheme << "://" << c.host << ":" << c.port << " no_proxy=" << c.env.noProxy;
}
// The two proxies have different hosts, so a result shows which of the variables was used.
const remote::ProxyEnv kBoth{"http://tls-proxy:3128", "http://plain-proxy:3128", ""};
remote::ProxyEnv withNoProxy(std::string list) {
  // Works on a copy, so kBoth keeps its empty list for the other rows.
  remote::ProxyEnv env = kBoth;
  env.noProxy = std::move(list);
  return env;
}
// With only the plain proxy set, https goes direct instead of borrowing it. Loopback hosts go
// direct even with an empty list. An entry matches whole labels: "example" covers api.example,
// "pi.example" does not, and ".example" covers names below example but not example itself. An
// entry with a port needs that port, and a missing one counts as the scheme's default, so
// "api.example:443" matches https without a port while "api.example:8443" does not.
INSTANTIATE_TEST_SUITE_P(
    Environments, ProxyTable,
    ::testing::Values(
        ProxyCase{kBoth, "https", "api.example", "", "http://tls-proxy:3128"},
        ProxyCase{kBoth, "http", "api.example", "", "http://plain-proxy:3128"},
        ProxyCase{kBoth, "HTTP", "api.example", "", "http://plain-proxy:3128"},
        ProxyCase{remote::ProxyEnv{"", "http://p:1", ""}, "https", "api.example", "", ""},
        ProxyCase{kBoth, "http", "localhost", "8080", ""},
        ProxyCase{kBoth, "http", "LOCALHOST", "8080", ""},
        ProxyCase{kBoth, "http", "127.0.0.1", "8080", ""},
        ProxyCase{kBoth, "https", "127.9.9.9", "", ""}, ProxyCase{kBoth, "http", "::1", "8080", ""},
        ProxyCase{kBoth, "http", "10.1.2.3", "", "http://plain-proxy:3128"},
        ProxyCase{withNoProxy("*"), "http", "api.example", "", ""},
        ProxyCase{withNoProxy("api.example"), "http", "api.example", "", ""},
        ProxyCase{withNoProxy("example"), "http", "api.example", "", ""},
        ProxyCase{withNoProxy(" other.test , API.example "), "http", "api.example", "", ""},
        ProxyCase{withNoProxy(".example"), "http", "example", "", "http://plain-proxy:3128"},
        ProxyCase{withNoProxy(".example"), "http", "api.example", "", ""},
        ProxyCase{withNoProxy("*.example"), "http", "api.example", "", ""},
        ProxyCase{withNoProxy("pi.example"), "http", "api.example", "", "http://plain-proxy:3128"},
        ProxyCase{withNoProxy("api.example:8443"), "https", "api.example", "8443", ""},
        ProxyCase{withNoProxy("api.example:8443"), "https", "api.example", "",
                  "http://tls-proxy:3128"},
        ProxyCase{withNoProxy("api.example:443"), "https", "api.example", "", ""},
        ProxyCase{withNoProxy("10.0.0.0/8"), "http", "10.1.2.3", "", ""},
        ProxyCase{withNoProxy("10.0.0.0/8"), "http", "11.1.2.3", "", "http://plain-proxy:3128"},
        ProxyCase{withNoProxy("10.1.2.3"), "http", "10.1.2.3", "", ""},
        ProxyCase{withNoProxy("fd00::/8"), "http", "fd00::5", "", ""}));

}  // namespace
