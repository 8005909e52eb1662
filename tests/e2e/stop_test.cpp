// The stop: on SIGTERM a purchase in flight still completes, /readyz says "draining", new
// connections are refused, idle ones closed, and the process exits 0 with a line at each end.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "support/admin.h"
#include "support/cluster.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stand_in.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Whether a TCP connection to 127.0.0.1:port is accepted by the kernel.
bool connects(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

TEST(Stop, SigtermLetsAPurchaseInFlightFinish) {
  support::StandIn service(3000);  // each answer takes 3 s
  const auto dir = support::makeTempDir("sf-stop");
  auto env = support::storefrontEnv(service, "sqlite:" + (dir / "shop.db").string());
  const int admin = support::addAdmin(env);
  support::Storefront sf(env);
  ASSERT_TRUE(sf.process().waitForPort(admin));
  const std::string token = support::signUpAndIn(sf.port(), "stop@example.com");

  // A keep-alive connection left idle after one request.
  support::Connection idle(sf.port());
  idle.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_EQ(idle.read().status, 200);

  auto bought =
      std::async(std::launch::async, [&] { return support::buy(sf.port(), token, "month"); });
  std::this_thread::sleep_for(1s);  // the purchase is waiting on the service now
  ASSERT_EQ(::kill(sf.process().pid(), SIGTERM), 0);

  // Draining: /readyz says so, new connections are refused, the idle one is closed.
  support::Reply ready;
  for (int i = 0; i < 50; ++i) {
    ready = support::get(admin, "/readyz");
    if (ready.status == 503) {
      break;
    }
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_EQ(ready.status, 503);
  EXPECT_EQ(ready.body, "draining\n");
  EXPECT_TRUE(idle.closedByPeer());
  EXPECT_TRUE(support::waitUntil([&] { return !connects(sf.port()); }, 1s))
      << "the public listener still accepts while draining";

  const support::Reply reply = bought.get();
  EXPECT_EQ(reply.status, 303) << reply.body;
  EXPECT_EQ(reply.header("Location"), "/cabinet");
  EXPECT_EQ(sf.process().waitExit(20s), 0);
  EXPECT_EQ(service.sold().size(), 1u);
  const std::string log = sf.process().stderrText();
  EXPECT_EQ(support::countLines(log,
                                "stopping on SIGTERM: no new connections; requests in "
                                "flight have up to 20 s to finish"),
            1)
      << log;
  EXPECT_EQ(support::countLines(log, "stopped: every request finished, in "), 1) << log;
  std::filesystem::remove_all(dir);
}

// Past STOP_TIMEOUT what still runs is cut, and the end line says so; the exit is still 0.
TEST(Stop, StopTimeoutCutsWhatIsLeft) {
  support::StandIn service(3000);
  auto env = support::storefrontEnv(service, "");
  env["STOP_TIMEOUT"] = "1";
  support::Storefront sf(env);
  const std::string token = support::signUpAndIn(sf.port(), "cut@example.com");
  auto bought =
      std::async(std::launch::async, [&] { return support::buy(sf.port(), token, "month"); });
  std::this_thread::sleep_for(500ms);
  ASSERT_EQ(::kill(sf.process().pid(), SIGINT), 0);
  EXPECT_EQ(sf.process().waitExit(20s), 0);
  EXPECT_THROW(bought.get(), std::runtime_error) << "the connection is cut without a reply";
  const std::string log = sf.process().stderrText();
  EXPECT_EQ(support::countLines(log,
                                "stopping on SIGINT: no new connections; requests in "
                                "flight have up to 1 s to finish"),
            1)
      << log;
  EXPECT_EQ(support::countLines(log, "stopped: the stop timeout passed"), 1) << log;
}

}  // namespace
