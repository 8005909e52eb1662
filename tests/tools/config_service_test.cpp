// End-to-end tests of the stand-in configuration service, run as its real binary on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sodium.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <chrono>
#include <cstdio>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace {

// Runs the service binary with a chosen environment on loopback, sends it HTTP requests, and
// checks the replies, the configuration text, the log and the exit status. A refused request is
// read through errorText; a sale goes through configText, then parseIni, usually inside
// checkedConfig. Tests on the ConfigServiceTest fixture share one process, so its address pool
// carries on from test to test and no test may count on a particular address. ConfigServiceStart
// tests start a process of their own, because they depend on its settings, its log or its exit.
constexpr char kKey[] = "test-key-3f9a1c07d2e84b65";
constexpr char kBuyPath[] = "/v1/configs/buy";

// A running service on a free loopback port.
struct RunningService {
  int port = 0;
  support::Process proc;
};

// Takes `env` by value and sets the listen address itself, replacing any the caller gave. Returns
// null when the port does not open within 20 seconds; the failure recorded here does not stop the
// calling test, so callers assert on the pointer before they use it.
std::unique_ptr<RunningService> startService(std::map<std::string, std::string> env) {
  auto s = std::make_unique<RunningService>();
  s->port = support::freePort();
  env["CONFIG_SERVICE_ADDR"] = "127.0.0.1:" + std::to_string(s->port);
  s->proc.start(CONFIG_SERVICE_BIN, support::sourceDir(), env);
  if (!s->proc.waitForPort(s->port, std::chrono::seconds(20))) {
    ADD_FAILURE() << "config service did not start: " << s->proc.stderrText();
    return nullptr;
  }
  return s;
}

// Serializing through the JSON library escapes quotes and control characters, so a line feed in
// `email` travels as \n inside the string and reaches the service as part of the value.
std::string jsonBody(std::string_view email, std::string_view plan) {
  return boost::json::serialize(boost::json::object{{"email", email}, {"plan", plan}});
}

// With nullopt no Authorization header is sent at all, which is a different case from sending an
// empty or partial value.
support::Reply buy(int port, std::optional<std::string> authorization, std::string_view body) {
  support::HeaderList headers = {{"Content-Type", "application/json"}};
  if (authorization) {
    headers.emplace_back("Authorization", *authorization);
  }
  return support::request(port, "POST", kBuyPath, headers, body);
}

std::string bearer() { return std::string("Bearer ") + kKey; }

// The "error" text of a JSON error reply, or a note saying what was wrong with it.
std::string errorText(const support::Reply& reply) {
  // rfind from position 0 is a prefix test, so a content type with parameters after it passes too.
  if (reply.header("Content-Type").rfind("application/json", 0) != 0) {
    // Both notes start with "<", which the tests use to tell them from a real error text.
    return "<not JSON: " + reply.header("Content-Type") + ">";
  }
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("error") ||
      !v.as_object().at("error").is_string()) {
    return "<no error member: " + reply.body + ">";
  }
  return std::string(v.as_object().at("error").as_string());
}

// The "config" text of a successful reply (empty, with a test failure, otherwise).
std::string configText(const support::Reply& reply) {
  // Expectations that carry on are used because the fatal ASSERT macros need a function returning
  // void; the parse below therefore still runs on a reply with another status.
  EXPECT_EQ(reply.status, 200) << reply.raw;
  EXPECT_EQ(reply.header("Content-Type"), "application/json");
  boost::system::error_code ec;
  auto v = boost::json::parse(reply.body, ec);
  if (ec || !v.is_object() || !v.as_object().contains("config") ||
      !v.as_object().at("config").is_string()) {
    ADD_FAILURE() << "no config string in " << reply.body;
    return {};
  }
  return std::string(v.as_object().at("config").as_string());
}

// A WireGuard configuration read as INI: comment lines, then sections of key = value.
struct Ini {
  std::vector<std::string> comments;
  // A vector keeps the order and any repeated section name, so a second [Peer] shows up as a third
  // entry instead of merging with the first.
  std::vector<std::pair<std::string, std::map<std::string, std::string>>> sections;
  // Counts each line, blank ones and comments included; CraftedEmailCannotAddLines compares it
  // between two configurations.
  std::size_t lines = 0;

