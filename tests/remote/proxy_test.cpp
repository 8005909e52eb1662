// End-to-end tests of the purchase client's proxy use: a recording proxy on loopback, the
// HTTP_PROXY / HTTPS_PROXY / NO_PROXY variables, and loopback always reached directly.
#include <gtest/gtest.h>

#include <algorithm>
#include <boost/json.hpp>
#include <memory>
#include <ostream>

#include "common/ascii.h"
#include "local_servers.h"
#include "remote/config_client.h"

namespace {

using namespace std::chrono_literals;
using remote_test::Recorded;
using remote_test::RecordingProxy;
using remote_test::ScriptedServer;

// Makes real purchase calls with the proxy variables set and judges the route by who answered and
// what the proxy recorded. Plain HTTP calls get the fixed "via-proxy" configuration from the proxy
// itself, while HTTPS calls are tunnelled to a node service whose reply describes the request it
// received. Servers start first because their ports go into the variables and URLs, and the
// variables must be set before the client's first call.
const std::string kScript = std::string(SOURCE_DIR) + "/tests/remote/tls_service.js";

class ProxyTest : public ::testing::Test {
 protected:
  // Without this, proxy settings of the machine running the tests could change the route.
  void SetUp() override { remote_test::clearProxyVariables(env_); }

  // The path and key are fixed because the tests look for both in what the servers record.
  static remote::APIClient client(const std::string& base) {
    return remote::APIClient(base, "/v1/configs/buy", "proxy-test-key", 5s);
  }

