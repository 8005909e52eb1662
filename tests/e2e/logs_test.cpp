// The log: the default lines unchanged, JSON lines with LOG_FORMAT=json, the request log with
// its X-Request-Id and client address behind trusted proxies, and the failed sign-in line
// that the shipped fail2ban filter reads.
#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/cluster.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

// Starts the real server, sends it requests in a fixed order and checks what it wrote to standard
// error. logWith waits for the request lines to arrive, failSignIns gives the text and the JSON
// test the same three failures, and linesOf cuts the log into lines to match. Both tests end in
// checkFail2ban, whose counts hold only for exactly those three failures. The remaining tests
// cover a refused setting and the shipped jail loaded by fail2ban itself.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    out.push_back(line);
  }
  return out;
}

// Failed sign-ins: plain, from behind the trusted proxy, and with an e-mail made to look
// like a second line for another address.
const char* const kForged =
    "x@example.com\n2026/01/01 00:00:00 sign-in failed client=6.6.6.6 email=";

// The log once `n` lines holding `text` are in it (a request's line follows its reply), or as
// it is after five seconds.
std::string logWith(support::Process& p, const std::string& text, int n) {
  // Declared outside the lambda so that the last text read survives a timeout: the caller then
  // gets a short log and its own checks fail with that log printed.
  std::string log;
  support::waitUntil(
      [&] {
        log = p.stderrText();
        return support::countLines(log, text) >= n;
      },
      std::chrono::seconds(5));
  return log;
}

// The order is part of the contract, as JsonLines tells the failures apart by position: plain,
// forwarded, forged.
void failSignIns(int port) {
  support::postForm(port, "/login", {{"email", "a@example.com"}, {"password", "wrong-password"}});
  support::postForm(port, "/login", {{"email", "b@example.com"}, {"password", "wrong-password"}},
                    {{"X-Forwarded-For", "203.0.113.9, 198.51.100.23"}});
  support::postForm(port, "/login", {{"email", kForged}, {"password", "wrong-password"}});
}

// What fail2ban-regex makes of `log` with the shipped filter: its output.
std::string fail2banRegex(const std::string& log) {
  const fs::path dir = support::makeTempDir("sf-f2b");
  const fs::path file = dir / "storefront.log";
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before fail2ban-regex opens it.
  std::ofstream(file) << log;
  // With -v the output lists the matched addresses, which checkFail2ban counts.
  auto [status, out] = support::runCommand(
      {"/usr/bin/fail2ban-regex", "-v", file.string(),
       (support::sourceDir() / "deploy/fail2ban/filter.d/storefront.conf").string()});
  // A non-fatal check, because a fatal one cannot be used in a function that returns a value; the
  // directory is also removed after a failure.
  EXPECT_EQ(status, 0) << out;
  fs::remove_all(dir);
  return out;
}

void checkFail2ban(const std::string& log) {
  if (!fs::exists("/usr/bin/fail2ban-regex")) {
    ADD_FAILURE() << "fail2ban-regex is not installed (scripts/deps.sh test installs it)";
    return;
  }
  const std::string out = fail2banRegex(log);
  EXPECT_NE(out.find(" 3 matched"), std::string::npos) << out;
  // Each match is listed as its address and time, indented.
  EXPECT_EQ(support::countLines(out, "      127.0.0.1  "), 2) << out;
  EXPECT_EQ(support::countLines(out, "      198.51.100.23  "), 1) << out;
  EXPECT_EQ(out.find("6.6.6.6"), std::string::npos) << out;
}

