// The listener: opens the listening socket, keeps a reserve of descriptors, and
// accepts connections for the dispatcher to serve.
#include <netdb.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <expected>
#include <optional>

#include "http/dispatcher.h"
#include "http/server.h"

namespace http {

namespace {

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Opens a listening socket for "host:port"; the failure's text otherwise.
std::expected<int, std::string> openListener(const std::string& addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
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
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = "socket: " + errnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = "bind: " + errnoText(errno);
    } else if (::listen(fd, 4096) != 0) {
      failure = "listen: " + errnoText(errno);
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

// How many connections may be open at once under descriptor limit `fdLimit`.
// Connections stop being accepted a little below the limit, so that the requests of
// open connections can still open files and reach the remote service.
std::size_t connectionCeiling(rlim_t fdLimit) {
  std::size_t maxOpen = static_cast<std::size_t>(-1);
  if (fdLimit != RLIM_INFINITY && fdLimit < maxOpen) {
    const rlim_t reserve = std::clamp<rlim_t>(fdLimit / 8, 16, 256);
    maxOpen = fdLimit > reserve * 2 ? static_cast<std::size_t>(fdLimit - reserve)
                                    : static_cast<std::size_t>(fdLimit / 2 + 1);
  }
  return maxOpen;
}

}  // namespace

Listener::Listener(std::string addr, Handler handler, Logger log, Limits limits)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      limits_(limits),
      budget_(limits.sharedMemory) {}

Listener::~Listener() = default;

void Listener::connectionClosed() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  closed_.notify_one();
}

std::string Listener::listenAndServe() {
  // A peer that goes away mid-reply must fail that write (sendfile has no
  // MSG_NOSIGNAL), not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  const std::size_t maxOpen = connectionCeiling(raiseDescriptorLimit());
  auto listener = openListener(addr_);
  if (!listener) {
    return listener.error();
  }
  int lfd = *listener;
  dispatcher_ = std::make_unique<Dispatcher>(handler_, log_, limits_, budget_,
                                             [this] { connectionClosed(); });
  if (auto started = dispatcher_->start(); !started) {
    ::close(lfd);
    return "serve " + addr_ + ": " + started.error();
  }
  // Running out is logged at most once a minute: at the limit, every closing connection
  // lets one more in and the limit is met again.
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  auto logOnce = [&](const std::string& message) {
    const auto now = std::chrono::steady_clock::now();
    if (!lastLogged || now - *lastLogged >= std::chrono::minutes(1)) {
      log_(message);
      lastLogged = now;
    }
  };
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (open_ >= maxOpen) {
        logOnce("http: " + std::to_string(open_) +
                " connections open, as many as the descriptor limit allows; new ones wait");
        closed_.wait(lock, [&] { return open_ < maxOpen; });
      }
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: try again as soon as a connection
        // closes, or shortly (another process may free them).
        logOnce("http: Accept error: accept tcp: " + errnoText(err) +
                "; waiting for descriptors to be freed");
        std::unique_lock lock(mu_);
        const std::size_t before = open_;
        closed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return open_ < before; });
        continue;
      }
      ::close(lfd);
      return "accept tcp " + addr_ + ": " + errnoText(err);
    }
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    dispatcher_->add(fd);
  }
}

}  // namespace http