  // Throws std::out_of_range when there is no such section, so callers check the number of
  // sections first.
  const std::map<std::string, std::string>& section(std::size_t i) const {
    return sections.at(i).second;
  }
};

// Strips spaces and tabs only. A carriage return is not trimmed away, and parseIni has rejected it
// before it calls this.
std::string trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) {
    s.pop_back();
  }
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
    s.erase(0, 1);
  }
  return s;
}

// Parses the text the way WireGuard's tools read it; a failure names the bad line.
std::expected<Ini, std::string> parseIni(const std::string& text) {
  Ini ini;
  // Requiring the final line feed also means the find below always succeeds, so `end` is never
  // npos.
  if (text.empty() || text.back() != '\n') {
    return std::unexpected("text does not end in a line feed");
  }
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    ++ini.lines;
    // Checked on the raw line, before trimming. Reading bytes as unsigned keeps those of
    // multi-byte UTF-8 characters (0x80 and up) from turning negative and looking like control
    // characters.
    for (unsigned char c : line) {
      if (c < 0x20 && c != '\t') {
        return std::unexpected("control character in line: " + line);
      }
    }
    line = trim(line);
    if (line.empty()) {
      continue;
    }
    if (line.front() == '#') {
      // Comments are accepted only ahead of the first section, where the service writes its single
      // one.
      if (!ini.sections.empty()) {
        return std::unexpected("comment inside a section: " + line);
      }
      ini.comments.push_back(line);
      continue;
    }
    if (line.front() == '[') {
      // A lone "[" ends in "[" and is refused here, so the size minus 2 below cannot wrap around.
      if (line.back() != ']') {
        return std::unexpected("bad section line: " + line);
      }
      ini.sections.emplace_back(line.substr(1, line.size() - 2),
                                std::map<std::string, std::string>{});
      continue;
    }
    // Splits at the first "=", so the "=" padding at the end of a base64 key stays in the value:
    // "PublicKey = abc=" gives "abc=".
    std::size_t eq = line.find('=');
    if (eq == std::string::npos || ini.sections.empty()) {
      return std::unexpected("line outside the INI form: " + line);
    }
    std::string key = trim(line.substr(0, eq));
    // emplace leaves an existing key alone and returns false, which is how a repeated setting
    // within one section is noticed.
    if (!ini.sections.back().second.emplace(key, trim(line.substr(eq + 1))).second) {
      return std::unexpected("key given twice: " + key);
    }
  }
  return ini;
}

