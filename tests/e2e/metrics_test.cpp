// /metrics: valid for promtool, and its counters follow a scripted flow (a registration,
// sign-ins that work and fail, purchases bought and failed, commits).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "support/admin.h"
#include "support/cluster.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stand_in.h"
#include "support/wait.h"

namespace {

namespace fs = std::filesystem;

// Every sample of an exposition, by its name with labels.
std::map<std::string, double> samples(const std::string& text) {
  std::map<std::string, double> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    const auto space = line.rfind(' ');
    out[line.substr(0, space)] = std::stod(line.substr(space + 1));
  }
  return out;
}

std::string scrape(int admin) {
  support::Reply r = support::get(admin, "/metrics", support::adminAuth());
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.header("Content-Type"), "text/plain; version=0.0.4; charset=utf-8");
  return r.body;
}

// promtool's verdict on an exposition: its exit status and output.
std::pair<int, std::string> promtool(const std::string& text) {
  const fs::path dir = support::makeTempDir("sf-metrics");
  std::ofstream(dir / "metrics.txt") << text;
  auto result = support::runCommand(
      {"/bin/sh", "-c",
       "/usr/bin/promtool check metrics < '" + (dir / "metrics.txt").string() + "'"});
  fs::remove_all(dir);
  return result;
}

TEST(Metrics, PassPromtoolAndFollowAFlow) {
  ASSERT_TRUE(fs::exists("/usr/bin/promtool"))
      << "promtool is not installed (scripts/deps.sh test installs Debian's prometheus)";
  support::StandIn service;
  const fs::path dir = support::makeTempDir("sf-metrics-db");
  auto env = support::storefrontEnv(service, "sqlite:" + (dir / "shop.db").string());
  const int admin = support::addAdmin(env);
  support::Storefront sf(env);
  ASSERT_TRUE(sf.process().waitForPort(admin));

  const std::string before = scrape(admin);
  auto [status, out] = promtool(before);
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "promtool has remarks";
  auto b = samples(before);
  EXPECT_EQ(b["storefront_build_info{version=\"0.25.0\"}"], 1);
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes", "process_open_fds",
        "process_max_fds", "process_start_time_seconds", "process_virtual_memory_bytes"}) {
    EXPECT_TRUE(b.contains(name)) << name;
  }
  EXPECT_GT(b["process_resident_memory_bytes"], 1e6);
  EXPECT_GT(b["process_open_fds"], 3);
  EXPECT_GT(b["storefront_memory_budget_limit_bytes{listener=\"public\"}"], 0);
  EXPECT_EQ(b["storefront_pool_threads{pool=\"purchases\"}"], 128);

  // The flow: a registration and a sign-in, a failed sign-in, a purchase bought, one the
  // service refuses (a plan it does not sell), and the home page.
  const std::string token = support::signUpAndIn(sf.port(), "metrics@example.com");
  support::postForm(sf.port(), "/login",
                    {{"email", "metrics@example.com"}, {"password", "not-the-password"}});
  EXPECT_EQ(support::buy(sf.port(), token, "month").status, 303);
  support::Reply refused = support::buy(sf.port(), token, "decade");
  support::get(sf.port(), "/");
  // An idle keep-alive connection stays open for the scrape.
  support::Connection idle(sf.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.read().status, 200);

  // A reply is counted once it is written out, which its client may see a moment earlier:
  // scrape again (for up to 5 s) until the last home page is counted.
  const std::string home = "storefront_http_requests_total{route=\"/\",code=\"2xx\"}";
  std::string after;
  support::waitUntil(
      [&] {
        after = scrape(admin);
        return samples(after)[home] - b[home] >= 2;
      },
      std::chrono::seconds(5), std::chrono::milliseconds(100));
  std::tie(status, out) = promtool(after);
  EXPECT_EQ(status, 0) << out;
  auto a = samples(after);
  auto moved = [&](const std::string& name) { return a[name] - b[name]; };
  EXPECT_EQ(moved("storefront_registrations_total"), 1);
  EXPECT_EQ(moved("storefront_signins_total{result=\"ok\"}"), 1);
  EXPECT_EQ(moved("storefront_signins_total{result=\"failed\"}"), 1);
  EXPECT_EQ(moved("storefront_purchases_total{outcome=\"bought\",kind=\"none\"}"), 1);
  EXPECT_EQ(refused.status, 200) << "the cabinet with the service's refusal";
  EXPECT_EQ(moved("storefront_purchase_outcomes_held_total{held=\"database\"}"), 2);
  EXPECT_EQ(moved("storefront_service_calls_total{result=\"sold\"}"), 1);
  EXPECT_EQ(moved("storefront_service_call_duration_seconds_count"), 2);
  EXPECT_GT(moved("storefront_service_call_duration_seconds_sum"), 0);
  // A registration, a session, the purchases' pending records and outcomes: all committed.
  EXPECT_GE(moved("storefront_store_commit_duration_seconds_count"), 4);
  EXPECT_EQ(moved("storefront_http_requests_total{route=\"/register\",code=\"3xx\"}"), 1);
  EXPECT_EQ(moved("storefront_http_requests_total{route=\"/login\",code=\"3xx\"}"), 1);
  EXPECT_EQ(moved("storefront_http_requests_total{route=\"/login\",code=\"2xx\"}"), 1);
  EXPECT_EQ(moved("storefront_http_requests_total{route=\"/buy\",code=\"3xx\"}"), 1);
  EXPECT_GE(moved("storefront_http_requests_total{route=\"/\",code=\"2xx\"}"), 2);
  EXPECT_EQ(moved("storefront_http_request_duration_seconds_count{route=\"/buy\"}"), 2);
  EXPECT_EQ(a["storefront_http_request_duration_seconds_bucket{route=\"/buy\",le=\"+Inf\"}"],
            a["storefront_http_request_duration_seconds_count{route=\"/buy\"}"]);
  EXPECT_GE(a["storefront_connections_idle{listener=\"public\"}"], 1);
  EXPECT_GE(moved("storefront_connections_accepted_total{listener=\"public\"}"), 6);
  // The refused purchase is counted as failed, under the kind of failure.
  double failed = 0;
  for (const auto& [name, value] : a) {
    if (name.starts_with("storefront_purchases_total{outcome=\"failed\"")) {
      failed += value;
    }
  }
  EXPECT_EQ(failed, 1) << after;
  fs::remove_all(dir);
}

}  // namespace
