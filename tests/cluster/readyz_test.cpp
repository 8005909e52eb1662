// /readyz follows the database: 503 while PostgreSQL is down, 200 again once it is back; and
// /healthz stays 200 throughout.
#include <gtest/gtest.h>

#include <chrono>

#include "support/admin.h"
#include "support/cluster.h"
#include "support/http_client.h"
#include "support/postgres.h"
#include "support/server_process.h"
#include "support/stand_in.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Polls `target` until it answers `status` (at most `limit`); the last reply.
support::Reply waitFor(int port, const char* target, int status,
                       std::chrono::milliseconds limit = 30s) {
  support::Reply r;
  support::waitUntil(
      [&] {
        r = support::get(port, target);
        return r.status == status;
      },
      limit, 100ms);
  return r;
}

TEST(Readiness, FollowsTheDatabase) {
  support::Postgres pg;
  support::StandIn service;
  const auto journals = support::makeTempDir("sf-journals");
  auto env = support::storefrontEnv(service, pg.url(), journals.string());
  const int admin = support::addAdmin(env);
  support::Storefront sf(env);
  ASSERT_TRUE(sf.process().waitForPort(admin));

  support::Reply ready = waitFor(admin, "/readyz", 200);
  EXPECT_EQ(ready.status, 200);
  EXPECT_EQ(ready.body, "ok\n");

  pg.stop();
  support::Reply down = waitFor(admin, "/readyz", 503);
  EXPECT_EQ(down.status, 503) << sf.process().stderrText();
  EXPECT_EQ(down.body, "store does not take writes\n");
  EXPECT_EQ(support::get(admin, "/healthz").status, 200);
  // The public side still answers what it can from memory.
  EXPECT_EQ(support::get(sf.port(), "/").status, 200);
  // The database's own words are in the log, once, and not in the reply.
  EXPECT_EQ(
      support::countLines(sf.process().stderrText(), "readiness: the store does not take writes: "),
      1);

  pg.start();
  support::Reply back = waitFor(admin, "/readyz", 200);
  EXPECT_EQ(back.status, 200) << sf.process().stderrText();
  EXPECT_EQ(
      support::countLines(sf.process().stderrText(), "readiness: the store takes writes again"), 1);
  std::filesystem::remove_all(journals);
}

}  // namespace
