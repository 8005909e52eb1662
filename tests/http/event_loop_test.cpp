// The event loops in process: connections wait without threads, requests are read however
// they arrive (pipelined, split, with the client's end), handlers on executors hand their
// connection back, the stall deadlines hold, admission closes the oldest unfinished heads
// first, and stopping lets requests in flight finish.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/executor.h"
#include "support/http_client.h"
#include "support/in_process_server.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

void hello(http::Response& w, http::Request& r) {
  w.headers.set("Content-Type", "text/plain");
  w.body = "hello " + std::string(r.path);
}

std::string getOn(support::Connection& c, std::string_view path) {
  c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return c.read().body;
}

// Threads of this process now.
int threadCount() {
  int n = 0;
  if (DIR* d = ::opendir("/proc/self/task")) {
    while (dirent* e = ::readdir(d)) {
      n += e->d_name[0] != '.' ? 1 : 0;
    }
    ::closedir(d);
  }
  return n;
}

// A gate handlers wait at until the test opens it.
class Gate {
 public:
  void wait() {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait_for(lock, 10s, [&] { return open_; });
  }
  bool awaitWaiting(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return waiting_ >= n; });
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int waiting_ = 0;
  bool open_ = false;
};

TEST(EventLoop, WaitingConnectionsHoldNoThread) {
  support::InProcessServer server(hello);
  const int before = threadCount();
  std::vector<std::unique_ptr<support::Connection>> conns;
  for (int i = 0; i < 300; ++i) {
    conns.push_back(std::make_unique<support::Connection>(server.port(), 5s));
    if (i % 3 == 0) {
      conns.back()->send("GET / HTTP/1.1\r\nHo");  // an unfinished head
    } else if (i % 3 == 1) {
      EXPECT_EQ(getOn(*conns.back(), "/k"), "hello /k");  // kept alive after a reply
    }
  }
  ASSERT_TRUE(server.waitFor([](const http::Stats& s) { return s.open == 300; }));
  EXPECT_EQ(threadCount(), before);
  support::Connection fresh(server.port(), 5s);
  EXPECT_EQ(getOn(fresh, "/fresh"), "hello /fresh");
}

TEST(EventLoop, PipelinedSplitAndEndedRequestsAreAllAnswered) {
  support::InProcessServer server(hello);
  support::Connection c(server.port(), 5s);
  // Two requests in one write: the second is served from what was read with the first.
  c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /1");
  EXPECT_EQ(c.read().body, "hello /2");
  // Many pipelined requests whose reads end exactly where a request does.
  std::string many;
  for (int i = 0; i < 3000; ++i) {
    std::string head = "GET /p" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\nX-Pad: ";
    head.append(512 - head.size() - 4, 'p').append("\r\n\r\n");
    many += head;
  }
  std::thread writer([&] {
    try {
      c.send(many);
    } catch (const std::exception&) {
      // seen below as replies missing
    }
  });
  int answered = 0;
  try {
    while (answered < 3000 && c.read().body == "hello /p" + std::to_string(answered)) {
      ++answered;
    }
  } catch (const std::exception&) {
    // a reply that never came: counted short
  }
  writer.join();
  EXPECT_EQ(answered, 3000);
  // A head that arrives in pieces.
  c.send("GET /3 HT");
  std::this_thread::sleep_for(50ms);
  c.send("TP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /3");
  // Requests and the end of the client's stream together: answered, then closed.
  for (int requests : {1, 2}) {
    support::Connection ended(server.port(), 5s);
    std::string bytes;
    for (int i = 0; i < requests; ++i) {
      bytes += "GET /h" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    ended.send(bytes);
    ::shutdown(ended.fd(), SHUT_WR);
    for (int i = 0; i < requests; ++i) {
      EXPECT_EQ(ended.read().body, "hello /h" + std::to_string(i)) << requests;
    }
    EXPECT_TRUE(ended.closedByPeer()) << requests;
  }
  // A malformed request is answered, then the connection closes.
  c.send("BROKEN\r\n\r\n");
  EXPECT_EQ(c.read().status, 400);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(server.waitUntilNoneOpen());
}

TEST(EventLoop, ConnectionsOpenedAndClosedInQuickSuccessionEachGetTheirOwnReplies) {
  common::Executor executor("test", 2, 64);
  support::InProcessServer server(hello, {}, [&](http::Request& r) -> http::Lane {
    return r.path.ends_with("b") ? http::Lane{&executor, r.path} : http::Lane{};
  });
  constexpr int kClients = 6, kRounds = 150;
  std::atomic<int> wrong{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < kClients; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        support::Connection c(server.port(), 5s);
        const std::string path = "/" + std::to_string(t) + "-" + std::to_string(i);
        if (getOn(c, path) != "hello " + path || getOn(c, path + "b") != "hello " + path + "b") {
          wrong.fetch_add(1);
        }
        if (i % 2 == 0) {
          c.send("GET /half");  // closes with a request half sent
        }
      }
    });
  }
  for (auto& t : clients) {
    t.join();
  }
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_TRUE(server.waitUntilNoneOpen());
  EXPECT_EQ(server.budgetUsed(), 0u);
}

