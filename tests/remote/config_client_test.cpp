// End-to-end tests of the configuration purchase client against a scripted HTTP/1.1 service
// on loopback: the exact request, reply reading, redirects, time limit and connection reuse.
#include "remote/config_client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <chrono>
#include <ostream>
#include <thread>

#include "local_servers.h"

namespace {

using remote_test::Action;
using remote_test::httpReply;
using remote_test::Recorded;
using remote_test::ScriptedServer;
using namespace std::chrono_literals;

constexpr std::string_view kKey = "k-3xAmple-Key";
constexpr std::string_view kPath = "/v1/configs/buy";

Action json(std::string_view body, std::string_view status = "200 OK",
            std::string_view extra = {}) {
  return remote_test::send(httpReply(status, body, extra));
}

class ConfigClientTest : public ::testing::Test {
 protected:
  void SetUp() override { remote_test::clearProxyVariables(env_); }

  static remote::APIClient client(const std::string& base, std::string_view key = kKey,
                                  std::chrono::milliseconds timeout = 5s) {
    return remote::APIClient(base, std::string(kPath), std::string(key), timeout);
  }

  remote_test::ScopedEnv env_;
};

TEST_F(ConfigClientTest, SendsExactlyTheRequestTheServiceExpects) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"abc"})"); });
  const auto api = client(service.url());
  ASSERT_EQ(api.BuyConfig("u1", "gold"), "abc");

  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  const std::string host = "127.0.0.1:" + std::to_string(service.port());
  EXPECT_EQ(requests[0].raw,
            "POST /v1/configs/buy HTTP/1.1\r\n"
            "Host: " +
                host +
                "\r\n"
                "Accept-Encoding: gzip\r\n"
                "Content-Type: application/json\r\n"
                "Authorization: Bearer k-3xAmple-Key\r\n"
                "User-Agent: storefront-config-client/1.1\r\n"
                "Content-Length: 28\r\n"
                "\r\n"
                R"({"email":"u1","plan":"gold"})");
  for (const char* absent : {"Accept", "Expect", "Cookie", "Referer", "Connection",
                             "Transfer-Encoding", "Proxy-Connection"}) {
    EXPECT_FALSE(requests[0].has(absent)) << absent;
  }
}

TEST_F(ConfigClientTest, EscapesTheBodyAndKeepsEmptyMembers) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"abc"})"); });
  const auto api = client(service.url());
  ASSERT_TRUE(api.BuyConfig("a<b>@c", "1 month & more\nplus").has_value());
  ASSERT_TRUE(api.BuyConfig("", "").has_value());
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].body, R"({"email":"a\u003cb\u003e@c","plan":"1 month \u0026 more\nplus"})");
  EXPECT_EQ(requests[1].body, R"({"email":"","plan":""})");
  EXPECT_EQ(requests[1].header("Content-Length"), "22");
}

TEST_F(ConfigClientTest, LargeBodiesGoWithoutExpectContinue) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"abc"})"); });
  const auto api = client(service.url());
  const std::string plan(2 << 20, 'p');
  ASSERT_EQ(api.BuyConfig("u1", plan), "abc");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_FALSE(requests[0].has("Expect"));
  EXPECT_EQ(requests[0].body.size(), plan.size() + 24);
}

using Kind = remote::FailureKind;

struct ReplyCase {
  std::string name;
  std::string raw;  // the whole reply as the service writes it
  bool ok;
  std::string expected;         // the config, or the whole failure text
  Kind kind = Kind::kBadReply;  // the failure's kind
};