  remote_test::ScopedEnv env_;
};

TEST_F(ProxyTest, PlainHttpGoesThroughHttpProxy) {
  RecordingProxy proxy;
  env_.set("HTTP_PROXY", proxy.url());
  // Nothing is expected to listen on port 1, so choosing the lower-case variable would make the
  // call fail instead of returning "via-proxy".
  env_.set("http_proxy", "http://127.0.0.1:1");  // upper case wins
  EXPECT_EQ(client("http://shop-api.test:8080").BuyConfig("u1", "gold"), "via-proxy");
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  // A proxy is sent the full URL as the request target, not just the path, since it has to learn
  // the destination from it.
  EXPECT_EQ(seen[0].requestLine, "POST http://shop-api.test:8080/v1/configs/buy HTTP/1.1");
  EXPECT_EQ(seen[0].header("Host"), "shop-api.test:8080");
  EXPECT_EQ(seen[0].header("Authorization"), "Bearer proxy-test-key");
  EXPECT_EQ(seen[0].body, R"({"email":"u1","plan":"gold"})");
  EXPECT_FALSE(seen[0].has("Proxy-Connection"));
  EXPECT_FALSE(seen[0].has("Accept"));
}

TEST_F(ProxyTest, LowerCaseVariableWhenUpperIsUnset) {
  RecordingProxy proxy;
  env_.set("http_proxy", proxy.url());
  EXPECT_EQ(client("http://shop-api.test").BuyConfig("u1", "gold"), "via-proxy");
  EXPECT_EQ(proxy.requests().size(), 1u);
}

TEST_F(ProxyTest, NoProxyHostsAreReachedDirectly) {
  RecordingProxy proxy;
  env_.set("HTTP_PROXY", proxy.url());
  // The second entry matches shop-api.test through its leading dot, and the space after the comma
  // must not get in the way.
  env_.set("NO_PROXY", "other.example, .test");
  const auto got = client("http://shop-api.test:8080").BuyConfig("u1", "gold");
  ASSERT_FALSE(got.has_value());  // no such host without the proxy
  EXPECT_TRUE(got.error().text.starts_with(R"(Post "http://shop-api.test:8080/v1/configs/buy": )"))
      << got.error().text;
  // The failed lookup alone would not show the route; the empty log shows that the proxy was not
  // asked.
  EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST_F(ProxyTest, LoopbackIsAlwaysDirect) {
  RecordingProxy proxy;
  ScriptedServer service([](const Recorded&) {
    return remote_test::send(remote_test::httpReply("200 OK", R"({"config":"direct"})"));
  });
  // NO_PROXY stays unset, so the direct route comes from the loopback rule alone, for the numeric
  // address as well as for localhost.
  env_.set("HTTP_PROXY", proxy.url());
  EXPECT_EQ(client(service.url()).BuyConfig("u1", "gold"), "direct");
  EXPECT_EQ(client("http://localhost:" + std::to_string(service.port())).BuyConfig("u1", "gold"),
            "direct");
  EXPECT_EQ(service.requests().size(), 2u);
  EXPECT_EQ(proxy.requests().size(), 0u);
}

TEST_F(ProxyTest, VariablesAreReadAtTheFirstCallOnly) {
  RecordingProxy proxy;
  env_.set("HTTP_PROXY", proxy.url());
  // One client object makes both calls, so the second can show that the choice made by the first
  // is kept.
  const auto api = client("http://shop-api.test");
  EXPECT_EQ(api.BuyConfig("u1", "gold"), "via-proxy");
  ::unsetenv("HTTP_PROXY");
  // A fresh look at the environment would find no proxy here, and the call would fail because the
  // host has no address.
  EXPECT_EQ(api.BuyConfig("u1", "gold"), "via-proxy");
  EXPECT_EQ(proxy.requests().size(), 2u);
}

TEST_F(ProxyTest, HttpsIsTunnelledWithoutShowingTheKeyToTheProxy) {
  remote_test::TestCa ca;
  remote_test::NodeTlsService service(kScript, "h2", ca);
  // Without a port argument the proxy connects to the loopback port named in CONNECT, so
  // service.test needs no name lookup.
  RecordingProxy proxy;
  env_.set("HTTPS_PROXY", proxy.url());
  env_.set("HTTP_PROXY", "http://127.0.0.1:1");  // only for plain HTTP
  // Makes the client accept the certificate signed by the test authority, which covers the name
  // service.test.
  env_.set("SSL_CERT_FILE", ca.caFile());
  const std::string authority = "service.test:" + std::to_string(service.port());
  const auto got = client("https://" + authority).BuyConfig("u1", "gold");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  // The version comes from the service's own report, which shows that HTTP/2 was spoken through
  // the tunnel.
  EXPECT_NE(got->find(R"("httpVersion":"2.0")"), std::string::npos) << *got;
  const auto seen = proxy.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].requestLine, "CONNECT " + authority + " HTTP/1.1");
  // The log holds the CONNECT request only; the bytes pumped after it are TLS and are not
  // recorded.
  EXPECT_EQ(seen[0].raw.find("proxy-test-key"), std::string::npos);
  EXPECT_FALSE(seen[0].has("Proxy-Connection"));
}

// "Host" (the authority on HTTP/2) is the URL's host with the port it names, the scheme's
// default port included; without a port, the bare host. The proxy lets the URL name ports
// that no test can listen on: plain HTTP is answered by the proxy, HTTPS is tunnelled to a
// node service, which reports the header it received.
struct HostCase {
  // Becomes the test's name suffix, so it must be unique and made of letters, digits or
  // underscores.
  std::string name;
  std::string base;
  std::string mode;    // "plain", or the node service's "h1" or "h2"
  // Written in lower case, because the node branch compares it with lower-cased names.
  std::string header;  // the header that carries the host
  std::string expected;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.base << " (" << c.mode << ")"; }

// Takes the parameter through WithParamInterface because ProxyTest already derives from Test;
// TestWithParam would bring in that base a second time.
class ProxiedHostTable : public ProxyTest, public ::testing::WithParamInterface<HostCase> {};

TEST_P(ProxiedHostTable, KeepsThePortTheURLNames) {
  const HostCase& c = GetParam();
  if (c.mode == "plain") {
    RecordingProxy proxy;
    env_.set("HTTP_PROXY", proxy.url());
    EXPECT_EQ(client(c.base).BuyConfig("u1", "gold"), "via-proxy");
    const auto seen = proxy.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].header(c.header), c.expected);
    return;
  }
  remote_test::TestCa ca;
  remote_test::NodeTlsService service(kScript, c.mode, ca);
  // Sends each tunnel to the node service whatever port CONNECT names, so a URL with :443 works
  // although the service listens elsewhere.
  RecordingProxy proxy(service.port());
  env_.set("HTTPS_PROXY", proxy.url());
  env_.set("SSL_CERT_FILE", ca.caFile());
  const auto got = client(c.base).BuyConfig("u1", "gold");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  std::vector<std::string> values;
  std::vector<std::string> names;
  const boost::json::value reported = boost::json::parse(*got);
  const auto& raw = reported.as_object().at("headers").as_array();
  // Names and values alternate in one flat array, so the loop steps by two, and the i + 1 bound
  // keeps the value's index inside it.
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    const std::string name = common::toLower(raw[i].as_string().c_str());
    names.push_back(name);
    if (name == c.header) {
      values.emplace_back(raw[i + 1].as_string().c_str());
    }
  }
  // Comparing the whole list also requires the header to appear exactly once.
  EXPECT_EQ(values, std::vector<std::string>{c.expected});
  if (c.mode == "h2") {
    // HTTP/2 carries the host in :authority, so a host header beside it would state it twice.
    EXPECT_EQ(std::count(names.begin(), names.end(), "host"), 0) << "only the authority";
  }
}

INSTANTIATE_TEST_SUITE_P(
    Ports, ProxiedHostTable,
    ::testing::Values(
        HostCase{"HttpDefaultPort", "http://vpn-api.test:80", "plain", "host", "vpn-api.test:80"},
        HostCase{"HttpNoPort", "http://vpn-api.test", "plain", "host", "vpn-api.test"},
        HostCase{"HttpOtherPort", "http://vpn-api.test:8080", "plain", "host", "vpn-api.test:8080"},
        HostCase{"HttpsDefaultPort", "https://service.test:443", "h1", "host", "service.test:443"},
        HostCase{"HttpsNoPort", "https://service.test", "h1", "host", "service.test"},
        HostCase{"Http2DefaultPort", "https://service.test:443", "h2", ":authority",
                 "service.test:443"},
        HostCase{"Http2NoPort", "https://service.test", "h2", ":authority", "service.test"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