TEST(EventLoop, ARequestBehindOneOnAnExecutorIsServedAfterIt) {
  common::Executor executor("test", 1, 4);
  Gate gate;
  support::InProcessServer server(
      [&](http::Response& w, http::Request& r) {
        if (r.path == "/slow") {
          gate.wait();
        }
        w.body = "done " + std::string(r.path);
      },
      {},
      [&](http::Request& r) -> http::Lane {
        return r.path == "/slow" ? http::Lane{&executor, ""} : http::Lane{};
      });
  support::Connection c(server.port(), 5s);
  c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.awaitWaiting(1));
  c.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n");
  // Others are served meanwhile, on the loop.
  EXPECT_EQ(support::get(server.port(), "/other").body, "done /other");
  gate.open();
  EXPECT_EQ(c.read().body, "done /slow");
  EXPECT_EQ(c.read().body, "done /next");
}

TEST(EventLoop, AFullExecutorAnswersBusyAtOnceAndOneKeyCannotCrowdOutAnother) {
  // One thread and two places: the first request runs, two wait, the fourth of the same
  // key is refused at once; another key's request takes the newest place of the first.
  common::Executor executor("test", 1, 2);
  Gate gate;
  std::mutex mu;
  std::vector<std::string> ran;
  support::InProcessServer server(
      [&](http::Response& w, http::Request& r) {
        gate.wait();
        std::lock_guard lock(mu);
        ran.push_back(r.rawQuery);
        w.body = "ran " + r.rawQuery;
      },
      {},
      [&](http::Request& r) -> http::Lane {
        return {&executor, r.formValue("key")};
      });
  std::vector<std::unique_ptr<support::Connection>> conns;
  auto send = [&](const std::string& query) {
    conns.push_back(std::make_unique<support::Connection>(server.port(), 10s));
    conns.back()->send("GET /?" + query + " HTTP/1.1\r\nHost: x\r\n\r\n");
  };
  send("key=a&n=1");
  ASSERT_TRUE(gate.awaitWaiting(1));
  send("key=a&n=2");
  ASSERT_TRUE(server.waitFor([&](const http::Stats&) { return executor.queued() == 1; }));
  send("key=a&n=3");
  ASSERT_TRUE(server.waitFor([&](const http::Stats&) { return executor.queued() == 2; }));
  send("key=a&n=4");
  support::Reply refused = conns[3]->read();
  EXPECT_EQ(refused.status, 503);
  EXPECT_EQ(refused.header("Retry-After"), "5");
  send("key=b&n=5");  // takes the place of a's newest (n=3), which is answered busy
  EXPECT_EQ(conns[2]->read().status, 503);
  gate.open();
  EXPECT_EQ(conns[0]->read().body, "ran key=a&n=1");
  EXPECT_EQ(conns[1]->read().body, "ran key=a&n=2");
  EXPECT_EQ(conns[4]->read().body, "ran key=b&n=5");
  EXPECT_EQ(server.stats().busy, 2u);
  // Refused and dropped connections stay usable.
  EXPECT_EQ(getOn(*conns[3], "/?key=c").substr(0, 3), "ran");
}

