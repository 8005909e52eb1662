// The server: the listening socket and the descriptor limit, its event loops and their
// threads, stopping, and what a site does unless it says otherwise.
#include "http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>

#include "common/sys_error.h"
#include "http/event_loop.h"
#include "http/form.h"
#include "http/replies.h"

namespace http {

namespace {

// Opens a non-blocking listening socket for "host:port"; the failure's text otherwise.
std::expected<int, std::string> openListener(const std::string& addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
  // The last colon is the one before the port: "[::1]:80" splits into "[::1]" and "80". The
  // brackets then go, since getaddrinfo takes the bare address.
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(prefix + "address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  // Without a host the IPv6 wildcard is tried first; with IPV6_V6ONLY turned off below, that one
  // socket takes IPv4 clients too. IPv4 alone is the fallback when the lookup fails.
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return std::unexpected(prefix + "lookup " + addr + ": " + ::gai_strerror(rc));
  }
  std::string failure;
  int fd = -1;
  // Stops at the first address that binds and listens. A failed attempt leaves fd at -1, and only
  // the last failure's text is reported.
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
    if (fd < 0) {
      failure = "socket: " + common::errnoText(errno);
      continue;
    }
    // Lets a restarted server bind its port while old connections still sit in TIME_WAIT.
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = "bind: " + common::errnoText(errno);
    } else if (::listen(fd, 4096) != 0) {
      failure = "listen: " + common::errnoText(errno);
    } else {
      break;
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return std::unexpected(prefix + failure);
  }
  return fd;
}

// Raises the soft descriptor limit to the hard one; the soft limit in effect after.
rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    // An unreadable limit counts as none, so connectionCeiling then sets no bound of its own.
    return RLIM_INFINITY;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      return raised.rlim_cur;
    }
  }
  return lim.rlim_cur;
}

// How many connections may be open at once under descriptor limit `fdLimit`: a reserve
// below it stays for the files, database and service connections requests need.
std::size_t connectionCeiling(rlim_t fdLimit) {
  std::size_t maxOpen = static_cast<std::size_t>(-1);
  if (fdLimit != RLIM_INFINITY && fdLimit < maxOpen) {
    // A limit of 1024 reserves 128 and leaves 896. A limit of 20 would reserve 16, more than half,
    // so it gets 20 / 2 + 1 = 11 instead.
    const rlim_t reserve = std::clamp<rlim_t>(fdLimit / 8, 16, 256);
    maxOpen = fdLimit > reserve * 2 ? static_cast<std::size_t>(fdLimit - reserve)
                                    : static_cast<std::size_t>(fdLimit / 2 + 1);
  }
  return maxOpen;
}

// Rounds up, and gives each loop at least one: 10 over 4 loops is 3 each, so together they may
// pass the total slightly.
std::size_t perLoop(std::size_t total, std::size_t loops) {
  return std::max<std::size_t>(1, (total + loops - 1) / loops);
}

}  // namespace