class ServiceReplyTable : public ConfigClientTest,
                          public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(ServiceReplyTable, GivesTheConfigOrTheFailure) {
  const std::string raw = GetParam().raw;
  ScriptedServer service([&](const Recorded&) { return remote_test::sendThenClose(raw); });
  const auto got = client(service.url()).BuyConfig("u1", "gold");
  if (GetParam().ok) {
    ASSERT_TRUE(got.has_value()) << got.error().text;
    EXPECT_EQ(*got, GetParam().expected);
  } else {
    ASSERT_FALSE(got.has_value()) << *got;
    EXPECT_EQ(got.error().text, GetParam().expected);
    EXPECT_EQ(got.error().kind, GetParam().kind);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ServiceReplyTable,
    ::testing::Values(
        ReplyCase{"Ok200", httpReply("200 OK", R"({"config":"abc"})"), true, "abc"},
        ReplyCase{"Created201", httpReply("201 Created", R"({"config":"abc"})"), true, "abc"},
        ReplyCase{"Status399", httpReply("399 Whatever", R"({"config":"abc"})"), true, "abc"},
        ReplyCase{"Status400", httpReply("400 Bad Request", R"({"config":"abc"})"), false,
                  "remote status: 400 Bad Request", Kind::kRemoteStatus},
        ReplyCase{"Status500", httpReply("500 Internal Server Error", R"({"config":"abc"})"), false,
                  "remote status: 500 Internal Server Error", Kind::kRemoteStatus},
        ReplyCase{"OwnReason", httpReply("503   Back  soon", "nope"), false,
                  "remote status: 503   Back  soon", Kind::kRemoteStatus},
        ReplyCase{"NoReason", "HTTP/1.1 502\r\nContent-Length: 0\r\n\r\n", false,
                  "remote status: 502", Kind::kRemoteStatus},
        ReplyCase{"AnyContentType",
                  httpReply("200 OK", R"({"config":"abc"})", "Content-Type: text/plain\r\n"), true,
                  "abc"},
        ReplyCase{"MixedCaseMember", httpReply("200 OK", R"({"CONFIG":"up","expires":1})"), true,
                  "up"},
        ReplyCase{"TrailingJunk", httpReply("200 OK", R"({"config":"abc"} {"config":"x"} !!)"),
                  true, "abc"},
        ReplyCase{"Chunked",
                  "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n"
                  "5\r\n{\"con\r\nb\r\nfig\":\"abc\"}\r\n0\r\n\r\n",
                  true, "abc"},
        ReplyCase{"UntilClose", "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"config\":\"abc\"}",
                  true, "abc"},
        ReplyCase{"EmptyObject", httpReply("200 OK", "{}"), false, "empty config in response",
                  Kind::kEmptyConfig},
        ReplyCase{"Null", httpReply("200 OK", "null"), false, "empty config in response",
                  Kind::kEmptyConfig},
        ReplyCase{"EmptyString", httpReply("200 OK", R"({"config":""})"), false,
                  "empty config in response", Kind::kEmptyConfig},
        ReplyCase{"NullMember", httpReply("200 OK", R"({"config":null})"), false,
                  "empty config in response", Kind::kEmptyConfig},
        ReplyCase{"EmptyBody", httpReply("200 OK", ""), false, "EOF", Kind::kBadReply},
        ReplyCase{"NoContent", "HTTP/1.1 204 No Content\r\n\r\n", false, "EOF", Kind::kBadReply},
        ReplyCase{"CutInsideObject", httpReply("200 OK", R"({"config":"ab)"), false,
                  "unexpected EOF", Kind::kBadReply},
        ReplyCase{"ClosedBeforeLength",
                  "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"config\":\"ab", false,
                  "unexpected EOF", Kind::kBadReply},
        ReplyCase{"NumberMember", httpReply("200 OK", R"({"config":5})"), false,
                  "cannot decode a JSON number into BuyConfigResponse.config: a string is needed",
                  Kind::kBadReply},
        ReplyCase{"Array", httpReply("200 OK", R"(["abc"])"), false,
                  "cannot decode a JSON array into BuyConfigResponse: an object is needed",
                  Kind::kBadReply},
        ReplyCase{"BareString", httpReply("200 OK", R"("abc")"), false,
                  "cannot decode a JSON string into BuyConfigResponse: an object is needed",
                  Kind::kBadReply},
        ReplyCase{"Html", httpReply("200 OK", "<html>"), false,
                  "invalid character '<' at offset 0 of the reply: syntax error", Kind::kBadReply}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigClientTest, ReadsAGzipReplyLikeAPlainOne) {
  const std::string gz = remote_test::gzipStored(R"({"config":"zipped config"})");
  ScriptedServer service(
      [&](const Recorded&) { return json(gz, "200 OK", "Content-Encoding: GZip\r\n"); });
  EXPECT_EQ(client(service.url()).BuyConfig("u1", "gold"), "zipped config");
  EXPECT_EQ(service.requests().at(0).header("Accept-Encoding"), "gzip");
}

// Compressed for real (the stored-block helper copies bytes as they are).
std::string gzipDeflated(std::string_view data) {
  z_stream z{};
  EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
  std::string out(deflateBound(&z, data.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Only a body coded exactly as gzip (in any letter case) is inflated; another coding, or
// gzip twice, is read as the bytes that came.
TEST_F(ConfigClientTest, OnlyGzipIsInflated) {
  const std::string plain = R"({"config":"as sent"})";
  const std::string big = std::string(200000, 'c');
  const std::string gz = gzipDeflated(plain);
  struct Case {
    std::string name, coding, body;
    bool ok;
    std::string expected;
  } cases[] = {
      {"deflated", "gzip", gzipDeflated(R"({"config":")" + big + R"("})"), true, big},
      {"letter case", "GZIP", gz, true, "as sent"},
      {"two members", "gzip", gzipDeflated(R"({"config":)") + remote_test::gzipStored(R"("two"})"),
       true, "two"},
      {"deflate", "deflate", plain, true, "as sent"},
      {"br", "br", plain, true, "as sent"},
      {"unknown", "x-foo", plain, true, "as sent"},
      {"gzip twice", "gzip, gzip", gz, false,
       "invalid character '\\x1f' at offset 0 of the reply: syntax error"},
      {"damaged", "gzip", gz.substr(0, 10) + "not deflate at all", false,
       "reading the reply body: gzip: invalid block type"},
  };
  for (const auto& c : cases) {
    ScriptedServer service([&](const Recorded&) {
      return json(c.body, "200 OK", "Content-Encoding: " + c.coding + "\r\n");
    });
    const auto got = client(service.url()).BuyConfig("u1", "gold");
    if (c.ok) {
      ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().text;
      EXPECT_EQ(*got, c.expected) << c.name;
    } else {
      ASSERT_FALSE(got.has_value()) << c.name;
      EXPECT_EQ(got.error().text, c.expected) << c.name;
    }
  }
}

TEST_F(ConfigClientTest, AnEmptyKeySendsNothing) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"abc"})"); });
  EXPECT_EQ(client(service.url(), "").BuyConfig("u1", "gold").error().text, "API_KEY is empty");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(service.acceptedConnections(), 0);
}

TEST_F(ConfigClientTest, ABaseURLWithoutSchemeFailsWithoutSending) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"abc"})"); });
  const auto got = client("127.0.0.1").BuyConfig("u1", "gold");
  EXPECT_EQ(got.error().text, R"(Post "127.0.0.1/v1/configs/buy": unsupported protocol scheme "")");
  const auto ftp = client("ftp://127.0.0.1:" + std::to_string(service.port())).BuyConfig("u", "p");
  EXPECT_EQ(ftp.error().text, "Post \"ftp://127.0.0.1:" + std::to_string(service.port()) +
                                  "/v1/configs/buy\": unsupported protocol scheme \"ftp\"");
  EXPECT_EQ(client("http:").BuyConfig("u", "p").error().text,
            R"(Post "http:/v1/configs/buy": no host in request URL)");
  EXPECT_EQ(service.acceptedConnections(), 0);
}