TEST(EventLoop, StallDeadlinesCountFromTheLastByteThatMoved) {
  http::Limits limits;
  limits.stall = 2s;
  support::InProcessServer server(hello, limits);
  // A head whose next byte comes well within the limit is served...
  support::Connection served(server.port(), 10s);
  served.send("GET /in-time HTTP/1.1\r\n");
  std::this_thread::sleep_for(1200ms);
  served.send("Host: x\r\n");
  std::this_thread::sleep_for(1200ms);  // 2.4 s since the head began
  served.send("\r\n");
  EXPECT_EQ(served.read().body, "hello /in-time");
  // ...one that stops for longer than the limit is closed without a reply.
  support::Connection late(server.port(), 10s);
  late.send("GET /late HTTP/1.1\r\n");
  const auto started = Clock::now();
  EXPECT_TRUE(late.closedByPeer());
  const auto waited = Clock::now() - started;
  EXPECT_GE(waited, 1900ms);
  EXPECT_LT(waited, 6s);
  EXPECT_EQ(server.stats().stalled, 1u);
}

TEST(EventLoop, AReplyTakenSlowlyButSteadilyIsNeverCut) {
  http::Limits limits;
  limits.stall = 1s;
  support::InProcessServer server(
      [](http::Response& w, http::Request&) { w.body.assign(256u << 10, 'r'); }, limits);
  // A small receive window: the reply waits on the client many times over.
  support::Connection c(server.port(), 10s);
  int small = 4096;
  ::setsockopt(c.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  std::size_t got = 0;
  const auto started = Clock::now();
  char buf[256 << 10];
  while (got <= (256u << 10) && Clock::now() - started < 60s) {
    std::this_thread::sleep_for(100ms);  // within the limit each time
    const ssize_t n = ::recv(c.fd(), buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) {
      break;
    }
    got += n > 0 ? static_cast<std::size_t>(n) : 0;
  }
  EXPECT_GT(got, 256u << 10);             // the head and the whole body
  EXPECT_GT(Clock::now() - started, 2s);  // it waited on the client longer than the limit
  EXPECT_EQ(server.stats().stalled, 0u);
}

TEST(EventLoop, TooManyUnfinishedHeadsOrConnectionsCloseTheOldestFirst) {
  http::Limits limits;
  limits.loops = 1;  // the order is a loop's own
  limits.unfinishedHeads = 3;
  limits.connections = 6;
  support::InProcessServer server(hello, limits);
  std::vector<std::unique_ptr<support::Connection>> heads;
  for (int i = 0; i < 4; ++i) {
    heads.push_back(std::make_unique<support::Connection>(server.port(), 5s));
    heads.back()->send("GET /h" + std::to_string(i) + " HTTP/1.1\r\n");
    ASSERT_TRUE(server.waitFor([&](const http::Stats& s) {
      return s.unfinishedHeads + s.evicted == static_cast<std::size_t>(i + 1);
    }));
  }
  EXPECT_TRUE(heads[0]->closedByPeer());
  // Idle connections up to the limit of six open; past it the oldest unfinished head
  // goes first.
  std::vector<std::unique_ptr<support::Connection>> idle;
  for (int i = 0; i < 5; ++i) {
    idle.push_back(std::make_unique<support::Connection>(server.port(), 5s));
    EXPECT_EQ(getOn(*idle.back(), "/i"), "hello /i");
  }
  EXPECT_TRUE(heads[1]->closedByPeer());
  EXPECT_TRUE(heads[2]->closedByPeer());
  heads[3]->send("Host: x\r\n\r\n");
  EXPECT_EQ(heads[3]->read().body, "hello /h3");
  // With no unfinished head left, the next connection ends the longest idle one.
  support::Connection last(server.port(), 5s);
  EXPECT_EQ(getOn(last, "/last"), "hello /last");
  EXPECT_TRUE(idle[0]->closedByPeer());
  EXPECT_EQ(server.stats().evicted, 4u);
}

TEST(EventLoop, StoppingClosesIdleConnectionsAndLetsRequestsInFlightFinish) {
  common::Executor executor("test", 1, 4);
  Gate gate;
  auto server = std::make_unique<support::InProcessServer>(
      [&](http::Response& w, http::Request& r) {
        if (r.path == "/slow") {
          gate.wait();
        }
        w.body = "done";
      },
      http::Limits{},
      [&](http::Request& r) -> http::Lane {
        return r.path == "/slow" ? http::Lane{&executor, ""} : http::Lane{};
      });
  support::Connection idle(server->port(), 5s);
  EXPECT_EQ(getOn(idle, "/"), "done");
  support::Connection busy(server->port(), 5s);
  busy.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(gate.awaitWaiting(1));
  server->server().stop(10s);
  EXPECT_TRUE(idle.closedByPeer());
  std::thread opener([&] {
    std::this_thread::sleep_for(200ms);
    gate.open();
  });
  support::Reply r = busy.read();
  EXPECT_EQ(r.body, "done");
  EXPECT_EQ(r.header("Connection"), "close");
  EXPECT_TRUE(busy.closedByPeer());
  opener.join();
  const auto start = Clock::now();
  server.reset();
  EXPECT_LT(Clock::now() - start, 5s);
}

}  // namespace

