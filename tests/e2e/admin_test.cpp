// The admin listener: start-up refusals, the token check, and the health answers that need
// no token; the public listener knows none of its paths.
#include "support/admin.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using support::Reply;

std::string base64(std::string_view text) {
  // The encoded length includes room for a terminating NUL, which the encoder writes. For 3 bytes
  // of text it is 5: four characters and the NUL, which is cut off below.
  std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()),
                    text.size(), sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

TEST(Admin, StartRefusesAMissingOrShortToken) {
  // The second token is one character short of the minimum of 32, so the check is tested right at
  // its edge.
  struct Case {
    const char* name;
    std::string token;
    std::string line;
  } cases[] = {
      {"no token", "", "settings: ADMIN_ADDR is set but ADMIN_TOKEN is not"},
      {"31 characters", std::string(31, 'x'), "settings: ADMIN_TOKEN is shorter than 32"},
  };
  for (const auto& c : cases) {
    support::Process p;
    const int port = support::freePort();
    const int admin = support::freePort();
    std::map<std::string, std::string> env{
        {"APP_ADDR", "127.0.0.1:" + std::to_string(port)},
        {"ADMIN_ADDR", "127.0.0.1:" + std::to_string(admin)},
    };
    // The empty token stands for a variable that is not set at all, so it is left out of the
    // environment.
    if (!c.token.empty()) {
      env["ADMIN_TOKEN"] = c.token;
    }
    p.start(STOREFRONT_BIN, support::sourceDir(), env);
    // The process must end by itself with code 1 within the 20 seconds; a server that kept running
    // would fail here.
    EXPECT_EQ(p.waitExit(20s), 1) << c.name;
    const std::string err = p.stderrText();
    EXPECT_NE(err.find(c.line), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(err.find("server started"), std::string::npos) << c.name;
    // Skipped for the empty token, since an empty string is found in any text.
    if (!c.token.empty()) {
      EXPECT_EQ(err.find(c.token), std::string::npos) << "the token is never logged";
    }
  }
}

TEST(Admin, EveryPathButHealthNeedsTheToken) {
  std::map<std::string, std::string> env;
  // Adds the admin settings to the map and returns the port, so it has to run before the
  // storefront is started with that map.
  const int admin = support::addAdmin(env);
  support::Storefront sf(env);
  // The admin listener has a port of its own, so it is awaited separately before the first request
  // goes there.
  ASSERT_TRUE(sf.process().waitForPort(admin));
  const std::string token = support::kAdminToken;

  // Most refused rows are near misses: a wrong token of the right length, the first 32 characters,
  // one character too many. In Basic credentials only the password is compared, so any user name
  // will do, but the token in the user's place will not.
  struct Case {
    const char* name;
    support::HeaderList headers;
    bool allowed;
  } cases[] = {
      {"no Authorization", {}, false},
      {"wrong bearer", {{"Authorization", "Bearer " + std::string(token.size(), 'x')}}, false},
      {"a prefix of the token", {{"Authorization", "Bearer " + token.substr(0, 32)}}, false},
      {"the token and more", {{"Authorization", "Bearer " + token + "x"}}, false},
      {"empty bearer", {{"Authorization", "Bearer "}}, false},
      {"wrong Basic password", {{"Authorization", "Basic " + base64("ops:" + token + "!")}}, false},
      {"token as Basic user name", {{"Authorization", "Basic " + base64(token + ":")}}, false},
      {"Basic not base64", {{"Authorization", "Basic %%%"}}, false},
      {"token with another scheme", {{"Authorization", "Token " + token}}, false},
      {"bearer", {{"Authorization", "Bearer " + token}}, true},
      {"bearer, scheme in lower case", {{"Authorization", "bearer " + token}}, true},
      {"Basic password", {{"Authorization", "Basic " + base64("ops:" + token)}}, true},
      {"Basic password, no user", {{"Authorization", "Basic " + base64(":" + token)}}, true},
  };
  for (const auto& c : cases) {
    // The trailing slash matters: "/healthz/" is not the health path and needs the token like any
    // unknown page.
    for (const char* target : {"/", "/no-such-page", "/healthz/"}) {
      Reply r = support::get(admin, target, c.headers);
      if (c.allowed) {
        // Only the token check is tested here, so any status other than 401 will do; some of these
        // pages do not exist.
        EXPECT_NE(r.status, 401) << c.name << " " << target;
        continue;
      }
      EXPECT_EQ(r.status, 401) << c.name << " " << target;
      auto challenges = r.headerAll("WWW-Authenticate");
      // Fatal, because the two entries are indexed next. Both schemes are offered, Basic first.
      ASSERT_EQ(challenges.size(), 2u) << c.name;
      EXPECT_EQ(challenges[0], "Basic realm=\"storefront admin\", charset=\"UTF-8\"");
      EXPECT_EQ(challenges[1], "Bearer realm=\"storefront admin\"");
      EXPECT_EQ(r.header("Cache-Control"), "no-store");
    }
  }
  // A body sent without the token is not read: the reply comes and the connection closes.
  Reply post = support::request(admin, "POST", "/", {{"Content-Type", "text/plain"}},
                                std::string(100000, 'a'));
  EXPECT_EQ(post.status, 401);

  // Health needs no token, and says only ok.
  for (const char* target : {"/healthz", "/readyz"}) {
    Reply r = support::get(admin, target);
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_EQ(r.body, "ok\n") << target;
    EXPECT_EQ(r.header("Cache-Control"), "no-store") << target;
    // Sent without a token, and still answered 405 rather than 401: the health paths skip the
    // token check for every method tried here.
    Reply post = support::request(admin, "POST", target);
    EXPECT_EQ(post.status, 405) << target;
  }
  // The public listener has none of them: every such path is the home page.
  for (const char* target : {"/healthz", "/readyz", "/metrics"}) {
    // The valid admin credentials are sent along, so the home page in reply shows that these paths
    // are unknown here and not merely locked.
    Reply r = support::get(sf.port(), target, support::adminAuth());
    EXPECT_EQ(r.status, 200) << target;
    EXPECT_NE(r.body.find("<title>Vintrosel VPN</title>"), std::string::npos) << target;
  }
  // Checked last, when requests with right and wrong credentials have all been handled and could
  // have been logged.
  EXPECT_EQ(sf.process().stderrText().find(token), std::string::npos)
      << "the token is never logged";
}

}  // namespace