TEST_F(ConfigClientTest, AnUnparsableURLFailsWithTheParseCause) {
  const auto got = client("http://exa mple.com").BuyConfig("u1", "gold");
  EXPECT_EQ(got.error().text,
            R"(parse "http://exa mple.com/v1/configs/buy": invalid character " " in host name)");
  const auto escape = remote::APIClient("http://h", "/a%zz#frag", "key").BuyConfig("u", "p");
  ASSERT_FALSE(escape.has_value());
  EXPECT_TRUE(escape.error().text.starts_with(R"(parse "http://h/a%zz": )")) << escape.error().text;
}

TEST_F(ConfigClientTest, AKeyWithAControlCharacterIsRefusedBeforeSending) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"abc"})"); });
  const auto got = client(service.url(), "sec\nret").BuyConfig("u1", "gold");
  EXPECT_EQ(got.error().text, "Post \"" + service.url(std::string(kPath)) +
                                  "\": invalid header value for \"Authorization\"");
  EXPECT_EQ(service.acceptedConnections(), 0);
  // A tab is allowed.
  EXPECT_EQ(client(service.url(), "a\tb").BuyConfig("u1", "gold"), "abc");
}

TEST_F(ConfigClientTest, FailuresShowNoPasswordAndNeverTheKey) {
  int closedPort = 0;
  {
    ScriptedServer gone([](const Recorded&) { return Action(); });
    closedPort = gone.port();
  }
  const auto refused = client("http://buyer:pa55word@127.0.0.1:" + std::to_string(closedPort))
                           .BuyConfig("u1", "gold");
  ASSERT_FALSE(refused.has_value());
  const std::string prefix =
      "Post \"http://buyer:***@127.0.0.1:" + std::to_string(closedPort) + "/v1/configs/buy\": ";
  EXPECT_TRUE(refused.error().text.starts_with(prefix)) << refused.error().text;
  EXPECT_EQ(refused.error().text.find("pa55word"), std::string::npos);

  // A service that echoes the key in its status line does not get it onto a page.
  ScriptedServer echo([](const Recorded& r) {
    const std::string key = r.header("Authorization").substr(7);
    return json("{}", "401 bad key " + key);
  });
  const auto echoed = client(echo.url()).BuyConfig("u1", "gold");
  EXPECT_EQ(echoed.error().text, "remote status: 401 bad key ***");
}

