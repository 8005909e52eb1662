// The connection pool in process: connections waiting for their next request hold
// no thread, handlers that block make the pool grow instead of stalling everyone,
// closing is reported once per connection, and the pool stops with connections open.
#include "http/dispatcher.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "common/blocking.h"
#include "support/http_client.h"
#include "support/sockets.h"

namespace {

using namespace std::chrono_literals;

// A loopback listener whose accepted connections go to a dispatcher of `threads`.
class PooledServer {
 public:
  PooledServer(http::Handler handler, std::size_t threads, http::Limits limits = {})
      : budget_(limits.sharedMemory) {
    dispatcher_ = std::make_unique<http::Dispatcher>(
        std::move(handler), [](std::string_view) {}, limits, budget_,
        [this] { closed_.fetch_add(1); }, threads);
    if (!dispatcher_->start()) {
      throw std::runtime_error("dispatcher does not start");
    }
    const support::Listening listening = support::listenLoopback(1024);
    listenFd_ = listening.fd;
    port_ = listening.port;
    acceptor_ = std::thread([this] {
      while (true) {
        const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
          return;
        }
        dispatcher_->add(fd);
      }
    });
  }
  ~PooledServer() {
    ::shutdown(listenFd_, SHUT_RDWR);
    acceptor_.join();
    ::close(listenFd_);
    dispatcher_.reset();
  }

  int port() const { return port_; }
  http::Dispatcher& dispatcher() { return *dispatcher_; }
  int closed() const { return closed_.load(); }
  // Waits until `n` connections have been reported closed; false at the deadline.
  bool waitClosed(int n, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (closed_.load() < n) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

 private:
  http::MemoryBudget budget_;
  std::unique_ptr<http::Dispatcher> dispatcher_;
  std::atomic<int> closed_{0};
  int listenFd_ = -1;
  int port_ = 0;
  std::thread acceptor_;
};

void hello(http::Response& w, http::Request& r) {
  w.headers.set("Content-Type", "text/plain");
  w.body = "hello " + std::string(r.path);
}

std::string getOn(support::Connection& c, std::string_view path) {
  c.send("GET " + std::string(path) + " HTTP/1.1\r\nHost: x\r\n\r\n");
  return c.read().body;
}

TEST(Dispatcher, WaitingConnectionsHoldNoThread) {
  PooledServer server(hello, 2);
  std::vector<std::unique_ptr<support::Connection>> conns;
  for (int i = 0; i < 200; ++i) {
    conns.push_back(std::make_unique<support::Connection>(server.port(), 5s));
    ASSERT_EQ(getOn(*conns.back(), "/a"), "hello /a");
  }
  // Each connection now waits for its next request; the pool stays small.
  EXPECT_LT(server.dispatcher().threads(), 20u);
  // And every one of them is served again, in an order unlike the first.
  for (int i = 199; i >= 0; --i) {
    ASSERT_EQ(getOn(*conns[i], "/b"), "hello /b") << i;
  }
  EXPECT_EQ(server.closed(), 0);
  conns.clear();
  EXPECT_TRUE(server.waitClosed(200));
  EXPECT_EQ(server.closed(), 200);
}

TEST(Dispatcher, BlockedHandlersMakeThePoolGrow) {
  // Each request waits until all eight are being handled at once, which a pool that
  // stayed at its two threads could never do. A wait marked as one has a spare stand
  // in at once; an unmarked one is noticed by the watcher. The later rounds find the
  // threads of the first waiting as spares.
  constexpr int kClients = 8;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  auto gather = [&](http::Response& w, http::Request& r) {
    std::optional<common::Blocking> marked;
    if (r.path == "/marked") {
      marked.emplace();
    }
    std::unique_lock lock(mu);
    const int round = inside / kClients;
    ++inside;
    cv.notify_all();
    const bool all = cv.wait_for(lock, 10s, [&] { return inside >= (round + 1) * kClients; });
    w.body = all ? "together" : "alone";
  };
  PooledServer server(gather, 2);
  for (const char* path : {"/marked", "/unmarked", "/marked"}) {
    std::vector<std::string> bodies(kClients);
    std::vector<std::thread> clients;
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] { bodies[i] = support::get(server.port(), path).body; });
    }
    for (auto& t : clients) {
      t.join();
    }
    for (const auto& body : bodies) {
      EXPECT_EQ(body, "together") << path;
    }
    EXPECT_GE(server.dispatcher().threads(), static_cast<std::size_t>(kClients)) << path;
  }
}