bool MemoryBudget::take(std::size_t n, Reserve reserve) {
  // A quarter stays for requests ready to be served.
  const std::size_t limit = reserve == Reserve::kUse ? limit_ : limit_ - limit_ / 4;
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    // Testing n first keeps limit - n from wrapping below zero. A failed exchange reloads used, so
    // the test runs again on the newer total. With limit_ at 100 and 70 used, 10 more is refused
    // for kKeep, whose limit is 75, but granted for kUse.
    if (n > limit || used > limit - n) {
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

// Callers must give back no more than they took, or the unsigned count wraps and later takes are
// refused.
void MemoryBudget::give(std::size_t n) {
  if (n > 0) {
    used_.fetch_sub(n, std::memory_order_relaxed);
  }
}

std::size_t Site::bodyLimit(const Request& head) const { return formBodyLimit(head); }

void Site::busy(Response& w, const Request&) const {
  // error() leaves this field in place, as it replaces only the headers that describe the body.
  w.headers.set("Retry-After", "5");
  error(w, 503, "The server is busy; please try again in a few seconds.");
}

Server::Server(const Site& site, Logger log, Limits limits)
    : site_(site), log_(std::move(log)), limits_(limits), budget_(limits.memory) {}

// The threads made by start() use the loops and the listening socket, so they are stopped and
// joined before the socket is closed and the members go.
Server::~Server() {
  stop(std::chrono::milliseconds(0));
  for (auto& t : threads_) {
    t.join();
  }
  if (listenFd_ >= 0) {
    ::close(listenFd_);
  }
}

std::expected<void, std::string> Server::listen(const std::string& addr) {
  // A peer that goes away mid-reply must fail that write (sendfile has no MSG_NOSIGNAL),
  // not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Must come before makeLoops, which divides this ceiling among the loops.
  fdCeiling_ = connectionCeiling(raiseDescriptorLimit());
  auto fd = openListener(addr);
  if (!fd) {
    return std::unexpected(fd.error());
  }
  listenFd_ = *fd;
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // Asks the socket for its port, since with port 0 the system has picked one.
  if (::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    port_ = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6&>(ss).sin6_port)
                                     : ntohs(reinterpret_cast<sockaddr_in&>(ss).sin_port);
  }
  return makeLoops();
}

std::expected<void, std::string> Server::makeLoops() {
  // The lock keeps stop() and stats() from seeing a half-made set of loops. Later calls find the
  // loops there and return, so listen, serve, start and adopt can all call this.
  std::lock_guard lock(stopMu_);
  if (!loops_.empty()) {
    return {};
  }
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t n =
      limits_.loops != 0 ? limits_.loops : std::max(1u, std::thread::hardware_concurrency());
  maxOpenPerLoop_ = perLoop(std::min(limits_.connections, fdCeiling_), n);
  maxHeadsPerLoop_ = perLoop(limits_.unfinishedHeads, n);
  for (std::size_t i = 0; i < n; ++i) {
    auto loop = std::make_unique<Loop>(*this);
    if (auto opened = loop->open(listenFd_); !opened) {
      // Drops the loops made so far, so a later call starts afresh instead of taking a partial set
      // as complete.
      loops_.clear();
      return std::unexpected(opened.error());
    }
    loops_.push_back(std::move(loop));
  }
  loopsListening_ = loops_.size();
  // A stop() that came before the loops existed left only its deadline; without this step it would
  // be lost and the loops would run on.
  if (stopAt_) {
    for (auto& loop : loops_) {
      loop->stop(*stopAt_);
    }
  }
  return {};
}

std::expected<void, std::string> Server::serve() {
  if (auto made = makeLoops(); !made) {
    return made;
  }
  std::string failure;
  std::mutex failureMu;
  // One loop's failure stops them all, otherwise the joins below would wait for loops that have no
  // reason to end. The failure lock is released before stop() takes its own.
  auto runLoop = [&](Loop& loop) {
    auto ran = loop.run(false);
    if (!ran) {
      {
        std::lock_guard lock(failureMu);
        failure = ran.error();
      }
      stop(std::chrono::milliseconds(0));
    }
  };
  std::vector<std::thread> others;
  for (std::size_t i = 1; i < loops_.size(); ++i) {
    others.emplace_back([&, i] { runLoop(*loops_[i]); });
  }
  // The first loop runs on the calling thread, so serve() returns only once all loops have ended.
  runLoop(*loops_[0]);
  for (auto& t : others) {
    t.join();
  }
  if (!failure.empty()) {
    return std::unexpected(failure);
  }
  return {};
}

std::expected<void, std::string> Server::start() {
  if (auto made = makeLoops(); !made) {
    return made;
  }
  for (auto& loop : loops_) {
    // The loop's pointer is copied into the thread, since the reference ends with each round.
    // start() has returned by the time a loop fails, so the failure goes to the log.
    threads_.emplace_back([this, l = loop.get()] {
      if (auto ran = l->run(false); !ran) {
        log_("http: " + ran.error());
        stop(std::chrono::milliseconds(0));
      }
    });
  }
  return {};
}

void Server::loopLeftListener() {
  // fetch_sub gives the count before the subtraction, so 1 marks the last loop to leave. The
  // socket is shut down but not closed: the descriptor stays the destructor's to close.
  if (loopsListening_.fetch_sub(1) == 1 && listenFd_ >= 0) {
    ::shutdown(listenFd_, SHUT_RDWR);
  }
}

void Server::stop(std::chrono::milliseconds grace) {
  const auto deadline = Clock::now() + grace;
  std::lock_guard lock(stopMu_);
  if (loops_.empty()) {
    stopAt_ = deadline;
  }
  for (auto& loop : loops_) {
    loop->stop(deadline);
  }
}

void Server::adopt(int fd) {
  // The descriptor belongs to the server from the call on, so it is closed here when no loop can
  // take it.
  if (!makeLoops()) {
    ::close(fd);
    return;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  std::string peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) == 0) {
    peer = peerAddress(ss);
  }
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  // Hands connections out in turn: with three loops they go to 0, 1, 2, then 0 again.
  loops_[nextLoop_++ % loops_.size()]->adopt(fd, std::move(peer));
}

void Server::serveAdopted() {
  if (makeLoops()) {
    (void)loops_[0]->run(true);
  }
}

Stats Server::stats() const {
  Stats s;
  // Another thread (a metrics page) may ask while serve() is still making the loops.
  std::lock_guard lock(stopMu_);
  for (const auto& loop : loops_) {
    loop->countStats(s);
  }
  s.memoryUsed = budget_.used();
  s.memoryLimit = budget_.limit();
  return s;
}

void Server::logOnce(const std::string& message) {
  // At the limit every closing connection lets one more in, and the limit is met
  // again: once a minute says it.
  std::lock_guard lock(logMu_);
  const auto now = Clock::now();
  // The minute runs from the last line written and is shared by all messages, so a different text
  // within it is dropped too.
  if (!lastLogged_ || now - *lastLogged_ >= std::chrono::minutes(1)) {
    log_(message);
    lastLogged_ = now;
  }
}

void serveConnection(int fd, const Handler& handler, const Logger& log, const Limits& limits) {
  HandlerSite site(handler);
  Limits one = limits;
  // With a single loop, adopt() must place the connection on loop 0, the one serveAdopted() runs
  // on this thread.
  one.loops = 1;
  Server server(site, log, one);
  server.adopt(fd);
  server.serveAdopted();
}

}  // namespace http