struct FollowCase {
  std::string name;
  std::string status;       // of the redirect reply
  std::string location;     // as the service sends it
  std::string requestLine;  // of the request that follows
  bool resent;              // the POST goes again with its body; else a GET without one
};

void PrintTo(const FollowCase& c, std::ostream* os) { *os << c.status << " to " << c.location; }

class FollowTable : public ConfigClientTest, public ::testing::WithParamInterface<FollowCase> {};

// 303 turns the POST into a GET without body or content headers; 307 repeats it as it was.
// Either way the key, the referring URL and the accepted encodings go along.
TEST_P(FollowTable, SendsTheFollowingRequestWithTheRightMethodAndHeaders) {
  const FollowCase& c = GetParam();
  ScriptedServer service([&](const Recorded& r) {
    if (r.target == "/v1/configs/buy") {
      return json("", c.status, "Location: " + c.location + "\r\n");
    }
    return json(R"({"config":"followed"})");
  });
  EXPECT_EQ(client(service.url()).BuyConfig("u1", "gold"), "followed");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].requestLine, c.requestLine);
  if (c.resent) {
    EXPECT_EQ(requests[1].body, requests[0].body);
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    EXPECT_EQ(requests[1].header("Content-Length"), "28");
  } else {
    EXPECT_EQ(requests[1].body, "");
    EXPECT_FALSE(requests[1].has("Content-Type"));
    EXPECT_FALSE(requests[1].has("Content-Length"));
  }
  EXPECT_EQ(requests[1].header("Authorization"), "Bearer k-3xAmple-Key");
  EXPECT_EQ(requests[1].header("Referer"), service.url(std::string(kPath)));
  EXPECT_EQ(requests[1].header("Accept-Encoding"), "gzip");
}

INSTANTIATE_TEST_SUITE_P(
    Redirects, FollowTable,
    ::testing::Values(FollowCase{"SeeOtherAsGet", "303 See Other", "/orders/7?x=1",
                                 "GET /orders/7?x=1 HTTP/1.1", false},
                      FollowCase{"TemporaryAsTheSamePost", "307 Temporary Redirect", "/v2/buy",
                                 "POST /v2/buy HTTP/1.1", true}),
    [](const auto& info) { return info.param.name; });

struct LocationCase {
  std::string name;
  std::string status;       // of the redirect reply
  std::string location;     // as the service sends it
  std::string requestLine;  // of the request that follows
};

