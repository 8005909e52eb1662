// Floods of slow and hostile clients against the real binary. While each runs, a fresh
// client's home page still answers quickly, the thread count stays within the formula the
// storefront printed at start, and resident memory stays bounded. The margins are wide:
// these run in the sanitizer build on a busy machine; bench/ measures the release build.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "stress_support.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/sockets.h"
#include "support/stand_in.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr long kPeakBoundKiB = 128 * 1024;
// The release build's goals, with room for the sanitizer build (which runs every request
// several times slower) on a shared machine.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr int kSlower = 5;
#else
constexpr int kSlower = 1;
#endif
// A fresh client's home page, median of ten, while a flood runs.
constexpr auto kFreshBound = 100ms * kSlower;
// A correct sign-in while wrong ones flood the shop.
constexpr auto kSignInBound = 2s * kSlower;

// The sanitizer build keeps freed blocks in quarantine; a small one lets resident memory
// follow what the server holds.
std::map<std::string, std::string> withSmallQuarantine(
    std::map<std::string, std::string> env = {}) {
  const char* inherited = std::getenv("ASAN_OPTIONS");
  std::string options = inherited ? std::string(inherited) + ":" : std::string();
  env["ASAN_OPTIONS"] = options + "quarantine_size_mb=16:thread_local_quarantine_size_kb=64";
  return env;
}

// The median time a fresh connection takes to get the home page, of `n` tries; an hour
// when one fails.
std::chrono::milliseconds freshHomePage(int port, int n = 10) {
  std::vector<std::chrono::microseconds> took;
  for (int i = 0; i < n; ++i) {
    const auto start = Clock::now();
    try {
      if (support::get(port, "/").status != 200) {
        return 1h;
      }
    } catch (const std::exception&) {
      return 1h;
    }
    took.push_back(std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - start));
  }
  std::sort(took.begin(), took.end());
  return std::chrono::duration_cast<std::chrono::milliseconds>(took[took.size() / 2]);
}

// The thread count the storefront printed at start ("threads: N = ...").
long printedThreads(support::Process& p) {
  const auto deadline = Clock::now() + 5s;
  while (Clock::now() < deadline) {
    const std::string out = p.stdoutText();
    if (auto at = out.find("threads: "); at != std::string::npos) {
      return std::stol(out.substr(at + 9));
    }
    std::this_thread::sleep_for(20ms);
  }
  return -1;
}

long threadsOf(pid_t pid) { return stress::procStatus(pid, "Threads").value_or(-1); }

// What a flood is checked against, sampled while it runs.
class Watch {
 public:
  explicit Watch(support::Storefront& sf)
      : pid_(sf.process().pid()), formula_(printedThreads(sf.process())) {
    support::get(sf.port(), "/");
    support::get(sf.port(), "/static/style.css");
    idle_ = stress::residentKiB(pid_).value_or(0);
    sampler_ = std::thread([this] {
      while (!done_) {
        peakRss_ = std::max(peakRss_.load(), stress::residentKiB(pid_).value_or(0));
        peakThreads_ = std::max(peakThreads_.load(), threadsOf(pid_));
        std::this_thread::sleep_for(20ms);
      }
    });
  }
  ~Watch() { stop(); }
  void stop() {
    if (!done_.exchange(true)) {
      sampler_.join();
    }
  }
  // Checks the bounds once the flood is over.
  void expectBounded(const std::string& what) {
    stop();
    ASSERT_GT(formula_, 0) << "no thread count printed at start";
    EXPECT_LE(peakThreads_.load(), formula_ + 2) << what;  // sanitizer runtime threads
    EXPECT_LT(peakRss_.load() - idle_, kPeakBoundKiB)
        << what << ": idle " << idle_ << " KiB, peak " << peakRss_.load() << " KiB";
    ::testing::Test::RecordProperty("growth_kib", std::to_string(peakRss_.load() - idle_));
  }
  long idle() const { return idle_; }

 private:
  pid_t pid_;
  long formula_;
  long idle_ = 0;
  std::atomic<bool> done_{false};
  std::atomic<long> peakRss_{0};
  std::atomic<long> peakThreads_{0};
  std::thread sampler_;
};

