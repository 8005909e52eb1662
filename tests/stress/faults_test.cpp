// Faults the storefront must survive: a remote service that hangs, resets, answers garbage,
// streams without end or inflates hugely, and clients that vanish mid-request, mid-body
// and mid-reply. After each, the process keeps serving and its tables stay consistent.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous for a sanitizer build (its allocator keeps freed blocks for a while), yet far
// below what an uncapped reader would need for the bomb below.
constexpr long kMemoryBoundKiB = 300 * 1024;

enum class Mode { kGood, kHang, kReset, kGarbage, kEndless, kGzipBomb };

// A body that inflates from about 512 KiB to 512 MiB: a config string of 512 Mi letters,
// more than the memory bound below, so only a cap on decoded bytes keeps within it.
const std::string& gzipBomb() {
  static const std::string bomb = [] {
    std::string out;
    FILE* p = ::popen(
        "{ printf '{\"config\":\"'; head -c 536870912 /dev/zero | tr '\\0' a; printf '\"}'; } | "
        "gzip -9 -c",
        "r");
    if (p == nullptr) {
      return out;
    }
    char buf[65536];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) {
      out.append(buf, n);
    }
    ::pclose(p);
    return out;
  }();
  return bomb;
}

// Answers each purchase according to the mode set at the time it arrives.
void answer(int fd, const std::atomic<bool>& stopping, Mode mode) {
  std::string request = stress::readRequest(fd);
  switch (mode) {
    case Mode::kGood: {
      stress::writeAll(fd,
                       "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 18\r\n"
                       "Connection: close\r\n\r\n{\"config\":\"good\"}\n");
      return;
    }
    case Mode::kHang:
      // Accepts, reads, never answers: waits until the client gives up or the test ends.
      while (!stopping) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 100) > 0) {
          char c;
          if (::recv(fd, &c, 1, 0) <= 0) {
            return;
          }
        }
      }
      return;
    case Mode::kReset: {
      linger hard{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
      return;
    }
    case Mode::kGarbage: {
      static constexpr char kGarbage[] =
          "\x00\xff\x16\x03 this is not HTTP\r\n\r\n{\"config\":\"x\"}";
      stress::writeAll(fd, std::string_view(kGarbage, sizeof kGarbage - 1));
      return;
    }
    case Mode::kEndless: {
      if (!stress::writeAll(fd,
                            "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"
                            "Connection: close\r\n\r\n{\"config\":\"")) {
        return;
      }
      const std::string block(64 * 1024, 'a');
      // Bounded all the same (1 GiB), in case the client never stops reading.
      for (int i = 0; i < 16384 && !stopping; ++i) {
        if (!stress::writeAll(fd, block)) {
          return;
        }
      }
      return;
    }
    case Mode::kGzipBomb: {
      const std::string& body = gzipBomb();
      stress::writeAll(
          fd,
          "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
          "Content-Length: " +
              std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body);
      return;
    }
  }
}

// The storefront wired to a service whose behaviour the test switches.
class StressRemoteFaults : public ::testing::Test {
 protected:
  void SetUp() override {
    service_ = std::make_unique<support::LoopbackServer>(
        [this](const support::LoopbackServer::Connection& c) {
          answer(c.fd, c.stopping, mode_.load());
        },
        stress::kServiceOptions);
    sf_ = std::make_unique<support::Storefront>(std::map<std::string, std::string>{
        {"API_BASE_URL", service_->baseURL()}, {"API_KEY", "fault-key"}});
  }
  void TearDown() override {
    sf_.reset();  // the storefront goes first, closing its connections to the service
    service_.reset();
  }
  int port() { return sf_->port(); }
  pid_t pid() { return sf_->process().pid(); }
  bool alive() { return !sf_->process().waitExit(0ms).has_value(); }

  std::atomic<Mode> mode_{Mode::kGood};
  std::unique_ptr<support::LoopbackServer> service_;
  std::unique_ptr<support::Storefront> sf_;
};