void PrintTo(const LocationCase& c, std::ostream* os) { *os << c.status << " to " << c.location; }

class RedirectTargetTable : public ConfigClientTest,
                            public ::testing::WithParamInterface<LocationCase> {};

// "Location" is resolved against the request's URL; dot-segments never climb above the root.
TEST_P(RedirectTargetTable, RequestsTheResolvedTarget) {
  const LocationCase& c = GetParam();
  ScriptedServer service([&](const Recorded& r) {
    if (r.target == kPath) {
      return json("", c.status, "Location: " + c.location + "\r\n");
    }
    return json(R"({"config":"moved"})");
  });
  EXPECT_EQ(client(service.url()).BuyConfig("u1", "gold"), "moved");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1].requestLine, c.requestLine);
}

INSTANTIATE_TEST_SUITE_P(
    Locations, RedirectTargetTable,
    ::testing::Values(
        LocationCase{"Absolute", "307 Temporary Redirect", "/v2/buy", "POST /v2/buy HTTP/1.1"},
        LocationCase{"Relative", "303 See Other", "next?x=1", "GET /v1/configs/next?x=1 HTTP/1.1"},
        LocationCase{"Parent", "303 See Other", "../orders/7", "GET /v1/orders/7 HTTP/1.1"},
        LocationCase{"AboveTheRootInAPath", "307 Temporary Redirect", "/a/../../up",
                     "POST /up HTTP/1.1"},
        LocationCase{"AboveTheRootRelative", "303 See Other", "../../../up", "GET /up HTTP/1.1"},
        LocationCase{"AboveTheRootEscaped", "308 Permanent Redirect", "/%2e%2e/up?q",
                     "POST /up?q HTTP/1.1"},
        LocationCase{"OnlyDots", "302 Found", "/..", "GET / HTTP/1.1"}),
    [](const auto& info) { return info.param.name; });

TEST_F(ConfigClientTest, A307AfterA301StaysAGetWithoutBody) {
  ScriptedServer service([](const Recorded& r) {
    if (r.target == "/v1/configs/buy") {
      return json("", "301 Moved Permanently", "Location: /moved\r\n");
    }
    if (r.target == "/moved") {
      return json("", "308 Permanent Redirect", "Location: /final\r\n");
    }
    return json(R"({"config":"final"})");
  });
  EXPECT_EQ(client(service.url()).BuyConfig("u1", "gold"), "final");
  const auto requests = service.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[2].method, "GET");
  EXPECT_FALSE(requests[2].has("Content-Type"));
  EXPECT_EQ(requests[2].header("Referer"), service.url("/moved"));
}

TEST_F(ConfigClientTest, ARedirectWithoutLocationIsTheFinalReply) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"kept"})", "302 Found"); });
  EXPECT_EQ(client(service.url()).BuyConfig("u1", "gold"), "kept");
  EXPECT_EQ(service.requests().size(), 1u);
}

TEST_F(ConfigClientTest, AnotherHostGetsNoAuthorizationEvenWhenComingBack) {
  ScriptedServer first([](const Recorded& r) {
    if (r.target == "/back") {
      return json(R"({"config":"back home"})");
    }
    return json("", "404 Not Found");
  });
  ScriptedServer other([&first](const Recorded&) {
    return json("", "302 Found", "Location: " + first.url("/back") + "\r\n");
  });
  // The first host is 127.0.0.1; "localhost" is another host even on the same machine.
  ScriptedServer entry([&other](const Recorded&) {
    return json("", "307 Temporary Redirect",
                "Location: http://localhost:" + std::to_string(other.port()) + "/elsewhere\r\n");
  });
  EXPECT_EQ(client(entry.url()).BuyConfig("u1", "gold"), "back home");
  ASSERT_EQ(entry.requests().size(), 1u);
  EXPECT_TRUE(entry.requests()[0].has("Authorization"));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has("Authorization"));
  EXPECT_EQ(other.requests()[0].method, "POST");
  EXPECT_EQ(other.requests()[0].header("Referer"), entry.url(std::string(kPath)));
  ASSERT_EQ(first.requests().size(), 1u);
  EXPECT_FALSE(first.requests()[0].has("Authorization"));  // dropped for good
}