// Connections held open by a child process, so that this process's descriptor limit does
// not bound them: each sends `first`, then `trickle` every `every` (if any), until the
// flood ends. Each child uses its own loopback source address, so ports never run short.
class SocketFlood {
 public:
  SocketFlood(int port, int count, std::string first, std::string trickle = {},
              std::chrono::milliseconds every = 0ms) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    const int perChild = static_cast<int>(std::min<rlim_t>(9000, lim.rlim_max - 64));
    for (int child = 0; count > 0; ++child) {
      const int n = std::min(count, perChild);
      count -= n;
      int report[2];
      if (::pipe(report) != 0) {
        throw std::runtime_error("pipe failed");
      }
      const pid_t pid = ::fork();
      if (pid == 0) {
        ::close(report[0]);
        run(port, n, child, first, trickle, every, report[1]);
        ::_exit(0);
      }
      ::close(report[1]);
      children_.push_back({pid, report[0]});
    }
    for (auto& c : children_) {
      int opened = 0;
      pollfd p{c.report, POLLIN, 0};
      if (::poll(&p, 1, 120000) > 0 && ::read(c.report, &opened, sizeof opened) == sizeof opened) {
        opened_ += opened;
      }
    }
  }
  ~SocketFlood() {
    for (auto& c : children_) {
      ::kill(c.pid, SIGKILL);
      ::waitpid(c.pid, nullptr, 0);
      ::close(c.report);
    }
  }
  int opened() const { return opened_; }

 private:
  static void run(int port, int n, int child, const std::string& first, const std::string& trickle,
                  std::chrono::milliseconds every, int report) {
    rlimit lim{};
    ::getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &lim);
    sockaddr_in from{};
    from.sin_family = AF_INET;
    from.sin_addr.s_addr = htonl(0x7f000002 + static_cast<std::uint32_t>(child));
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<std::uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> fds;
    for (int i = 0; i < n; ++i) {
      const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
      if (fd < 0) {
        break;
      }
      ::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from);
      if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        continue;
      }
      ::send(fd, first.data(), first.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      fds.push_back(fd);
    }
    const int opened = static_cast<int>(fds.size());
    [[maybe_unused]] auto w = ::write(report, &opened, sizeof opened);
    while (true) {
      if (trickle.empty()) {
        ::pause();
        continue;
      }
      std::this_thread::sleep_for(every);
      for (int fd : fds) {
        ::send(fd, trickle.data(), trickle.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      }
    }
  }

  struct Child {
    pid_t pid;
    int report;
  };
  std::vector<Child> children_;
  int opened_ = 0;
};

TEST(StressFloods, TwentyThousandConnectionsOfOneByteEach) {
  support::Storefront sf(withSmallQuarantine());
  Watch watch(sf);
  SocketFlood flood(sf.port(), 20000, "G");
  EXPECT_GT(flood.opened(), 15000);
  EXPECT_LT(freshHomePage(sf.port()), kFreshBound);
  watch.expectBounded("20,000 one-byte connections");
}

TEST(StressFloods, TwoThousandHeadsSentAByteASecond) {
  support::Storefront sf(withSmallQuarantine());
  Watch watch(sf);
  SocketFlood flood(sf.port(), 2000, "G", "E", 1s);
  std::this_thread::sleep_for(3s);  // a few bytes in
  EXPECT_LT(freshHomePage(sf.port()), kFreshBound);
  watch.expectBounded("slow heads");
}

