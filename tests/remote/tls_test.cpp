// End-to-end tests of the purchase client over TLS: HTTPS and HTTP/2 services run by node
// with a certificate authority made for the test and trusted through SSL_CERT_FILE.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <memory>

#include "common/ascii.h"
#include "local_servers.h"
#include "remote/config_client.h"

namespace {

using namespace std::chrono_literals;
using remote_test::NodeTlsService;
using remote_test::Recorded;
using remote_test::ScriptedServer;

constexpr std::string_view kKey = "tls-test-key";
const std::string kScript = std::string(SOURCE_DIR) + "/tests/remote/tls_service.js";

// What the node service saw, as it reports it in the config text.
struct Seen {
  std::string httpVersion;
  std::string method;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;  // lower-case names
  int connections = 0;

  std::vector<std::string> values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) {
        out.push_back(v);
      }
    }
    return out;
  }
};

Seen parseSeen(const std::string& config) {
  const auto v = boost::json::parse(config).as_object();
  Seen seen;
  seen.httpVersion = v.at("httpVersion").as_string().c_str();
  seen.method = v.at("method").as_string().c_str();
  seen.body = v.at("body").as_string().c_str();
  seen.connections = static_cast<int>(v.at("connections").as_int64());
  const auto& raw = v.at("headers").as_array();
  for (std::size_t i = 0; i + 1 < raw.size(); i += 2) {
    seen.headers.emplace_back(common::toLower(raw[i].as_string().c_str()),
                              raw[i + 1].as_string().c_str());
  }
  return seen;
}

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ca_ = std::make_unique<remote_test::TestCa>(); }
  static void TearDownTestSuite() { ca_.reset(); }

  void SetUp() override {
    remote_test::clearProxyVariables(env_);
    env_.set("SSL_CERT_FILE", ca_->caFile());
    env_.unset("SSL_CERT_DIR");
  }

  static remote::APIClient client(const std::string& base,
                                  std::string_view path = "/v1/configs/buy") {
    return remote::APIClient(base, std::string(path), std::string(kKey), 10s);
  }

  static std::unique_ptr<remote_test::TestCa> ca_;
  remote_test::ScopedEnv env_;
};

std::unique_ptr<remote_test::TestCa> TlsTest::ca_;

TEST_F(TlsTest, HttpsWithHttp11SendsTheSameRequest) {
  NodeTlsService service(kScript, "h1", *ca_);
  const auto got =
      client("https://localhost:" + std::to_string(service.port())).BuyConfig("u1", "gold");
  ASSERT_TRUE(got.has_value()) << got.error().text;
  const Seen seen = parseSeen(*got);
  EXPECT_EQ(seen.httpVersion, "1.1");
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, R"({"email":"u1","plan":"gold"})");
  std::vector<std::string> names;
  for (const auto& [k, v] : seen.headers) {
    names.push_back(k);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"accept-encoding", "authorization", "content-length",
                                             "content-type", "host", "user-agent"}));
  EXPECT_EQ(seen.values("host"),
            std::vector<std::string>{"localhost:" + std::to_string(service.port())});
  EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer tls-test-key"});
  EXPECT_EQ(seen.values("user-agent"), std::vector<std::string>{"storefront-config-client/1.1"});
  EXPECT_EQ(seen.values("accept-encoding"), std::vector<std::string>{"gzip"});
}

TEST_F(TlsTest, UsesHttp2WhenOfferedAndReusesTheConnection) {
  NodeTlsService service(kScript, "h2", *ca_);
  const auto api = client("https://127.0.0.1:" + std::to_string(service.port()));
  const auto first = api.BuyConfig("u1", "gold");
  ASSERT_TRUE(first.has_value()) << first.error().text;
  const Seen seen = parseSeen(*first);
  EXPECT_EQ(seen.httpVersion, "2.0");
  EXPECT_EQ(seen.values(":authority"),
            std::vector<std::string>{"127.0.0.1:" + std::to_string(service.port())});
  EXPECT_TRUE(seen.values("host").empty()) << "the host travels as the authority only";
  EXPECT_EQ(seen.values("user-agent"), std::vector<std::string>{"storefront-config-client/2.0"});
  EXPECT_EQ(seen.values("content-type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(seen.values("authorization"), std::vector<std::string>{"Bearer tls-test-key"});
  EXPECT_TRUE(seen.values("accept").empty());
  EXPECT_EQ(seen.body, R"({"email":"u1","plan":"gold"})");

  const auto second = api.BuyConfig("u1", "gold");
  ASSERT_TRUE(second.has_value()) << second.error().text;
  EXPECT_EQ(parseSeen(*second).connections, 1);
}

TEST_F(TlsTest, Http2StatusTextIsTheStandardPhrase) {
  NodeTlsService service(kScript, "h2", *ca_);
  const std::string base = "https://localhost:" + std::to_string(service.port());
  EXPECT_EQ(client(base, "/status/418").BuyConfig("u1", "gold").error().text,
            "remote status: 418 I'm a teapot");
  EXPECT_EQ(client(base, "/status/503").BuyConfig("u1", "gold").error().text,
            "remote status: 503 Service Unavailable");
  EXPECT_EQ(client(base, "/status/599").BuyConfig("u1", "gold").error().text,
            "remote status: 599 ");
}

TEST_F(TlsTest, AnUntrustedCertificateFails) {
  env_.unset("SSL_CERT_FILE");
  NodeTlsService service(kScript, "h1", *ca_);
  const std::string url = "https://localhost:" + std::to_string(service.port());
  const auto got = client(url).BuyConfig("u1", "gold");
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(got.error().text.starts_with("Post \"" + url + "/v1/configs/buy\": "))
      << got.error().text;
  EXPECT_NE(got.error().text.find("certificate"), std::string::npos) << got.error().text;
}

TEST_F(TlsTest, TheCertificateMustMatchTheHostName) {
  NodeTlsService service(kScript, "h1", *ca_);
  // 127.0.0.2 reaches the same listener on most systems but is not named in the certificate.
  const auto got =
      client("https://127.0.0.2:" + std::to_string(service.port())).BuyConfig("u1", "gold");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(got.error().text.find("127.0.0.2"), std::string::npos) << got.error().text;
}

TEST_F(TlsTest, TheKeyNeverTravelsInClearAfterAnHttpsStart) {
  ScriptedServer plain([](const Recorded&) {
    return remote_test::send(remote_test::httpReply("200 OK", R"({"config":"plain"})"));
  });
  NodeTlsService service(kScript, "h2", *ca_);
  const std::string base = "https://localhost:" + std::to_string(service.port()) +
                           "/redirect?to=http://localhost:" + std::to_string(plain.port());
  EXPECT_EQ(client(base).BuyConfig("u1", "gold"), "plain");
  const auto requests = plain.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].method, "POST");  // a 307 repeats the POST...
  EXPECT_EQ(requests[0].body, R"({"email":"u1","plan":"gold"})");
  EXPECT_FALSE(requests[0].has("Authorization"));  // ...but not the key over plain HTTP
  EXPECT_FALSE(requests[0].has("Referer"));        // and no Referer from HTTPS to HTTP
}

}  // namespace