TEST(Logs, DefaultLinesRequestLogAndFailedSignIns) {
  support::Storefront sf({{"LOG_REQUESTS", "1"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
  // The query carries a word that occurs nowhere else, so the search for it at the end shows
  // whether queries leak into the log.
  support::Reply home = support::get(sf.port(), "/?q=secret", {{"X-Forwarded-For", "192.0.2.5"}});
  const std::string id = home.header("X-Request-Id");
  EXPECT_TRUE(std::regex_match(id, std::regex("[0-9a-f]{12}-[0-9a-f]+"))) << id;
  EXPECT_NE(support::get(sf.port(), "/").header("X-Request-Id"), id) << "each request its own";
  failSignIns(sf.port());

  // Five request lines: two GETs of the home page above and three POSTs from failSignIns.
  const std::string log = logWith(sf.process(), " request ", 5);
  const std::string stamp = R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )";
  std::vector<std::string> expected = {
      stamp + "server started at 127\\.0\\.0\\.1:" + std::to_string(sf.port()),
      stamp +
          "request method=GET path=/ status=200 bytes=\\d+ ms=\\d+\\.\\d{3} "
          "client=192\\.0\\.2\\.5 id=" +
          id + " complete=yes",
      stamp + "sign-in failed client=127\\.0\\.0\\.1 email=a@example\\.com",
      stamp + "sign-in failed client=198\\.51\\.100\\.23 email=b@example\\.com",
      stamp + R"(sign-in failed client=127\.0\.0\.1 email="x@example\.com\\x0a2026/01/01 )"
              R"(00:00:00 sign-in failed client=6\.6\.6\.6 email=")",
      stamp +
          "request method=POST path=/login status=200 bytes=\\d+ ms=\\d+\\.\\d{3} "
          "client=198\\.51\\.100\\.23 id=[0-9a-f-]+ complete=yes",
  };
  const auto lines = linesOf(log);
  // regex_match has to cover the whole line, so an extra field fails as surely as a missing one,
  // and a count of exactly 1 also catches a line written twice. The request patterns stay unique
  // through the id of the first GET and the forwarded address of the second POST.
  for (const auto& e : expected) {
    int found = 0;
    for (const auto& line : lines) {
      found += std::regex_match(line, std::regex(e)) ? 1 : 0;
    }
    EXPECT_EQ(found, 1) << e << "\n" << log;
  }
  EXPECT_EQ(log.find("secret"), std::string::npos) << "a query stays out of the log";
  EXPECT_EQ(log.find("wrong-password"), std::string::npos);
  checkFail2ban(log);
}

TEST(Logs, JsonLines) {
  support::Storefront sf(
      {{"LOG_FORMAT", "json"}, {"LOG_REQUESTS", "1"}, {"TRUSTED_PROXIES", "127.0.0.1"}});
  support::get(sf.port(), "/");
  failSignIns(sf.port());
  // A fourth failure, with two bytes that can never occur in UTF-8, while JSON text has to be
  // valid Unicode. It also brings the requests to 1 + 3 + 1 = 5.
  support::postForm(sf.port(), "/login", {{"email", "\xff\xfe@example.com"}, {"password", "x"}});

  const std::string log = logWith(sf.process(), "\"msg\":\"request\"", 5);
  const std::regex rfc3339(R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}Z)");
  int signInFailures = 0;
  int requests = 0;
  bool started = false;
  for (const auto& line : linesOf(log)) {
    boost::system::error_code ec;
    // The overload with an error code does not throw, so a line that is not JSON is reported with
    // its text.
    auto value = boost::json::parse(line, ec);
    ASSERT_FALSE(ec) << line;
    const auto& o = value.as_object();
    ASSERT_TRUE(o.contains("time") && o.contains("level") && o.contains("msg")) << line;
    EXPECT_TRUE(std::regex_match(std::string(o.at("time").as_string()), rfc3339)) << line;
    const std::string msg(o.at("msg").as_string());
    const std::string level(o.at("level").as_string());
    if (msg == "server started at 127.0.0.1:" + std::to_string(sf.port())) {
      started = true;
      EXPECT_EQ(level, "info");
    } else if (msg == "sign-in failed") {
      ++signInFailures;
      EXPECT_EQ(level, "warning");
      // Requests go out one at a time, so the running count identifies the failure: 2 is the
      // forwarded one, 3 the forged one, 4 the one with bad bytes.
      if (signInFailures == 2) {
        EXPECT_EQ(o.at("client").as_string(), "198.51.100.23") << line;
        EXPECT_EQ(o.at("email").as_string(), "b@example.com") << line;
      } else if (signInFailures == 3) {
        // Parsing undoes the escaping, so the value must equal what was posted, newline included.
        EXPECT_EQ(o.at("email").as_string(), kForged) << line;
      } else if (signInFailures == 4) {
        // Bytes that are not UTF-8 are kept as their values.
        EXPECT_EQ(o.at("email").as_string(), "\u00ff\u00fe@example.com") << line;
      }
    } else if (msg == "request") {
      ++requests;
      for (const char* field : {"method", "path", "status", "bytes", "ms", "client", "id"}) {
        EXPECT_TRUE(o.contains(field)) << field << ": " << line;
      }
    }
  }
  // Without these totals the loop would also pass on a log that lacks the lines it checks.
  EXPECT_TRUE(started) << log;
  EXPECT_EQ(signInFailures, 4) << log;
  EXPECT_EQ(requests, 5) << log;
  // The last failure (its e-mail not UTF-8) is left out: the filter is checked on the rest.
  std::string firstThree;
  int kept = 0;
  for (const auto& line : linesOf(log)) {
    // The counter moves only on sign-in failures, as && stops at the first false operand. Failures
    // 1 to 3 are kept, the fourth makes it 4 > 3 and is skipped, and other lines pass through.
    if (line.find("\"sign-in failed\"") != std::string::npos && ++kept > 3) {
      continue;
    }
    firstThree += line + "\n";
  }
  checkFail2ban(firstThree);
}