// Every page other than the purchase answers promptly.
void expectOtherPagesAnswer(int port, const std::string& token, const std::string& tag) {
  auto started = Clock::now();
  EXPECT_EQ(support::get(port, "/").status, 200) << tag;
  EXPECT_EQ(support::get(port, "/login").status, 200) << tag;
  EXPECT_EQ(support::get(port, "/cabinet", {{"Cookie", stress::cookie(token)}}).status, 200) << tag;
  EXPECT_EQ(support::get(port, "/static/style.css").status, 200) << tag;
  EXPECT_LT(Clock::now() - started, 5s) << tag;
}

TEST_F(StressRemoteFaults, HangingServiceFailsAtTheTimeLimitWhileEveryOtherPageAnswers) {
  const std::string token = support::signUpAndIn(port(), "hang@example.com");
  mode_ = Mode::kHang;
  auto started = Clock::now();
  auto purchase =
      std::async(std::launch::async, [&] { return stress::buy(port(), token, "month", 40s); });

  // While the purchase waits, others register, sign in and browse.
  int round = 0;
  while (purchase.wait_for(0s) != std::future_status::ready && Clock::now() - started < 30s) {
    const std::string other =
        support::signUpAndIn(port(), "browse" + std::to_string(round++) + "@example.com");
    expectOtherPagesAnswer(port(), other, "while the service hangs");
    std::this_thread::sleep_for(500ms);
  }
  support::Reply r = purchase.get();
  auto took = Clock::now() - started;
  EXPECT_GE(round, 5) << "pages kept answering during the wait";
  EXPECT_EQ(r.status, 200) << r.raw;
  EXPECT_NE(r.body.find("API error: Post "), std::string::npos) << r.body;
  EXPECT_NE(r.body.find("awaiting headers"), std::string::npos) << r.body;
  EXPECT_GE(took, 14s);
  EXPECT_LT(took, 25s);
  EXPECT_TRUE(alive());

  mode_ = Mode::kGood;
  EXPECT_EQ(stress::buy(port(), token, "year").status, 303);
  auto page = support::get(port(), "/cabinet", {{"Cookie", stress::cookie(token)}});
  EXPECT_EQ(stress::listedPlans(page.body), std::vector<std::string>{"year"});
}

TEST_F(StressRemoteFaults, ResetsGarbageEndlessAndInflatingRepliesFailAndMemoryStaysBounded) {
  ASSERT_GT(gzipBomb().size(), 1000u);
  ASSERT_LT(gzipBomb().size(), 2u << 20);
  const std::string token = support::signUpAndIn(port(), "faults@example.com");

  struct Case {
    Mode mode;
    std::string name;
    std::string want;  // in the failure text shown after "API error: "
  };
  const std::vector<Case> cases = {
      {Mode::kReset, "reset", "API error: "},
      {Mode::kGarbage, "garbage", "API error: "},
      {Mode::kEndless, "endless body", "API error: reply too large"},
      {Mode::kGzipBomb, "gzip bomb", "API error: reply too large"},
  };
  std::vector<std::string> bought;
  for (const auto& c : cases) {
    mode_ = Mode::kGood;
    const std::string plan = "before " + c.name;
    ASSERT_EQ(stress::buy(port(), token, plan).status, 303) << c.name;
    bought.push_back(plan);

    mode_ = c.mode;
    std::atomic<bool> done{false};
    long peak = 0;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak, stress::residentKiB(pid()).value_or(0));
        std::this_thread::sleep_for(10ms);
      }
    });
    support::Reply r = stress::buy(port(), token, "fails with " + c.name);
    done = true;
    sampler.join();
    peak = std::max(peak, stress::residentKiB(pid()).value_or(0));

    EXPECT_EQ(r.status, 200) << c.name << "\n" << r.raw;
    EXPECT_NE(r.body.find(c.want), std::string::npos) << c.name << "\n" << r.body;
    EXPECT_EQ(r.body.find("fault-key"), std::string::npos) << c.name;
    EXPECT_LT(peak, kMemoryBoundKiB) << c.name << ": resident memory peaked at " << peak << " KiB";
    RecordProperty("peak_kib_" + std::to_string(static_cast<int>(c.mode)), std::to_string(peak));
    ASSERT_TRUE(alive()) << c.name << "\n" << sf_->process().stderrText();
    expectOtherPagesAnswer(port(), token, c.name);

    // The failure recorded nothing: the cabinet lists exactly the purchases that succeeded.
    auto page = support::get(port(), "/cabinet", {{"Cookie", stress::cookie(token)}});
    EXPECT_EQ(stress::listedPlans(page.body), bought) << c.name;
  }
}