// User information in a URL sends no credentials of its own: the first host gets the
// bearer key alone, and another host gets no Authorization at all.
TEST_F(ConfigClientTest, UserInformationInAURLSendsNoCredentials) {
  ScriptedServer other([](const Recorded&) { return json(R"({"config":"elsewhere"})"); });
  ScriptedServer entry([&other](const Recorded&) {
    return json("", "307 Temporary Redirect",
                "Location: http://u:p@localhost:" + std::to_string(other.port()) + "/x\r\n");
  });
  const std::string base = "http://who:secret@127.0.0.1:" + std::to_string(entry.port());
  EXPECT_EQ(client(base).BuyConfig("u1", "gold"), "elsewhere");
  ASSERT_EQ(entry.requests().size(), 1u);
  EXPECT_EQ(entry.requests()[0].header("Authorization"), "Bearer " + std::string(kKey));
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_FALSE(other.requests()[0].has("Authorization"));
}

TEST_F(ConfigClientTest, ASubdomainKeepsAuthorization) {
  ScriptedServer target([](const Recorded&) { return json(R"({"config":"sub"})"); });
  ScriptedServer entry([&target](const Recorded&) {
    return json("", "303 See Other",
                "Location: http://api.localhost:" + std::to_string(target.port()) + "/x\r\n");
  });
  const auto got = client("http://localhost:" + std::to_string(entry.port())).BuyConfig("u", "p");
  ASSERT_EQ(got, "sub");
  ASSERT_EQ(target.requests().size(), 1u);
  EXPECT_EQ(target.requests()[0].header("Authorization"), "Bearer k-3xAmple-Key");
  EXPECT_EQ(target.requests()[0].header("Host"), "api.localhost:" + std::to_string(target.port()));
}

TEST_F(ConfigClientTest, StopsAfterTenRequests) {
  ScriptedServer service([](const Recorded& r) {
    const int n = r.target == "/v1/configs/buy" ? 1 : std::stoi(r.target.substr(6)) + 1;
    return json("", "302 Found", "Location: /loop/" + std::to_string(n) + "\r\n");
  });
  const auto got = client(service.url()).BuyConfig("u1", "gold");
  EXPECT_EQ(got.error().text, R"(Post "/loop/10": stopped after 10 redirects)");
  EXPECT_EQ(service.requests().size(), 10u);
}

TEST_F(ConfigClientTest, ABadLocationFailsTheCall) {
  ScriptedServer service(
      [](const Recorded&) { return json("", "302 Found", "Location: http://[bad\r\n"); });
  const auto got = client(service.url()).BuyConfig("u1", "gold");
  ASSERT_FALSE(got.has_value());
  const std::string prefix = "Post \"" + service.url(std::string(kPath)) +
                             "\": failed to parse Location header \"http://[bad\": ";
  EXPECT_TRUE(got.error().text.starts_with(prefix)) << got.error().text;
  EXPECT_GT(got.error().text.size(), prefix.size());
}

