// Hostile clients against the real binary: replies nobody reads, uploads left
// unfinished, form bodies of millions of pairs, and descriptors running out. Resident
// memory stays below idle + 256 MiB and other clients are served meanwhile.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kGrowthBoundKiB = 256 * 1024;

// The sanitizer build keeps freed blocks in quarantine (256 MiB by default, and up to
// 1 MiB more per thread); a small one lets resident memory follow what the server holds.
std::map<std::string, std::string> smallQuarantine() {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited ? std::string(inherited) + ":" : std::string();
  return {{"ASAN_OPTIONS", options + "quarantine_size_mb=16:thread_local_quarantine_size_kb=64"}};
}

// A client socket that sends what it is told and reads only when asked. A small
// receive buffer makes a client that never reads stop the server's writes early.
class RawClient {
 public:
  explicit RawClient(int port, int receiveBuffer = 0) {
    fd_ = support::connectLoopback(port, receiveBuffer);
    if (fd_ < 0) {
      throw std::runtime_error("connect failed");
    }
    timeval limit{10, 0};  // no send in these tests may block for longer
    ::setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  }
  ~RawClient() { ::close(fd_); }
  RawClient(const RawClient&) = delete;
  RawClient& operator=(const RawClient&) = delete;

  // False once the server stops taking bytes (it closed, or refused the request).
  bool send(std::string_view bytes) { return stress::writeAll(fd_, bytes); }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// The highest resident memory of a process while this object lives.
class PeakMemory {
 public:
  explicit PeakMemory(pid_t pid) : pid_(pid) {
    sampler_ = std::thread([this] {
      while (!done_) {
        peak_ = std::max(peak_.load(), stress::residentKiB(pid_).value_or(0));
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  ~PeakMemory() { stop(); }
  long stop() {
    if (!done_.exchange(true)) {
      sampler_.join();
      peak_ = std::max(peak_.load(), stress::residentKiB(pid_).value_or(0));
    }
    return peak_;
  }

 private:
  pid_t pid_;
  std::atomic<bool> done_{false};
  std::atomic<long> peak_{0};
  std::thread sampler_;
};

// Resident memory after the server has answered a few requests.
long idleKiB(support::Storefront& sf) {
  support::get(sf.port(), "/");
  support::get(sf.port(), "/static/style.css");
  return stress::residentKiB(sf.process().pid()).value_or(0);
}

// Another client's visit: the home page, a static file, registering and signing in.
// Empty when all went well, else what failed.
std::string othersServed(int port, const std::string& who) {
  auto started = Clock::now();
  std::string failed;
  try {
    if (support::get(port, "/").status != 200) {
      failed += "home page; ";
    }
    if (support::get(port, "/static/style.css").status != 200) {
      failed += "stylesheet; ";
    }
    support::Reply reg =
        support::postForm(port, "/register", {{"email", who}, {"password", "pw-long-enough"}});
    support::Reply login =
        support::postForm(port, "/login", {{"email", who}, {"password", "pw-long-enough"}});
    if (reg.status != 303 || login.status != 303) {
      failed += "register and sign in; ";
    }
  } catch (const std::exception& e) {
    failed += e.what();
  }
  if (Clock::now() - started > 20s) {
    failed += "took over 20 s";
  }
  return failed;
}

// A working directory whose static/large.bin is 1 MiB.
std::filesystem::path treeWithLargeFile() {
  auto dir = support::copyOfProjectTree();
  std::ofstream(dir / "static" / "large.bin", std::ios::binary) << std::string(1 << 20, 'z');
  return dir;
}

// A request for 20,000 single bytes of that file: a multipart/byteranges reply of
// some 2.5 MB whose texts the server holds in memory, more than socket buffers take.
std::string manyRangesRequest() {
  std::string ranges = "bytes=0-0";
  for (int i = 1; i < 20000; ++i) {
    ranges += "," + std::to_string(2 * i) + "-" + std::to_string(2 * i);
  }
  return "GET /static/large.bin HTTP/1.1\r\nHost: x\r\nRange: " + ranges + "\r\n\r\n";
}

TEST(StressHostileClients, RepliesNobodyReadsDoNotPinTheProcessMemory) {
  stress::raiseDescriptorLimit(4096);
  const auto tree = treeWithLargeFile();
  support::Storefront sf(smallQuarantine(), tree);
  const int port = sf.port();
  const std::string request = manyRangesRequest();
  {
    support::Reply whole = support::rawRequest(port, request);
    ASSERT_EQ(whole.status, 206);
    ASSERT_GT(whole.body.size(), 2u << 20);
  }
  const long idle = idleKiB(sf);

  // 48 clients ask and never read. Each waits for its reply to begin, so that replies
  // are built a few at a time and what is measured is what they pin.
  PeakMemory peak(sf.process().pid());
  std::vector<std::unique_ptr<RawClient>> neverReading;
  std::mutex mu;
  std::vector<std::thread> attackers;
  for (int t = 0; t < 4; ++t) {
    attackers.emplace_back([&] {
      for (int i = 0; i < 12; ++i) {
        auto client = std::make_unique<RawClient>(port, 4096);
        client->send(request);
        pollfd p{client->fd(), POLLIN, 0};
        ::poll(&p, 1, 20000);
        std::lock_guard lock(mu);
        neverReading.push_back(std::move(client));
      }
    });
  }
  EXPECT_EQ(othersServed(port, "during@example.com"), "");
  for (auto& t : attackers) {
    t.join();
  }
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(othersServed(port, "after@example.com"), "");
  const long top = peak.stop();
  EXPECT_LT(top - idle, kGrowthBoundKiB) << "idle " << idle << " KiB, peak " << top << " KiB";
  RecordProperty("growth_kib", std::to_string(top - idle));
  EXPECT_FALSE(sf.process().waitExit(0ms).has_value()) << sf.process().stderrText();
  neverReading.clear();
  std::filesystem::remove_all(tree);
}

TEST(StressHostileClients, UnfinishedUploadsDoNotPinTheProcessMemory) {
  stress::raiseDescriptorLimit(4096);
  struct Case {
    std::string name;
    int clients;
    std::string head;  // each client sends it and then all but the last byte of the body
    std::size_t body;
  };
  const std::string pad = "X-Pad: " + std::string((1 << 20) - 100, 'p');
  const std::vector<Case> cases = {
      {"1 MiB header left open", 200, "GET / HTTP/1.1\r\nHost: x\r\n" + pad, 0},
      {"10 MiB form body", 20,
       "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 10485760\r\n\r\n",
       10u << 20},
      {"32 MiB multipart body", 20,
       "POST /register HTTP/1.1\r\nHost: x\r\nContent-Type: multipart/form-data; boundary=b\r\n"
       "Content-Length: 33554432\r\n\r\n",
       32u << 20},
  };
  for (const auto& c : cases) {
    support::Storefront sf(smallQuarantine());
    const int port = sf.port();
    const long idle = idleKiB(sf);
    PeakMemory peak(sf.process().pid());

    std::string body = "--b\r\nContent-Disposition: form-data; name=\"email\"\r\n\r\n";
    body.resize(c.body > 0 ? c.body - 1 : 0, 'e');
    std::vector<std::unique_ptr<RawClient>> uploads;
    std::vector<std::thread> senders;
    std::mutex mu;
    for (int t = 0; t < 4; ++t) {
      senders.emplace_back([&, t] {
        for (int i = t; i < c.clients; i += 4) {
          auto client = std::make_unique<RawClient>(port);
          // A server that refuses the upload may close before all of it is sent.
          if (client->send(c.head)) {
            client->send(body);
          }
          std::lock_guard lock(mu);
          uploads.push_back(std::move(client));
        }
      });
    }
    EXPECT_EQ(othersServed(port, "during@example.com"), "") << c.name;
    for (auto& s : senders) {
      s.join();
    }
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(othersServed(port, "after@example.com"), "") << c.name;
    const long top = peak.stop();
    EXPECT_LT(top - idle, kGrowthBoundKiB)
        << c.name << ": idle " << idle << " KiB, peak " << top << " KiB";
    RecordProperty("growth_kib_" + std::to_string(&c - cases.data()), std::to_string(top - idle));
    EXPECT_FALSE(sf.process().waitExit(0ms).has_value()) << c.name << "\n"
                                                         << sf.process().stderrText();
  }
}

TEST(StressHostileClients, FormBodiesOfMillionsOfPairsParseInLinearMemory) {
  support::Storefront sf(smallQuarantine());
  const int port = sf.port();
  const long idle = idleKiB(sf);
  std::string pairs;
  pairs.reserve(10u << 20);
  while (pairs.size() < (10u << 20)) {
    pairs += "a&";
  }

  PeakMemory peak(sf.process().pid());
  std::vector<std::future<int>> logins;
  for (int i = 0; i < 10; ++i) {
    logins.push_back(std::async(std::launch::async, [&] {
      support::Connection c(port, 120s);
      try {
        c.send(
            "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
            "Content-Length: " +
            std::to_string(pairs.size()) + "\r\n\r\n" + pairs);
      } catch (const std::runtime_error&) {
        // A body the budget cannot hold is answered busy at once and the connection
        // closed; on a slow machine the close can come while the body is still going out.
        return 503;
      }
      return c.read().status;
    }));
  }
  EXPECT_EQ(othersServed(port, "meanwhile@example.com"), "");
  // The sign-in page again (the form holds no credentials), or, for bodies the memory
  // budget cannot hold beside the others, the busy page.
  int parsed = 0;
  for (auto& login : logins) {
    const int status = login.get();
    EXPECT_TRUE(status == 200 || status == 503) << status;
    parsed += status == 200 ? 1 : 0;
  }
  EXPECT_GE(parsed, 1);
  const long top = peak.stop();
  EXPECT_LT(top - idle, kGrowthBoundKiB) << "idle " << idle << " KiB, peak " << top << " KiB";
  RecordProperty("growth_kib", std::to_string(top - idle));
}

// The storefront started with 256 descriptors, soft and hard. (Lowering the limit under
// a running server would take every descriptor, which the sanitizer build cannot take:
// its vtable check probes memory through a pipe and reports false errors without one.)
TEST(StressHostileClients, MoreConnectionsThanDescriptorsAreServedAndTheLongestIdleMakeRoom) {
  stress::raiseDescriptorLimit(4096);
  support::Storefront sf(smallQuarantine(), std::nullopt, rlimit{256, 256});
  const pid_t pid = sf.process().pid();
  const int port = sf.port();
  const long idle = idleKiB(sf);
  PeakMemory peak(pid);

  // More connections than descriptors: each is answered, and the longest idle ones close
  // to make room, before the descriptors run out.
  std::vector<std::unique_ptr<support::Connection>> clients;
  for (int i = 0; i < 300; ++i) {
    clients.push_back(std::make_unique<support::Connection>(port, 10s));
    clients.back()->send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(clients.back()->read().status, 200) << i;
  }
  // Each loop keeps its share of the descriptors: the rest, the longest idle, were closed.
  std::size_t closed = 0;
  for (const auto& c : clients) {
    pollfd p{c->fd(), POLLRDHUP, 0};
    closed += ::poll(&p, 1, 0) > 0 ? 1 : 0;
  }
  EXPECT_GE(closed, 300u - 256u);
  // The open connections keep being served, files opened included: a reserve of
  // descriptors stays for what requests open.
  for (std::size_t k = clients.size() - 10; k < clients.size(); ++k) {
    auto& conn = *clients[k];
    conn.send("GET /static/style.css HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(conn.read().status, 200) << "a request on an open connection";
  }
  support::Connection fresh(port, 10s);
  fresh.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(fresh.read().status, 200) << "a new connection";

  const long top = peak.stop();
  EXPECT_LT(top - idle, kGrowthBoundKiB);
  // Descriptors never ran out: nothing to report.
  EXPECT_EQ(sf.process().stderrText().find("http: "), std::string::npos)
      << sf.process().stderrText();
  clients.clear();
}

TEST(StressHostileClients, TheSoftDescriptorLimitIsRaisedToTheHardOne) {
  support::Storefront sf({}, std::nullopt, rlimit{512, 2048});
  std::ifstream limits("/proc/" + std::to_string(sf.process().pid()) + "/limits");
  std::string line;
  std::string found;
  while (std::getline(limits, line)) {
    if (line.starts_with("Max open files")) {
      found = line;
    }
  }
  EXPECT_NE(found.find("2048                 2048"), std::string::npos) << found;
}

}  // namespace