TEST(Dispatcher, PipelinedAndSplitRequestsOnAParkedConnection) {
  PooledServer server(hello, 2);
  support::Connection c(server.port(), 5s);
  // Two requests in one write: the second is served from what was read with the first.
  c.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\nGET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /1");
  EXPECT_EQ(c.read().body, "hello /2");
  // Pipelined requests of 512 bytes each, the size of a first read: each read ends
  // exactly where a request does, with more left in the socket that will not be
  // reported again. It must be read on all the same.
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
  // A head that arrives in pieces after the connection parked.
  c.send("GET /3 HT");
  std::this_thread::sleep_for(50ms);
  c.send("TP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello /3");
  // A malformed request on a parked connection is still answered, then closed.
  c.send("BROKEN\r\n\r\n");
  EXPECT_EQ(c.read().status, 400);
  EXPECT_TRUE(c.closedByPeer());
  EXPECT_TRUE(server.waitClosed(1));
}

TEST(Dispatcher, ARequestThatArrivesWhileThePreviousIsServedIsNotLost) {
  // The socket is reported once when bytes arrive; bytes that arrive while a worker
  // serves the connection are reported to another worker, and must not be dropped.
  std::mutex mu;
  std::condition_variable cv;
  bool inFirst = false, release = false;
  auto slowFirst = [&](http::Response& w, http::Request& r) {
    if (r.path == "/first") {
      std::unique_lock lock(mu);
      inFirst = true;
      cv.notify_all();
      cv.wait_for(lock, 5s, [&] { return release; });
    }
    w.body = "done " + std::string(r.path);
  };
  PooledServer server(slowFirst, 2);
  for (int round = 0; round < 20; ++round) {
    support::Connection c(server.port(), 5s);
    {
      std::lock_guard lock(mu);
      inFirst = release = false;
    }
    c.send("GET /first HTTP/1.1\r\nHost: x\r\n\r\n");
    {
      std::unique_lock lock(mu);
      ASSERT_TRUE(cv.wait_for(lock, 5s, [&] { return inFirst; }));
    }
    c.send("GET /second HTTP/1.1\r\nHost: x\r\n\r\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 3));  // lets it be reported
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
    EXPECT_EQ(c.read().body, "done /first") << round;
    EXPECT_EQ(c.read().body, "done /second") << round;
  }
}

TEST(Dispatcher, AClientThatStopsSendingAfterItsRequestsIsAnsweredThenClosed) {
  // The request and the end of the client's stream arrive together and are reported
  // once: the connection must not wait for more after the replies.
  PooledServer server(hello, 2);
  for (int requests : {1, 2}) {
    support::Connection c(server.port(), 5s);
    std::string bytes;
    for (int i = 0; i < requests; ++i) {
      bytes += "GET /h" + std::to_string(i) + " HTTP/1.1\r\nHost: x\r\n\r\n";
    }
    c.send(bytes);
    ::shutdown(c.fd(), SHUT_WR);
    for (int i = 0; i < requests; ++i) {
      EXPECT_EQ(c.read().body, "hello /h" + std::to_string(i)) << requests;
    }
    EXPECT_TRUE(c.closedByPeer()) << requests;
  }
  EXPECT_TRUE(server.waitClosed(2));
}

TEST(Dispatcher, ConnectionsOpenedAndClosedInQuickSuccessionEachGetTheirOwnReplies) {
  // Closed connections' places are reused; a readiness report about a connection that
  // has just closed must never reach the one that took its place.
  PooledServer server(hello, 2);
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
  EXPECT_TRUE(server.waitClosed(kClients * kRounds));
}

TEST(Dispatcher, StopsWithParkedAndBusyConnections) {
  std::atomic<bool> entered{false};
  auto readsBody = [&](http::Response& w, http::Request& r) {
    entered = true;
    const auto body = r.body->readAll(1 << 20);  // never comes: ends when the pool stops
    w.body = body ? *body : "";
  };
  auto server = std::make_unique<PooledServer>(readsBody, 2);
  support::Connection parked(server->port(), 5s);
  parked.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(parked.read().status, 200);
  support::Connection busy(server->port(), 5s);
  busy.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\nabc");
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!entered && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(5ms);
  }
  ASSERT_TRUE(entered);
  const auto start = std::chrono::steady_clock::now();
  server.reset();  // must not wait for the stall limit (60 s) or the parked client
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_TRUE(parked.closedByPeer());
}

}  // namespace