// A static file large enough that its reply is still being written when the client leaves.
std::filesystem::path treeWithLargeFile() {
  auto dir = support::copyOfProjectTree();
  std::ofstream out(dir / "static" / "large.bin", std::ios::binary);
  const std::string block(1 << 20, 'z');
  for (int i = 0; i < 32; ++i) {
    out << block;
  }
  return dir;
}

TEST(StressClients, DisconnectsMidRequestMidBodyAndMidReplyLeaveTheServerServing) {
  const auto tree = treeWithLargeFile();
  support::Storefront sf({}, tree);
  const int port = sf.port();
  const pid_t pid = sf.process().pid();
  const std::string token = support::signUpAndIn(port, "stays@example.com");
  const long threadsBefore = stress::procStatus(pid, "Threads").value_or(0);

  auto rudeClose = [](support::Connection& c) {
    linger hard{1, 0};
    ::setsockopt(c.fd(), SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
  };
  const std::vector<std::string> partials = {
      "GET / HT",                                          // inside the request line
      "GET /cabinet HTTP/1.1\r\nHost: x\r\nCookie: sess",  // inside the header fields
      "POST /register HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: 100000\r\n\r\nemail=a%40b&pass",  // inside the body
      "POST /buy HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n10\r\nplan=mon",  // inside a chunk
      "GET /static/large.bin HTTP/1.1\r\nHost: x\r\n\r\n",  // the reply is 32 MiB
      "GET / HTTP/1.1\r\nHost: x\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\nGET /static/large.bin "
      "HTTP/1.1\r\nHost: x\r\n\r\n",
  };
  std::vector<std::thread> clients;
  std::atomic<int> failures{0};
  for (int t = 0; t < 8; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 40; ++i) {
        try {
          support::Connection c(port, 5s);
          c.send(partials[(t + i) % partials.size()]);
          if ((t + i) % partials.size() >= 4) {
            char buf[1024];
            ::recv(c.fd(), buf, sizeof buf, 0);  // a first piece of the reply, then gone
          }
          if (i % 2 == 0) {
            rudeClose(c);
          }
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& c : clients) {
    c.join();
  }
  EXPECT_EQ(failures.load(), 0);
  ASSERT_FALSE(sf.process().waitExit(0ms).has_value()) << sf.process().stderrText();

  // Still serving, the signed-in user still known, new users still welcome.
  EXPECT_EQ(support::get(port, "/").status, 200);
  auto cabinet = support::get(port, "/cabinet", {{"Cookie", stress::cookie(token)}});
  EXPECT_EQ(cabinet.status, 200);
  EXPECT_NE(cabinet.body.find("stays@example.com"), std::string::npos);
  support::signUpAndIn(port, "after@example.com");
  auto large = support::get(port, "/static/large.bin");
  EXPECT_EQ(large.status, 200);
  EXPECT_EQ(large.body.size(), 32u << 20);

  // Every abandoned connection's thread ends: none is left waiting for bytes that never come.
  auto deadline = Clock::now() + 10s;
  long threads = 0;
  while (Clock::now() < deadline) {
    threads = stress::procStatus(pid, "Threads").value_or(0);
    if (threads <= threadsBefore + 2) {
      break;
    }
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_LE(threads, threadsBefore + 2) << "connection threads left behind";
  EXPECT_EQ(sf.process().stderrText().find("panic"), std::string::npos)
      << sf.process().stderrText();
  std::filesystem::remove_all(tree);
}

}  // namespace
