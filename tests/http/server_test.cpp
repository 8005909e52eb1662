// The connection loop in process, with short limits: stalled transfers end their
// connection, idle keep-alive does not, the memory budget caps what clients hold,
// and the reply writer refuses header values that would break their line.
#include "http/server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/loopback_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// serveConnection on a loopback listener inside the test, with the given limits. The
// destructor ends every connection and joins every thread.
class LocalServer {
 public:
  LocalServer(http::Handler handler, http::Limits limits)
      : handler_(std::move(handler)),
        limits_(limits),
        budget_(limits.sharedMemory),
        server_(
            [this](const support::LoopbackServer::Connection& c) {
              // The connection gets its own descriptor; the server's stays valid for shutdown().
              http::serveConnection(
                  ::dup(c.fd), handler_, [this](std::string_view m) { addLog(m); }, limits_,
                  budget_);
            },
            {.backlog = 64}) {}

  int port() const { return server_.port(); }
  const http::MemoryBudget& budget() const { return budget_; }
  std::string log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  // Waits until the budget's use meets `want`; false if it does not by the deadline.
  template <typename Want>
  bool waitForBudget(Want want, std::chrono::milliseconds timeout = 5s) {
    auto deadline = Clock::now() + timeout;
    while (!want(budget_.used())) {
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }
  // Waits until no connection is being served; false if some still are at the deadline.
  bool waitUntilNoneLive(std::chrono::milliseconds timeout) {
    auto deadline = Clock::now() + timeout;
    while (server_.liveConnections() > 0) {
      if (Clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(10ms);
    }
    return true;
  }

 private:
  void addLog(std::string_view m) {
    std::lock_guard lock(mu_);
    log_.append(m).push_back('\n');
  }

  http::Handler handler_;
  http::Limits limits_;
  http::MemoryBudget budget_;
  std::mutex mu_;  // guards log_
  std::string log_;
  support::LoopbackServer server_;  // last: its threads use the members above
};

// Answers with the form's "plan" and counts the requests it saw.
struct EchoPlan {
  std::atomic<int> calls{0};
  http::Handler handler() {
    return [this](http::Response& w, http::Request& r) {
      ++calls;
      w.body = "plan=" + r.formValue("plan");
    };
  }
};

http::Limits shortStall(std::chrono::milliseconds stall = 300ms) {
  http::Limits limits;
  limits.stall = stall;
  return limits;
}

std::string post(const std::string& body, const std::string& extra = "") {
  return "POST /buy?plan=query HTTP/1.1\r\nHost: x\r\nContent-Type: "
         "application/x-www-form-urlencoded\r\n" +
         extra + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

TEST(StallLimit, StartedRequestsThatStopMovingEndTheirConnection) {
  EchoPlan echo;
  LocalServer server(echo.handler(), shortStall());
  struct Case {
    std::string name, sent;
    int handlerCalls;  // the handler runs only once the head is whole
  } cases[] = {
      {"inside the request line", "GET / HT", 0},
      {"inside the header fields", "GET / HTTP/1.1\r\nHost: x\r\nCookie: ses", 0},
      {"inside a body", post("plan=month&pad=" + std::string(100, 'x')).substr(0, 150), 1},
      {"inside a chunk",
       "POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nplan=mon", 0},
      {"between chunks",
       "POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nplan\r\n", 0},
  };
  for (const auto& c : cases) {
    const int before = echo.calls.load();
    support::Connection client(server.port(), 10s);
    client.send(c.sent);
    auto started = Clock::now();
    std::string reply;
    // A body that stalls ends the request: the handler sees no body and its reply is
    // the last thing on the connection.
    while (true) {
      char buf[4096];
      ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_LT(Clock::now() - started, 8s) << c.name;
    EXPECT_EQ(echo.calls.load() - before, c.handlerCalls) << c.name;
    if (c.handlerCalls > 0) {
      EXPECT_NE(reply.find("plan=query"), std::string::npos) << c.name << "\n" << reply;
      EXPECT_NE(reply.find("Connection: close"), std::string::npos) << c.name << "\n" << reply;
    } else {
      EXPECT_EQ(reply, "") << c.name;
    }
  }
  EXPECT_TRUE(server.waitUntilNoneLive(5s));
  EXPECT_EQ(server.budget().used(), 0u);
}

TEST(StallLimit, IdleKeepAliveIsNotLimitedAndSteadyTransfersAreNotCut) {
  EchoPlan echo;
  LocalServer server(echo.handler(), shortStall(1s));
  support::Connection client(server.port(), 10s);
  // Quiet for longer than the limit before the first request and between requests.
  std::this_thread::sleep_for(1500ms);
  client.send("GET /?plan=one HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "plan=one");
  std::this_thread::sleep_for(1500ms);

  // A body sent in pieces, each within the limit, the whole taking longer than it.
  const std::string request = post("plan=slow&pad=" + std::string(100, 'x'));
  auto started = Clock::now();
  for (std::size_t at = 0; at < request.size(); at += 40) {
    client.send(std::string_view(request).substr(at, 40));
    std::this_thread::sleep_for(250ms);
  }
  support::Reply r = client.read();
  EXPECT_GT(Clock::now() - started, 1200ms);
  EXPECT_EQ(r.body, "plan=slow");
  EXPECT_FALSE(r.has("Connection"));
  client.send("GET /?plan=two HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(client.read().body, "plan=two");
}

TEST(StallLimit, AReplyTheClientStopsReadingEndsItsConnectionAndFreesIt) {
  // 32 MiB, far more than socket buffers take, from memory and from a file.
  const std::string path = ::testing::TempDir() + "stall_reply.bin";
  std::ofstream(path, std::ios::binary) << std::string(32u << 20, 'f');
  struct Case {
    std::string name;
    http::Handler handler;
  } cases[] = {
      {"in memory", [](http::Response& w, http::Request&) { w.body.assign(32u << 20, 'r'); }},
      {"from a file",
       [&](http::Response& w, http::Request&) {
         w.file = std::make_unique<http::FileBody>();
         w.file->fd = http::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
         w.file->segments.push_back({"", 0, 32u << 20});
       }},
  };
  for (const auto& c : cases) {
    LocalServer server(c.handler, shortStall());
    support::Connection reader(server.port(), 10s);
    reader.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[1024];
    ASSERT_GT(::recv(reader.fd(), buf, sizeof buf, 0), 0) << c.name;  // the reply began
    // ...and is never read further.
    EXPECT_TRUE(server.waitUntilNoneLive(8s))
        << c.name << ": the stalled reply still holds its connection";
    EXPECT_EQ(server.budget().used(), 0u) << c.name;
  }
  std::remove(path.c_str());
}

// A budget of 1 MiB shared by every connection, 16 KiB each of their own.
http::Limits smallBudget() {
  http::Limits limits;
  limits.stall = 300ms;
  limits.sharedMemory = 1 << 20;
  return limits;
}

TEST(MemoryBudget, BodiesBeyondTheBudgetCountAsAbsentAndOthersAreServed) {
  EchoPlan echo;
  LocalServer server(echo.handler(), smallBudget());
  const std::string big = "plan=big&pad=" + std::string(400 << 10, 'x');

  // One client holds 400 KiB of an unfinished body. While a body grows its old and new
  // storage are both counted, so the budget can hold that once but not twice.
  support::Connection holder(server.port(), 10s);
  std::string first = post(big);
  holder.send(std::string_view(first).substr(0, first.size() - 10));
  ASSERT_TRUE(server.waitForBudget([](std::size_t used) { return used > (300u << 10); }));

  // A second body as large does not fit beside it: the handler sees only the query,
  // the body is read and dropped, and the connection stays usable.
  support::Connection second(server.port(), 10s);
  second.send(post(big));
  support::Reply refused = second.read();
  EXPECT_EQ(refused.body, "plan=query");
  second.send(post("plan=small"));
  EXPECT_EQ(second.read().body, "plan=small");

  // Once the first finishes, a large body fits again.
  holder.send(std::string_view(first).substr(first.size() - 10));
  EXPECT_EQ(holder.read().body, "plan=big");
  ASSERT_TRUE(server.waitForBudget([](std::size_t used) { return used == 0; }));
  second.send(post(big));
  EXPECT_EQ(second.read().body, "plan=big");
  EXPECT_TRUE(server.waitForBudget([](std::size_t used) { return used == 0; }));
}

TEST(MemoryBudget, HeadsBeyondTheBudgetAreRefusedWithServiceUnavailable) {
  EchoPlan echo;
  LocalServer server(echo.handler(), smallBudget());
  // Buffering a head takes up to twice its size: one of 200 KiB and one of 900 KiB
  // cannot both fit in 1 MiB.
  support::Connection holder(server.port(), 10s);
  holder.send("GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(200 << 10, 'h'));
  ASSERT_TRUE(server.waitForBudget([](std::size_t used) { return used > (100u << 10); }));

  support::Reply refused = support::rawRequest(
      server.port(),
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900 << 10, 'h') + "\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(support::rawRequest(server.port(), "GET /?plan=ok HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "plan=ok");

  holder.send("\r\n\r\n");
  EXPECT_EQ(holder.read().status, 200);
  EXPECT_EQ(echo.calls.load(), 2);
}

TEST(MemoryBudget, AWaitingReplyBeyondTheBudgetEndsItsConnectionAtOnce) {
  http::Limits limits = smallBudget();
  limits.stall = 60s;  // so that only the budget can end the connection in time
  LocalServer server([](http::Response& w, http::Request&) { w.body.assign(8u << 20, 'r'); },
                     limits);
  support::Connection reader(server.port(), 10s);
  reader.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(server.waitUntilNoneLive(8s));
  EXPECT_EQ(server.budget().used(), 0u);
}

TEST(ReplyWriter, RefusesHeaderFieldsThatWouldBreakTheirLine) {
  struct Case {
    std::string name, value;
  } cases[] = {
      {"Location", "/a\r\nSet-Cookie: session_token=x"},
      {"Location", "/a\nX: y"},
      {"Location", "/a\rX: y"},
      {"X-Note", std::string("a\0b", 3)},
      {"Bad Name", "v"},
      {"Bad:Name", "v"},
      {"", "v"},
  };
  for (const auto& c : cases) {
    LocalServer server(
        [&](http::Response& w, http::Request&) {
          w.headers.add("Set-Cookie", "kept=1");
          w.headers.add(c.name, c.value);
          w.body = "handler body";
        },
        http::Limits{});
    support::Reply r = support::rawRequest(server.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(r.status, 500) << c.name;
    EXPECT_EQ(r.body, "Internal Server Error\n") << c.name;
    EXPECT_FALSE(r.has("Set-Cookie")) << c.name;
    EXPECT_EQ(r.raw.find("handler body"), std::string::npos);
    EXPECT_NE(server.log().find("http: refused a reply"), std::string::npos) << c.name;
  }
  // A value with tabs and any other bytes is sent as it is.
  LocalServer fine(
      [](http::Response& w, http::Request&) { w.headers.add("X-Note", "a\tb\x7f\xff"); },
      http::Limits{});
  support::Reply r = support::rawRequest(fine.port(), "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("X-Note"), "a\tb\x7f\xff");
  EXPECT_EQ(fine.log(), "");
}

TEST(ChunkedBodies, TrailerFieldsAreNotHeadersAndTheBodyIsReadBeforeTheHandler) {
  std::vector<std::string> seen;
  std::mutex mu;
  LocalServer server(
      [&](http::Response& w, http::Request& r) {
        std::lock_guard lock(mu);
        seen.push_back(std::string(r.headers.get("Host")) + "|" +
                       std::string(r.headers.get("Cookie")) + "|" + r.formValue("plan"));
        w.body = "ok";
      },
      http::Limits{});
  support::Connection c(server.port(), 10s);
  c.send(
      "POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "5\r\nplan=\r\n5;ext=1\r\nmonth\r\n0\r\nCookie: session_token=evil\r\nHost: evil\r\n\r\n");
  EXPECT_EQ(c.read().status, 200);
  // A chunked body too large to keep is still checked to its end; the form is absent.
  std::string huge =
      "POST /buy?plan=query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n";
  const std::string chunk(1 << 20, 'z');
  for (int i = 0; i < 33; ++i) {
    huge += "100000\r\n" + chunk + "\r\n";
  }
  huge += "0\r\n\r\n";
  c.send(huge);
  EXPECT_EQ(c.read().status, 200);
  c.send("POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nplan=\r\nzz\r\n");
  EXPECT_EQ(c.read().status, 400);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"x||month", "x||query"}));
}

}  // namespace