namespace {

// Records what every request came to.
class Observed final : public http::Site {
 public:
  void serve(http::Response& w, http::Request& r) const override {
    w.servedBy = "/route";
    w.headers.set("X-Request-Id", "id-" + std::string(r.path));
    w.body.assign(r.path == "/big" ? (8u << 20) : 5u, 'x');
  }
  bool observes() const override { return true; }
  void exchanged(const http::Exchanged& e) const override {
    std::lock_guard lock(mu);
    seen.push_back(e);
  }
  mutable std::mutex mu;
  mutable std::vector<http::Exchanged> seen;
};

TEST(EventLoop, EachRequestIsReportedOnceItsReplyIsSentOrCut) {
  Observed site;
  http::Limits limits;
  limits.stall = 500ms;
  support::InProcessServer server(site, limits);
  support::Connection c(server.port(), 5s);
  c.send(
      "GET /small?q=1 HTTP/1.1\r\nHost: x\r\nX-Forwarded-For: 10.0.0.1\r\n"
      "X-Forwarded-For: 10.0.0.2\r\n\r\n");
  support::Reply r = c.read();
  // A reply the client stops taking is reported as cut short.
  support::Connection stalled(server.port(), 5s);
  int small = 4096;
  ::setsockopt(stalled.fd(), SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  stalled.send("GET /big HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_TRUE(server.waitFor([&](const http::Stats&) {
    std::lock_guard lock(site.mu);
    return site.seen.size() == 2;
  }));
  std::lock_guard lock(site.mu);
  const http::Exchanged& first = site.seen[0];
  EXPECT_EQ(first.method, "GET");
  EXPECT_EQ(first.target, "/small?q=1");
  EXPECT_EQ(first.remoteAddr, "127.0.0.1");
  EXPECT_EQ(first.forwardedFor, "10.0.0.1, 10.0.0.2");
  EXPECT_EQ(first.requestId, "id-/small");
  EXPECT_EQ(first.servedBy, "/route");
  EXPECT_EQ(first.status, 200);
  EXPECT_EQ(first.bytes, r.raw.size());
  EXPECT_TRUE(first.complete);
  const http::Exchanged& second = site.seen[1];
  EXPECT_FALSE(second.complete);
  EXPECT_LT(second.bytes, 8u << 20);
  EXPECT_GE(second.took, 400ms);
}

}  // namespace