TEST_F(ConfigClientTest, ALocationWithAnotherSchemeFailsWithThatURL) {
  ScriptedServer service([](const Recorded&) {
    return json("", "307 Temporary Redirect", "Location: ftp://files.example/x\r\n");
  });
  EXPECT_EQ(client(service.url()).BuyConfig("u1", "gold").error().text,
            R"(Post "ftp://files.example/x": unsupported protocol scheme "ftp")");
}

// Callers tell failures apart by kind, never by text; the replies' kinds are in the table
// above, these are the failures before a final reply.
TEST_F(ConfigClientTest, FailuresBeforeAFinalReplyHaveTheirKind) {
  ScriptedServer endless(
      [](const Recorded&) { return json("", "302 Found", "Location: /again\r\n"); });
  ScriptedServer badLocation(
      [](const Recorded&) { return json("", "302 Found", "Location: http://[bad\r\n"); });
  int closedPort = 0;
  {
    ScriptedServer gone([](const Recorded&) { return Action(); });
    closedPort = gone.port();
  }
  struct Case {
    std::string name;
    std::string base;
    std::string key;
    Kind kind;
  };
  for (const Case& c : std::vector<Case>{
           {"no key", endless.url(), "", Kind::kNoApiKey},
           {"unparsable URL", "http://exa mple.com", std::string(kKey), Kind::kBadUrl},
           {"no scheme", "127.0.0.1", std::string(kKey), Kind::kExchange},
           {"another scheme", "ftp://127.0.0.1:1", std::string(kKey), Kind::kExchange},
           {"no host", "http:", std::string(kKey), Kind::kExchange},
           {"control character in the key", endless.url(), "sec\nret", Kind::kExchange},
           {"connection refused", "http://127.0.0.1:" + std::to_string(closedPort),
            std::string(kKey), Kind::kExchange},
           {"bad Location", badLocation.url(), std::string(kKey), Kind::kExchange},
           {"redirect limit", endless.url(), std::string(kKey), Kind::kExchange},
       }) {
    const auto got = client(c.base, c.key).BuyConfig("u1", "gold");
    ASSERT_FALSE(got.has_value()) << c.name;
    EXPECT_EQ(got.error().kind, c.kind) << c.name << ": " << got.error().text;
  }
}

TEST_F(ConfigClientTest, AServiceThatNeverAnswersHitsTheTimeLimit) {
  ScriptedServer service([](const Recorded&) { return remote_test::sendThenHang(""); });
  const auto start = remote_test::Clock::now();
  const auto got = client(service.url(), kKey, 1s).BuyConfig("u1", "gold");
  const auto took = remote_test::Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().text, "Post \"" + service.url(std::string(kPath)) +
                                  "\": time limit reached (the client's time limit ran out while "
                                  "awaiting headers)");
  EXPECT_EQ(got.error().kind, Kind::kExchange);
  EXPECT_GE(took, 950ms);
  EXPECT_LT(took, 3s);
}

// A limit for each hop would end the call only at 3 s + 4 s; the whole call's ends it at
// 4 s. The margin between the two holds on a slow machine.
TEST_F(ConfigClientTest, TheTimeLimitCoversEveryHop) {
  ScriptedServer service([](const Recorded& r) {
    std::this_thread::sleep_for(3s);
    if (r.target == "/v1/configs/buy") {
      return json("", "307 Temporary Redirect", "Location: /slow\r\n");
    }
    return remote_test::sendThenHang("");
  });
  const auto start = remote_test::Clock::now();
  const auto got = client(service.url(), kKey, 4s).BuyConfig("u1", "gold");
  const auto took = remote_test::Clock::now() - start;
  ASSERT_FALSE(got.has_value());
  EXPECT_TRUE(
      got.error().text.starts_with("Post \"" + service.url("/slow") + "\": time limit reached"))
      << got.error().text;
  EXPECT_LT(took, 5500ms);
}

TEST_F(ConfigClientTest, ABodyThatStallsHitsTheTimeLimitWhileReading) {
  ScriptedServer service([](const Recorded&) {
    return remote_test::sendThenHang(
        "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"config\":\"ab");
  });
  const auto got = client(service.url(), kKey, 1s).BuyConfig("u1", "gold");
  EXPECT_EQ(got.error().text,
            "time limit reached (the time limit or a cancellation ended the reading of the body)");
  EXPECT_EQ(got.error().kind, Kind::kBadReply);
}

TEST_F(ConfigClientTest, StopsReadingOnceTheValueIsComplete) {
  ScriptedServer service([](const Recorded&) {
    return remote_test::sendThenHang(
        "HTTP/1.1 200 OK\r\nContent-Length: 100000\r\n\r\n{\"config\":\"early\"}");
  });
  const auto start = remote_test::Clock::now();
  EXPECT_EQ(client(service.url(), kKey, 60s).BuyConfig("u1", "gold"), "early");
  // Long before the limit: the rest of the body was never waited for.
  EXPECT_LT(remote_test::Clock::now() - start, 30s);
}

