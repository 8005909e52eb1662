// The HTTP server in process, with short limits: stalled transfers end their connection,
// idle keep-alive does not, the memory budget caps what clients hold, and the reply
// writer refuses header values that would break their line.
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
#include "support/in_process_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using LocalServer = support::InProcessServer;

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
  // A request runs its handler only once it is whole: a stalled one is never answered.
  struct Case {
    std::string name, sent;
  } cases[] = {
      {"inside the request line", "GET / HT"},
      {"inside the header fields", "GET / HTTP/1.1\r\nHost: x\r\nCookie: ses"},
      {"inside a body", post("plan=month&pad=" + std::string(100, 'x')).substr(0, 150)},
      {"inside a chunk",
       "POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n10\r\nplan=mon"},
      {"between chunks",
       "POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nplan\r\n"},
  };
  for (const auto& c : cases) {
    const int before = echo.calls.load();
    support::Connection client(server.port(), 10s);
    client.send(c.sent);
    auto started = Clock::now();
    std::string reply;
    while (true) {
      char buf[4096];
      ssize_t n = ::recv(client.fd(), buf, sizeof buf, 0);
      if (n <= 0) {
        break;
      }
      reply.append(buf, static_cast<std::size_t>(n));
    }
    EXPECT_LT(Clock::now() - started, 8s) << c.name;
    EXPECT_EQ(echo.calls.load(), before) << c.name;
    EXPECT_EQ(reply, "") << c.name;
  }
  EXPECT_TRUE(server.waitUntilNoneOpen(5s));
  EXPECT_EQ(server.budgetUsed(), 0u);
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
         w.file->fd = common::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
         w.file->segments.push_back({"", 0, 32u << 20});
       }},
  };
  for (const auto& c : cases) {
    LocalServer server(c.handler, shortStall());
    support::Connection reader(server.port(), 10s);
    reader.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    char buf[1024];
    ASSERT_GT(::recv(reader.fd(), buf, sizeof buf, 0), 0) << c.name;  // the reply began
    // ...and is never read further. The loop publishes its counts once per turn, so "none
    // open" alone could be read before this connection was ever counted.
    EXPECT_TRUE(server.waitFor(
        [](const http::Stats& s) { return s.stalled == 1 && s.open == 0 && s.memoryUsed == 0; },
        8s))
        << c.name << ": the stalled reply still holds its connection or its memory";
  }
  std::remove(path.c_str());
}

// A budget of 1 MiB shared by every connection: 768 KiB for unfinished heads, large bodies
// and waiting replies, the rest kept for requests ready to be served.
http::Limits smallBudget() {
  http::Limits limits;
  limits.stall = 300ms;
  limits.memory = 1 << 20;
  return limits;
}

TEST(MemoryBudget, BodiesBeyondTheBudgetGetTheBusyReplyAndOthersAreServed) {
  EchoPlan echo;
  LocalServer server(echo.handler(), smallBudget());
  const std::string big = "plan=big&pad=" + std::string(500 << 10, 'x');

  // One client holds 500 KiB of an unfinished body: its whole length is taken at once.
  support::Connection holder(server.port(), 10s);
  std::string first = post(big);
  holder.send(std::string_view(first).substr(0, first.size() - 10));
  ASSERT_TRUE(server.waitFor([](const http::Stats& s) { return s.memoryUsed > (500u << 10); }));

  // A second body as large does not fit beside it: the busy reply, unread, and the
  // connection closes. A small form still fits in the quarter kept for ready requests.
  support::Connection second(server.port(), 10s);
  second.send(post(big));
  support::Reply refused = second.read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  EXPECT_TRUE(second.closedByPeer());
  EXPECT_EQ(support::rawRequest(server.port(), post("plan=small")).body, "plan=small");

  // Once the first finishes, a large body fits again.
  holder.send(std::string_view(first).substr(first.size() - 10));
  EXPECT_EQ(holder.read().body, "plan=big");
  ASSERT_TRUE(server.waitFor([](const http::Stats& s) { return s.memoryUsed == 0; }));
  EXPECT_EQ(support::rawRequest(server.port(), post(big)).body, "plan=big");
  EXPECT_TRUE(server.waitFor([](const http::Stats& s) { return s.memoryUsed == 0; }));
  EXPECT_EQ(server.stats().busy, 1u);
}