// Wrong sign-ins on one account from `count` keep-alive connections at once, each sent
// again as soon as the last is answered, until `stop`.
void wrongSignIns(int port, int count, const std::atomic<bool>& stop, std::atomic<int>& answered) {
  const std::string body = "email=victim%40example.com&password=wrong-guess";
  const std::string request =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n" + body;
  std::vector<pollfd> fds(static_cast<std::size_t>(count));
  auto open = [&](pollfd& p) {
    p.fd = support::connectLoopback(port);
    p.events = POLLIN;
  };
  auto ask = [&](pollfd& p) {
    if (p.fd >= 0 && ::send(p.fd, request.data(), request.size(), MSG_NOSIGNAL) <= 0) {
      ::close(p.fd);
      p.fd = -1;
    }
  };
  for (auto& p : fds) {
    open(p);
    ask(p);
  }
  char buf[65536];
  while (!stop) {
    if (::poll(fds.data(), fds.size(), 100) <= 0) {
      continue;
    }
    for (auto& p : fds) {
      if (p.fd < 0 || (p.revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
        continue;
      }
      // A reply (these fit one read): the next guess. The end of the connection: a new one.
      const ssize_t n = ::recv(p.fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) {
        ::close(p.fd);
        open(p);
      } else {
        ++answered;
      }
      ask(p);
    }
  }
  for (auto& p : fds) {
    if (p.fd >= 0) {
      ::close(p.fd);
    }
  }
}

TEST(StressFloods, TwoThousandConcurrentWrongSignIns) {
  stress::raiseDescriptorLimit(8192);
  support::Storefront sf(withSmallQuarantine());
  support::signUpAndIn(sf.port(), "victim@example.com", "the-right-one");
  support::postForm(sf.port(), "/register",
                    {{"email", "customer@example.com"}, {"password", "customer-pw"}});
  Watch watch(sf);
  std::atomic<bool> stop{false};
  std::atomic<int> answered{0};
  std::thread flood([&] { wrongSignIns(sf.port(), 2000, stop, answered); });
  std::this_thread::sleep_for(3s);
  EXPECT_LT(freshHomePage(sf.port()), kFreshBound);
  for (int i = 0; i < 3; ++i) {
    const auto start = Clock::now();
    support::Reply r = support::postForm(
        sf.port(), "/login", {{"email", "customer@example.com"}, {"password", "customer-pw"}});
    const auto took = Clock::now() - start;
    EXPECT_EQ(r.status, 303) << r.raw.substr(0, 300);
    EXPECT_LT(took, kSignInBound) << i;
  }
  stop = true;
  flood.join();
  EXPECT_GT(answered.load(), 2000);
  watch.expectBounded("wrong sign-ins");
}

TEST(StressFloods, RoundsOfTwoHundredTenMebibyteFormBodies) {
  stress::raiseDescriptorLimit(8192);
  support::Storefront sf(withSmallQuarantine());
  Watch watch(sf);
  const std::string body = "email=x&pad=" + std::string((10u << 20) - 100, 'b');
  const std::string head =
      "POST /login HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
      "Content-Length: " +
      std::to_string(body.size()) + "\r\n\r\n";
  std::atomic<int> unexpected{0};
  for (int round = 0; round < 3; ++round) {
    std::vector<std::thread> senders;
    for (int i = 0; i < 200; ++i) {
      senders.emplace_back([&] {
        try {
          support::Connection c(sf.port(), 60s);
          c.send(head);
          // The server may answer busy and close before the body is all sent.
          (void)stress::writeAll(c.fd(), body);
          const int status = c.read().status;
          unexpected += status == 200 || status == 503 ? 0 : 1;
        } catch (const std::exception&) {
          ++unexpected;
        }
      });
    }
    EXPECT_LT(freshHomePage(sf.port()), kFreshBound) << round;
    for (auto& t : senders) {
      t.join();
    }
  }
  EXPECT_EQ(unexpected.load(), 0);
  watch.expectBounded("10 MiB bodies");
  // A minute after the clients left, most of the memory is given back.
  std::this_thread::sleep_for(60s);
  const long after = stress::residentKiB(sf.process().pid()).value_or(0);
  EXPECT_LT(after - watch.idle(), 64 * 1024) << "idle " << watch.idle() << " KiB, after " << after;
}

TEST(StressFloods, FiveHundredBuyersAgainstAServiceThatTakesFiveSeconds) {
  stress::raiseDescriptorLimit(8192);
  support::StandIn service(5000);
  auto env = withSmallQuarantine(service.storefrontEnv());
  env["STOREFRONT_CHEAP_HASH"] = "1";  // 500 sign-ins to set up, not to measure
  support::Storefront sf(env);
  std::vector<std::string> tokens;
  for (int i = 0; i < 50; ++i) {
    const std::string email = "buyer" + std::to_string(i) + "@example.com";
    tokens.push_back(support::signUpAndIn(sf.port(), email, "buyer-password"));
    for (int k = 1; k < 10; ++k) {
      support::Reply login = support::postForm(sf.port(), "/login",
                                               {{"email", email}, {"password", "buyer-password"}});
      tokens.push_back(support::sessionTokenFrom(login));
    }
  }
  Watch watch(sf);
  std::atomic<int> bought{0}, busy{0}, other{0};
  std::vector<std::thread> buyers;
  for (const auto& token : tokens) {
    buyers.emplace_back([&, token] {
      try {
        const int status = stress::buy(sf.port(), token, "month", 120s).status;
        (status == 303 ? bought : status == 503 ? busy : other)++;
      } catch (const std::exception&) {
        ++other;
      }
    });
  }
  std::this_thread::sleep_for(2s);
  EXPECT_LT(freshHomePage(sf.port()), kFreshBound);
  for (auto& t : buyers) {
    t.join();
  }
  EXPECT_EQ(other.load(), 0);
  EXPECT_EQ(bought + busy, 500);
  EXPECT_GT(bought.load(), 100);
  watch.expectBounded("buyers");
}

TEST(StressFloods, ThreeHundredClientsReadingALargeFileAByteASecond) {
  stress::raiseDescriptorLimit(8192);
  auto tree = support::copyOfProjectTree();
  std::ofstream(tree / "static" / "big.bin", std::ios::binary) << std::string(32u << 20, 'z');
  support::Storefront sf(withSmallQuarantine(), tree);
  Watch watch(sf);
  std::vector<int> readers;
  for (int i = 0; i < 300; ++i) {
    const int fd = support::connectLoopback(sf.port(), 4096);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /static/big.bin HTTP/1.1\r\nHost: x\r\n\r\n";
    ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    readers.push_back(fd);
  }
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    char one;
    while (!stop) {
      for (int fd : readers) {
        (void)::recv(fd, &one, 1, MSG_DONTWAIT);
      }
      std::this_thread::sleep_for(1s);
    }
  });
  std::this_thread::sleep_for(3s);
  EXPECT_LT(freshHomePage(sf.port()), kFreshBound);
  stop = true;
  trickle.join();
  for (int fd : readers) {
    ::close(fd);
  }
  watch.expectBounded("slow readers");
  std::filesystem::remove_all(tree);
}

}  // namespace