// A reply that ends early, right behind what decides the call, is judged on what came:
// the end of stream may arrive in the same read as the value or the head.
TEST_F(ConfigClientTest, AnEarlyEndBehindTheDecidingPartDoesNotMatter) {
  struct Case {
    std::string raw;
    bool ok;
    std::string expected;
  } cases[] = {
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"config\":\"cl\"}", true, "cl"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n[1]", false,
       "cannot decode a JSON array into BuyConfigResponse: an object is needed"},
      {"HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100\r\n\r\n{", false,
       "remote status: 500 Internal Server Error"},
  };
  for (const auto& c : cases) {
    ScriptedServer service([&](const Recorded&) { return remote_test::sendThenClose(c.raw); });
    for (int round = 0; round < 20; ++round) {
      const auto got = client(service.url()).BuyConfig("u1", "gold");
      if (c.ok) {
        ASSERT_TRUE(got.has_value()) << got.error().text << " (round " << round << ")";
        EXPECT_EQ(*got, c.expected);
      } else {
        ASSERT_FALSE(got.has_value()) << *got;
        EXPECT_EQ(got.error().text, c.expected) << "round " << round;
      }
    }
  }
}

TEST_F(ConfigClientTest, AnErrorStatusIsReportedWithoutReadingTheBody) {
  ScriptedServer service([](const Recorded&) {
    return remote_test::sendThenHang(
        "HTTP/1.1 500 Internal Server Error\r\nContent-Length: 100000\r\n\r\n{");
  });
  const auto start = remote_test::Clock::now();
  EXPECT_EQ(client(service.url(), kKey, 60s).BuyConfig("u1", "gold").error().text,
            "remote status: 500 Internal Server Error");
  // Long before the limit: the rest of the body was never waited for.
  EXPECT_LT(remote_test::Clock::now() - start, 30s);
}

TEST_F(ConfigClientTest, AnEndlessReplyStopsAtTheCap) {
  ScriptedServer service([](const Recorded&) {
    return remote_test::stream("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"config\":\"",
                               std::string(64 * 1024, 'a'), 400);
  });
  // The failure text tells the cap from the time limit; the limit is generous so that a
  // slow sanitizer build never reaches it first.
  EXPECT_EQ(client(service.url(), kKey, 60s).BuyConfig("u1", "gold").error().text,
            "reply too large");
}

TEST_F(ConfigClientTest, AGzipBombStopsAtTheCap) {
  // A generous limit: inflating 16 MiB under ThreadSanitizer on a busy machine is slow,
  // and the cap, not the clock, must end this call.
  const std::string gz =
      remote_test::gzipStored("{\"config\":\"" + std::string(17 << 20, 'z') + "\"}");
  ScriptedServer service(
      [&](const Recorded&) { return json(gz, "200 OK", "Content-Encoding: gzip\r\n"); });
  EXPECT_EQ(client(service.url(), kKey, 60s).BuyConfig("u1", "gold").error().text,
            "reply too large");
}

TEST_F(ConfigClientTest, ReusesTheConnectionForTheNextCall) {
  ScriptedServer service([](const Recorded&) { return json(R"({"config":"abc"})"); });
  const auto api = client(service.url());
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(api.BuyConfig("u1", "gold"), "abc");
  }
  EXPECT_EQ(service.acceptedConnections(), 1);
  for (const auto& r : service.requests()) {
    EXPECT_EQ(r.connection, 1);
  }
}

TEST_F(ConfigClientTest, ServesManyThreadsAtOnce) {
  ScriptedServer service([](const Recorded& r) {
    std::this_thread::sleep_for(5ms);
    return json(R"({"config":")" + r.body.substr(10, 4) + "\"}");
  });
  const auto api = client(service.url());
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const std::string email = "u" + std::to_string(100 + t) + "@x";
        if (api.BuyConfig(email, "gold") == email.substr(0, 4)) {
          ++good;
        }
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  EXPECT_EQ(good.load(), 60);
  EXPECT_EQ(service.requests().size(), 60u);
  EXPECT_LE(service.acceptedConnections(), 12);
}

}  // namespace