TEST(Logs, UnknownFormatRefusesTheStart) {
  support::Process p;
  p.start(
      STOREFRONT_BIN, support::sourceDir(),
      {{"APP_ADDR", "127.0.0.1:" + std::to_string(support::freePort())}, {"LOG_FORMAT", "yaml"}});
  EXPECT_EQ(p.waitExit(), 1);
  EXPECT_NE(p.stderrText().find("settings: LOG_FORMAT: \"text\" or \"json\", not \"yaml\""),
            std::string::npos)
      << p.stderrText();
}

}  // namespace

namespace {

// The shipped jail and filter load in fail2ban's own configuration (Debian's, without its
// sshd jail, which needs a log this machine may not have).
TEST(Logs, ShippedJailLoads) {
  if (!fs::exists("/usr/bin/fail2ban-client") || !fs::exists("/etc/fail2ban/jail.conf")) {
    GTEST_FAIL() << "fail2ban is not installed (scripts/deps.sh test installs it)";
  }
  const fs::path dir = support::makeTempDir("sf-f2b-conf");
  // Works on a copy, so the machine's own fail2ban configuration stays untouched.
  fs::copy("/etc/fail2ban", dir, fs::copy_options::recursive);
  fs::remove(dir / "jail.d" / "defaults-debian.conf");
  const fs::path deploy = support::sourceDir() / "deploy" / "fail2ban";
  // Without overwrite_existing the copy would fail on a machine where a file of that name is
  // already installed.
  fs::copy_file(deploy / "filter.d" / "storefront.conf", dir / "filter.d" / "storefront.conf",
                fs::copy_options::overwrite_existing);
  fs::copy_file(deploy / "jail.d" / "storefront.conf", dir / "jail.d" / "storefront.conf",
                fs::copy_options::overwrite_existing);
  // -t only tests the configuration found under -c and starts no fail2ban server.
  auto [status, out] = support::runCommand({"/usr/bin/fail2ban-client", "-c", dir.string(), "-t"});
  EXPECT_EQ(status, 0) << out;
  EXPECT_NE(out.find("OK: configuration test is successful"), std::string::npos) << out;
  fs::remove_all(dir);
}

}  // namespace