TEST(MemoryBudget, UnfinishedHeadsMakeRoomOldestFirstAndReadyRequestsAreServed) {
  EchoPlan echo;
  http::Limits limits = smallBudget();
  limits.stall = 60s;  // only the budget ends a head here
  limits.loops = 1;    // heads make room within their own loop
  LocalServer server(echo.handler(), limits);
  // Three unfinished heads of 300 KiB each do not fit in 768 KiB: the oldest goes.
  std::vector<std::unique_ptr<support::Connection>> holders;
  for (int i = 0; i < 3; ++i) {
    holders.push_back(std::make_unique<support::Connection>(server.port(), 10s));
    holders.back()->send("GET /?plan=" + std::to_string(i) +
                         " HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(300 << 10, 'h'));
    if (i < 2) {
      ASSERT_TRUE(server.waitFor([&](const http::Stats& s) {
        return s.memoryUsed > static_cast<std::size_t>(i + 1) * (300u << 10);
      })) << i;
    }
  }
  ASSERT_TRUE(server.waitFor([](const http::Stats& s) { return s.evicted == 1; }));
  EXPECT_TRUE(holders[0]->closedByPeer());
  // A request that comes whole is served meanwhile.
  EXPECT_EQ(support::rawRequest(server.port(), "GET /?plan=ok HTTP/1.1\r\nHost: x\r\n\r\n").body,
            "plan=ok");
  for (int i = 1; i < 3; ++i) {
    holders[static_cast<std::size_t>(i)]->send("\r\n\r\n");
    EXPECT_EQ(holders[static_cast<std::size_t>(i)]->read().body, "plan=" + std::to_string(i));
  }
  EXPECT_EQ(server.stats().evicted, 1u);
  // A head larger than the budget can ever hold is refused with 503.
  support::Reply refused = support::rawRequest(
      server.port(),
      "GET / HTTP/1.1\r\nHost: x\r\nX-Pad: " + std::string(900 << 10, 'h') + "\r\n\r\n");
  EXPECT_EQ(refused.status, 503);
  EXPECT_TRUE(server.waitFor([](const http::Stats& s) { return s.memoryUsed == 0; }));
}

TEST(MemoryBudget, AWaitingReplyBeyondTheBudgetEndsItsConnectionAtOnce) {
  http::Limits limits = smallBudget();
  limits.stall = 60s;  // so that only the budget can end the connection in time
  std::atomic<int> served{0};
  LocalServer server(
      [&](http::Response& w, http::Request&) {
        w.body.assign(8u << 20, 'r');
        ++served;
      },
      limits);
  support::Connection reader(server.port(), 10s);
  reader.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The request holds memory from its head until its connection ends, and the loop
  // publishes "open" once per turn: so only all three together say it ended.
  EXPECT_TRUE(server.waitFor(
      [&](const http::Stats& s) { return served == 1 && s.open == 0 && s.memoryUsed == 0; }, 8s));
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
  // A chunk that would take the body past what is kept ends the read at once: the form
  // is absent (only the query's fields), the rest is never read, and the connection closes.
  support::Connection huge(server.port(), 10s);
  huge.send(
      "POST /buy?plan=query HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\nffffffffffffffff\r\nplan=");
  auto started = Clock::now();
  EXPECT_EQ(huge.read().status, 200);
  EXPECT_LT(Clock::now() - started, 5s);
  EXPECT_TRUE(huge.closedByPeer());
  c.send("POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nplan=\r\nzz\r\n");
  EXPECT_EQ(c.read().status, 400);
  std::lock_guard lock(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"x||month", "x||query"}));
}

}  // namespace