// The 32 bytes of a base64 key (standard alphabet, padded), or nullopt.
std::optional<std::vector<unsigned char>> keyBytes(const std::string& b64) {
  // Twice the length of a key, so that a moderately overlong one still decodes and the caller sees
  // its wrong size; anything over 64 bytes fails to decode. The length of 32 is left to the caller
  // to check.
  std::vector<unsigned char> out(64);
  std::size_t len = 0;
  if (sodium_base642bin(out.data(), out.size(), b64.data(), b64.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

// Checks the whole shape of a client configuration; returns it parsed.
Ini checkedConfig(const std::string& text, const std::string& endpoint = "vpn.example.net:51820") {
  // A parse failure is recorded here and an empty Ini returned, so a test that goes on to index
  // the comments or sections has to assert their number first.
  auto parsed = parseIni(text);
  if (!parsed) {
    ADD_FAILURE() << parsed.error() << "\n" << text;
    return {};
  }
  const Ini& ini = *parsed;
  EXPECT_EQ(text.rfind("# ", 0), 0u) << "the first line is the comment:\n" << text;
  EXPECT_EQ(ini.comments.size(), 1u) << text;
  // Stops early because the lookups below need both sections. The counts of 3 and 4 settings
  // further down do not stop the check; a missing name then makes at() throw, which also fails the
  // test.
  if (ini.sections.size() != 2) {
    ADD_FAILURE() << "want [Interface] and [Peer]:\n" << text;
    return ini;
  }
  EXPECT_EQ(ini.sections[0].first, "Interface");
  EXPECT_EQ(ini.sections[1].first, "Peer");
  const auto& iface = ini.section(0);
  const auto& peer = ini.section(1);
  EXPECT_EQ(iface.size(), 3u) << text;
  EXPECT_EQ(peer.size(), 4u) << text;

  for (const auto* key : {&iface.at("PrivateKey"), &peer.at("PublicKey")}) {
    // 32 bytes in padded base64 take 44 characters: ten groups of three bytes give 40, and the
    // last two bytes give 4 with one "=".
    EXPECT_EQ(key->size(), 44u) << *key;
    auto bytes = keyBytes(*key);
    EXPECT_TRUE(bytes.has_value() && bytes->size() == 32u) << *key;
  }
  // Checks the clamped form newKeyPair produces: the low three bits of the first byte are clear,
  // and the top two bits of the last byte are 01. For example, 0x7F & 0xC0 is 0x40, while 0xFF &
  // 0xC0 is 0xC0 and fails.
  if (auto priv = keyBytes(iface.at("PrivateKey")); priv && priv->size() == 32) {
    EXPECT_EQ((*priv)[0] & 7, 0) << "private key not clamped";
    EXPECT_EQ((*priv)[31] & 0xC0, 0x40) << "private key not clamped";
  }
  const std::string& address = iface.at("Address");
  unsigned a = 0, b = 0, c = 0, d = 0, bits = 0;
  char tail = 0;
  EXPECT_EQ(std::sscanf(address.c_str(), "%u.%u.%u.%u/%u%c", &a, &b, &c, &d, &bits, &tail), 5)
      << address;
  EXPECT_TRUE(a == 10 && b == 66 && c < 256 && d < 256 && bits == 32) << address;
  EXPECT_FALSE(iface.at("DNS").empty());
  EXPECT_EQ(peer.at("AllowedIPs"), "0.0.0.0/0, ::/0");
  EXPECT_EQ(peer.at("Endpoint"), endpoint);
  const std::string& keepalive = peer.at("PersistentKeepalive");
  EXPECT_FALSE(keepalive.empty());
  EXPECT_EQ(keepalive.find_first_not_of("0123456789"), std::string::npos) << keepalive;
  return ini;
}

class ConfigServiceTest : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. sodium_init returns 1 when the library is
  // already initialised, so only a negative result is a failure.
  static void SetUpTestSuite() {
    ASSERT_GE(sodium_init(), 0);
    service_ = startService({{"CONFIG_SERVICE_KEY", kKey}});
  }
  // The pointer is static, so without this reset the process object would live on until static
  // destruction.
  static void TearDownTestSuite() { service_.reset(); }
  // A failed start leaves service_ null; the fatal failure here skips the test body, which would
  // otherwise dereference it through port().
  void SetUp() override { ASSERT_NE(service_, nullptr); }

  static int port() { return service_->port; }
  static std::unique_ptr<RunningService> service_;
};

std::unique_ptr<RunningService> ConfigServiceTest::service_;

TEST_F(ConfigServiceTest, KeyCheck) {
  const std::string key = kKey;
  struct Case {
    const char* name;
    std::optional<std::string> authorization;
    int status;
  };
  // The first nine cases each spoil one part of the header: presence, scheme, separating space or
  // key. Cutting or adding one character shows that the whole key is compared, not a prefix; the
  // last case shows that only the scheme ignores case.
  const Case cases[] = {
      {"no header", std::nullopt, 401},
      {"wrong key", "Bearer not-the-key", 401},
      {"empty key", "Bearer ", 401},
      {"scheme only", "Bearer", 401},
      {"key cut short", "Bearer " + key.substr(0, key.size() - 1), 401},
      {"key with more", "Bearer " + key + "0", 401},
      {"key without scheme", key, 401},
      {"other scheme", "Basic " + key, 401},
      {"scheme glued to key", "Bearer" + key, 401},
      {"right key", "Bearer " + key, 200},
      {"scheme in any case", "bEARER " + key, 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto reply = buy(port(), c.authorization, jsonBody("k@t.io", "month"));
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    if (c.status == 401) {
      EXPECT_EQ(errorText(reply), "missing or invalid API key");
      EXPECT_EQ(reply.header("WWW-Authenticate"), "Bearer");
      // The refusal must not echo the real key, even when the request came close to it or held it
      // in the wrong form.
      EXPECT_EQ(reply.body.find(key), std::string::npos);
    }
  }
}

TEST_F(ConfigServiceTest, KeyCheckedBeforeTheBody) {
  // With the right key these two bodies would earn 400 and 422, so a 401 for both shows that the
  // key is judged before the body.
  auto reply = buy(port(), "Bearer wrong", "not json");
  EXPECT_EQ(reply.status, 401) << reply.raw;
  reply = buy(port(), std::nullopt, jsonBody("k@t.io", "gold"));
  EXPECT_EQ(reply.status, 401) << reply.raw;
}

TEST_F(ConfigServiceTest, MethodAndPath) {
  struct Case {
    const char* method;
    const char* target;
    int status;
  };
  // Methods are compared with case, so "post" is refused. "GET /anything" gives 404 and not 405
  // because the path is checked before the method.
  const Case cases[] = {
      {"GET", kBuyPath, 405},    {"PUT", kBuyPath, 405},       {"post", kBuyPath, 405},
      {"POST", "/", 404},        {"POST", "/v1/configs", 404}, {"POST", "/v1/configs/buy/x", 404},
      {"GET", "/anything", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    // Sends the right key and a good body, so that the method or path is the only thing wrong with
    // the request.
    auto reply = support::request(port(), c.method, c.target, {{"Authorization", bearer()}},
                                  jsonBody("m@t.io", "month"));
    EXPECT_EQ(reply.status, c.status) << reply.raw;
    EXPECT_FALSE(errorText(reply).starts_with("<")) << errorText(reply);
    if (c.status == 405) {
      EXPECT_EQ(reply.header("Allow"), "POST");
    }
  }
}

TEST_F(ConfigServiceTest, MalformedBodies) {
  // Three groups that all earn 400: text that is not complete JSON (one lacks its closing brace),
  // JSON that is not an object, and objects where a member is missing or has the wrong type. An
  // empty e-mail belongs here too, while an empty plan is a 422 in UnknownPlans.
  const char* bodies[] = {
      "",
      "not json",
      "[]",
      "\"month\"",
      "null",
      "{}",
      R"({"email":"a@t.io","plan":"month")",
      R"({"plan":"month"})",
      R"({"email":"","plan":"month"})",
      R"({"email":5,"plan":"month"})",
      R"({"email":null,"plan":"month"})",
      R"({"email":"a@t.io"})",
      R"({"email":"a@t.io","plan":null})",
      R"({"email":"a@t.io","plan":["month"]})",
      R"({"email":"a@t.io","plan":1})",
  };
  for (const char* body : bodies) {
    SCOPED_TRACE(body);
    auto reply = buy(port(), bearer(), body);
    EXPECT_EQ(reply.status, 400) << reply.raw;
    EXPECT_FALSE(errorText(reply).starts_with("<")) << errorText(reply);
  }
}

TEST_F(ConfigServiceTest, UnknownPlans) {
  // Each value is a string, so it passes the type check and fails only on its content. The near
  // misses show that plans are matched exactly, with no trimming and no change of case.
  for (const char* plan : {"gold", "Month", "YEAR", " month", "month ", "", "month\n", "weekly"}) {
    SCOPED_TRACE(plan);
    auto reply = buy(port(), bearer(), jsonBody("p@t.io", plan));
    EXPECT_EQ(reply.status, 422) << reply.raw;
    EXPECT_EQ(errorText(reply), "unknown plan");
  }
}

TEST_F(ConfigServiceTest, EveryPlanGivesAWireGuardConfig) {
  for (const char* plan : {"month", "quarter", "year"}) {
    SCOPED_TRACE(plan);
    const std::string email = std::string("buyer.") + plan + "@t.io";
    Ini ini = checkedConfig(configText(buy(port(), bearer(), jsonBody(email, plan))));
    ASSERT_EQ(ini.comments.size(), 1u);
    EXPECT_NE(ini.comments[0].find(std::string("Plan: ") + plan), std::string::npos)
        << ini.comments[0];
    EXPECT_NE(ini.comments[0].find(email), std::string::npos) << ini.comments[0];
  }
}

TEST_F(ConfigServiceTest, ExtraMembersAreIgnored) {
  // The unknown member is a nested object, and plan comes before email, so neither extra structure
  // nor member order may matter.
  auto reply = buy(port(), bearer(), R"({"plan":"year","email":"x@t.io","coupon":{"a":[1,2]}})");
  checkedConfig(configText(reply));
}

TEST_F(ConfigServiceTest, EachPurchaseGetsItsOwnKeyAndAddress) {
  // Both purchases use the same e-mail and plan, so a difference between them can only come from
  // the purchase itself.
  Ini first = checkedConfig(configText(buy(port(), bearer(), jsonBody("same@t.io", "month"))));
  Ini second = checkedConfig(configText(buy(port(), bearer(), jsonBody("same@t.io", "month"))));
  // checkedConfig may return fewer sections after a failure, and section() would then throw.
  ASSERT_EQ(first.sections.size(), 2u);
  ASSERT_EQ(second.sections.size(), 2u);
  EXPECT_NE(first.section(0).at("Address"), second.section(0).at("Address"));
  EXPECT_NE(first.section(0).at("PrivateKey"), second.section(0).at("PrivateKey"));
  // The peer is the service itself: one key for its whole life.
  EXPECT_EQ(first.section(1).at("PublicKey"), second.section(1).at("PublicKey"));
  EXPECT_NE(first.section(0).at("PrivateKey"), first.section(1).at("PublicKey"));
}

TEST_F(ConfigServiceTest, ConcurrentPurchasesGetDistinctAddresses) {
  constexpr int kThreads = 4;
  constexpr int kEach = 8;
  // Sized before any thread starts, and thread t appends only to found[t], so the threads need no
  // lock; the lists are read only after every join.
  std::vector<std::vector<std::string>> found(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &found] {
      for (int i = 0; i < kEach; ++i) {
        auto parsed = parseIni(configText(buy(port(), bearer(), jsonBody("c@t.io", "quarter"))));
        if (parsed && parsed->sections.size() == 2) {
          found[t].push_back(parsed->section(0).at("Address"));
        }
      }
    });
  }
  for (auto& th : threads) {
    th.join();
  }
  std::set<std::string> distinct;
  std::size_t total = 0;
  for (const auto& list : found) {
    total += list.size();
    distinct.insert(list.begin(), list.end());
  }
  // Failed purchases add nothing to the lists, so the total of 32 (4 threads of 8) is checked as
  // well; 31 different addresses out of 31 would satisfy the next check alone.
  EXPECT_EQ(total, static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(distinct.size(), total);
}

TEST_F(ConfigServiceTest, CraftedEmailCannotAddLines) {
  // An ordinary purchase gives the line count to compare with: 11, including the blank line before
  // [Peer].
  const Ini clean = checkedConfig(configText(buy(port(), bearer(), jsonBody("ok@t.io", "month"))));
  struct Case {
    const char* name;
    std::string email;
  };
  // Each e-mail tries to end the comment line and have the rest read as a setting, or carries
  // terminal control bytes. The U+0085 literal is split in two because the "A" that follows is a
  // hexadecimal digit and would be taken into the \x85 escape.
  const Case cases[] = {
      {"line feed", "eve@t.io\n[Peer]\nEndpoint = evil.example:1"},
      {"carriage return", "eve@t.io\rEndpoint = evil.example:1"},
      {"CR LF", "eve@t.io\r\nDNS = 203.0.113.9"},
      {"tab and escape", "eve@t.io\t\x1b[2J\x7f"},
      {"next line U+0085",
       "eve@t.io\xC2\x85"
       "AllowedIPs = 1.2.3.4/32"},
      {"line separator U+2028", "eve@t.io\xE2\x80\xA8PublicKey = x"},
      {"paragraph separator U+2029", "eve@t.io\xE2\x80\xA9PublicKey = x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = configText(buy(port(), bearer(), jsonBody(c.email, "month")));
    Ini ini = checkedConfig(text);
    // An injected line would raise this count even where the section and setting checks still
    // passed.
    EXPECT_EQ(ini.lines, clean.lines) << text;
    ASSERT_EQ(ini.comments.size(), 1u);
    // The e-mail is not refused or dropped: its ordinary characters stay in the comment and only
    // the special ones are replaced.
    EXPECT_NE(ini.comments[0].find("eve@t.io"), std::string::npos) << ini.comments[0];
    const std::string firstLine = text.substr(0, text.find('\n'));
    // parseIni lets tabs, DEL and the multi-byte separators through, so these are looked for
    // directly in the raw first line.
    for (std::string_view bad :
         {"\r", "\t", "\x1b", "\x7f", "\xC2\x85", "\xE2\x80\xA8", "\xE2\x80\xA9"}) {
      EXPECT_EQ(firstLine.find(bad), std::string::npos) << firstLine;
    }
  }
}

TEST_F(ConfigServiceTest, NonAsciiEmailKeptInComment) {
  // The letter ü is C3 BC in UTF-8, which none of commentSafe's replacements match, so the address
  // must come back byte for byte.
  const std::string email = "jürgen@bücher.example";
  Ini ini = checkedConfig(configText(buy(port(), bearer(), jsonBody(email, "year"))));
  ASSERT_EQ(ini.comments.size(), 1u);
  EXPECT_NE(ini.comments[0].find(email), std::string::npos) << ini.comments[0];
}

TEST(ConfigServiceStart, EndpointFromEnvironment) {
  // Needs its own process, since the endpoint is read once at start. The expected value has no
  // outer spaces; parseIni trims the values it reads.
  auto service = startService(
      {{"CONFIG_SERVICE_KEY", kKey}, {"CONFIG_SERVICE_ENDPOINT", " gw.test.internal:443 "}});
  ASSERT_NE(service, nullptr);
  checkedConfig(configText(buy(service->port, bearer(), jsonBody("e@t.io", "month"))),
                "gw.test.internal:443");
}

TEST(ConfigServiceStart, LogsOneStartLineAndNeverTheKey) {
  auto service = startService({{"CONFIG_SERVICE_KEY", kKey}});
  ASSERT_NE(service, nullptr);
  (void)buy(service->port, bearer(), jsonBody("l@t.io", "month"));
  (void)buy(service->port, "Bearer wrong", jsonBody("l@t.io", "month"));
  // The log is read after one accepted and one refused request, so the search for the key covers
  // both paths.
  service->proc.kill();
  const std::string log = service->proc.stderrText();
  EXPECT_NE(log.find("config service listening at 127.0.0.1:" + std::to_string(service->port)),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find(kKey), std::string::npos) << log;
}

TEST(ConfigServiceStart, RefusesToStartWithoutKey) {
  // Covers a key that is unset, empty, and made only of blanks; all three must end in the same
  // message.
  for (const std::map<std::string, std::string>& env :
       {std::map<std::string, std::string>{},
        std::map<std::string, std::string>{{"CONFIG_SERVICE_KEY", ""}},
        std::map<std::string, std::string>{{"CONFIG_SERVICE_KEY", "  \t "}}}) {
    support::Process proc;
    auto all = env;
    // A free port is given so that a taken one cannot be the reason for the exit.
    all["CONFIG_SERVICE_ADDR"] = "127.0.0.1:" + std::to_string(support::freePort());
    proc.start(CONFIG_SERVICE_BIN, support::sourceDir(), all);
    auto status = proc.waitExit(std::chrono::seconds(20));
    // No status within 20 seconds means that the service went on running without a key.
    ASSERT_TRUE(status.has_value()) << "still running";
    EXPECT_EQ(*status, 1);
    EXPECT_NE(proc.stderrText().find("CONFIG_SERVICE_KEY is empty"), std::string::npos)
        << proc.stderrText();
  }
}

TEST(ConfigServiceStart, FailsWhenThePortIsTaken) {
  // Holds the port with a listening socket, which has to stay open until the service has tried to
  // bind and exited.
  const support::Listening listening = support::listenLoopback(1);
  const int fd = listening.fd;
  const int taken = listening.port;

  support::Process proc;
  proc.start(CONFIG_SERVICE_BIN, support::sourceDir(),
             {{"CONFIG_SERVICE_KEY", kKey},
              {"CONFIG_SERVICE_ADDR", "127.0.0.1:" + std::to_string(taken)}});
  // The socket is closed between this wait and the assertion, so it is released even when the
  // assertion ends the test.
  auto status = proc.waitExit(std::chrono::seconds(20));
  ::close(fd);
  ASSERT_TRUE(status.has_value()) << "still running";
  EXPECT_EQ(*status, 1);
  EXPECT_NE(proc.stderrText().find("config service: listen tcp"), std::string::npos)
      << proc.stderrText();
}

}  // namespace
