// An event loop: its epoll set, accepting, the lists that order its connections by what
// they wait on (and so by deadline), admission, and the inbox other threads post to.
#include "http/event_loop.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>

#include "common/sys_error.h"

namespace http {

namespace {

// What the epoll set reports besides connections.
char wakeTag;
char listenTag;

// A lingering close drains what the client still sends for this long at most.
constexpr auto kLingerFor = std::chrono::milliseconds(500);
// After running out of descriptors, accepting is tried again this much later.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// Connections taken from the listen queue in one go, before other work.
constexpr int kAcceptBatch = 64;

}  // namespace

std::string peerAddress(const sockaddr_storage& ss) {
  char text[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(ss);
    ::inet_ntop(AF_INET, &in.sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    const auto& in6 = reinterpret_cast<const sockaddr_in6&>(ss);
    if (IN6_IS_ADDR_V4MAPPED(&in6.sin6_addr)) {
      ::inet_ntop(AF_INET, &in6.sin6_addr.s6_addr[12], text, sizeof text);
    } else {
      ::inet_ntop(AF_INET6, &in6.sin6_addr, text, sizeof text);
    }
  }
  return text;
}

Loop::Loop(Server& server) : server_(server), now_(Clock::now()), scratch_(new char[kScratch]) {}

Loop::~Loop() {
  for (WaitList* list : {&idle_, &moving_, &linger_, &handlers_}) {
    while (!list->empty()) {
      Conn& c = list->front();
      list->pop_front();
      ::close(c.fd());
      delete &c;
    }
  }
  for (auto& [fd, peer] : adopted_) {
    ::close(fd);
  }
  if (wake_ >= 0) {
    ::close(wake_);
  }
  if (epoll_ >= 0) {
    ::close(epoll_);
  }
}

std::expected<void, std::string> Loop::open(int listenFd) {
  epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (epoll_ < 0) {
    return std::unexpected("epoll_create1: " + common::errnoText(errno));
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ < 0) {
    return std::unexpected("eventfd: " + common::errnoText(errno));
  }
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.ptr = &wakeTag;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev) != 0) {
    return std::unexpected("epoll_ctl: " + common::errnoText(errno));
  }
  listenFd_ = listenFd;
  if (listenFd_ >= 0) {
    listen(true);
  }
  return {};
}

void Loop::listen(bool on) {
  if (on == listening_ || listenFd_ < 0) {
    return;
  }
  if (on) {
    // Each loop watches the listener; only one is woken for each new connection.
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.ptr = &listenTag;
    listening_ = ::epoll_ctl(epoll_, EPOLL_CTL_ADD, listenFd_, &ev) == 0;
  } else {
    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, listenFd_, nullptr);
    listening_ = false;
  }
}

std::expected<void, std::string> Loop::run(bool untilEmpty) {
  std::vector<epoll_event> events(256);
  while (true) {
    if ((stopping_ || untilEmpty) && open_ == 0) {
      std::lock_guard lock(inboxMu_);
      if (adopted_.empty() && done_.empty()) {
        break;
      }
    }
    if (!failure_.empty()) {
      return std::unexpected(failure_);
    }
    const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), timeoutMs());
    now_ = Clock::now();
    if (n < 0 && errno != EINTR) {
      return std::unexpected("epoll_wait: " + common::errnoText(errno));
    }
    // Under load (a full batch), new connections are taken first: otherwise they would
    // wait behind every connection already reported ready.
    if (n == static_cast<int>(events.size()) && listening_) {
      acceptSome();
    }
    for (int i = 0; i < n; ++i) {
      void* tag = events[i].data.ptr;
      if (tag == &wakeTag) {
        takeInbox();
      } else if (tag == &listenTag) {
        acceptSome();
      } else {
        auto* c = static_cast<Conn*>(tag);
        if (!c->closed()) {
          guarded(*c, [&] { c->onEvent(events[i].events); });
        }
      }
    }
    // Connections whose turn ended with more to do go on, once each, before the next wait.
    AgainList again;
    again.swap(again_);
    while (!again.empty()) {
      Conn& c = again.front();
      again.pop_front();
      if (!c.closed()) {
        guarded(c, [&] { c.resume(); });
      }
    }
    expire();
    graveyard_.clear();
    publish();
  }
  listen(false);
  publish();
  return {};
}

template <typename F>
void Loop::guarded(Conn& c, F&& serve) {
  // Nothing one connection does ends the loop: a failure ends that connection alone.
  try {
    serve();
  } catch (const std::exception& e) {
    log(std::string("http: connection error: ") + e.what());
    c.close();
  } catch (...) {
    log("http: connection error");
    c.close();
  }
}

void Loop::acceptSome() {
  for (int i = 0; i < kAcceptBatch && !stopping_; ++i) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    int fd =
        ::accept4(listenFd_, reinterpret_cast<sockaddr*>(&ss), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      addConn(fd, peerAddress(ss));
      continue;
    }
    const int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) {
      return;
    }
    if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
      continue;
    }
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      // Out of descriptors or memory for now: new connections wait in the listen
      // queue until some close or a moment has passed.
      server_.logOnce("http: Accept error: accept tcp: " + common::errnoText(err) +
                      "; waiting for descriptors to be freed");
      listen(false);
      acceptRetry_ = now_ + kAcceptRetry;
      return;
    }
    failure_ = "accept tcp: " + common::errnoText(err);
    return;
  }
}

void Loop::adopt(int fd, std::string peer) {
  post([&] { adopted_.emplace_back(fd, std::move(peer)); });
}

void Loop::handled(Conn* conn, bool dropped) {
  post([&] { done_.push_back({conn, dropped}); });
}

void Loop::stop(Clock::time_point deadline) {
  post([&] { stopAt_ = deadline; });
}

template <typename F>
void Loop::post(F&& put) {
  bool wake = false;
  {
    std::lock_guard lock(inboxMu_);
    put();
    wake = !woken_;
    woken_ = true;
  }
  if (wake) {
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(wake_, &one, sizeof one);
  }
}

void Loop::takeInbox() {
  std::uint64_t count = 0;
  [[maybe_unused]] const ssize_t n = ::read(wake_, &count, sizeof count);
  std::vector<std::pair<int, std::string>> adopted;
  std::vector<Done> done;
  std::optional<Clock::time_point> stopAt;
  {
    std::lock_guard lock(inboxMu_);
    woken_ = false;
    adopted.swap(adopted_);
    done.swap(done_);
    stopAt.swap(stopAt_);
  }
  for (auto& [fd, peer] : adopted) {
    addConn(fd, std::move(peer));
  }
  for (const Done& d : done) {
    guarded(*d.conn, [&] { d.conn->onHandled(d.dropped); });
  }
  if (stopAt && !stopping_) {
    beginStop(*stopAt);
  }
}

void Loop::beginStop(Clock::time_point deadline) {
  stopping_ = true;
  stopDeadline_ = deadline;
  listen(false);
  server_.loopLeftListener();
  // Idle connections and unfinished heads close now; requests in flight finish first.
  while (!idle_.empty()) {
    idle_.front().close();
  }
  while (!heads_.empty()) {
    heads_.front().close();
  }
  for (WaitList* list : {&moving_, &handlers_}) {
    for (Conn& c : *list) {
      c.onStop();
    }
  }
}

void Loop::addConn(int fd, std::string peer) {
  if (stopping_) {
    ::close(fd);
    return;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  auto* c = new Conn(*this, fd, std::move(peer));
  epoll_event ev{};
  // Watched once for its whole life, edge-triggered: a request costs no re-arming call.
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = c;
  if (::epoll_ctl(epoll_, EPOLL_CTL_ADD, fd, &ev) != 0) {
    ::close(fd);
    delete c;
    return;
  }
  ++open_;
  accepted_.fetch_add(1, std::memory_order_relaxed);
  c->since_ = now_;
  c->wait_ = Wait::kIdle;
  idle_.push_back(*c);
  ++waiting_[static_cast<int>(Wait::kIdle)];
  // Too many open: make room, unfinished heads first, then the longest idle.
  while (open_ > server_.maxOpenPerLoop_) {
    Conn* victim = !heads_.empty() ? &heads_.front() : !idle_.empty() ? &idle_.front() : nullptr;
    if (victim == nullptr || victim == c) {
      c->close();
      break;
    }
    evicted_.fetch_add(1, std::memory_order_relaxed);
    victim->close();
  }
  // A new connection's request has usually come with it: served now, rather than behind
  // every connection already reported ready.
  if (!c->closed()) {
    c->onEvent(EPOLLIN);
  }
}

void Loop::listFor(Conn& c, Wait wait, bool moved) {
  if (c.wait_ == wait && !moved) {
    return;
  }
  c.waitHook_.unlink();
  --waiting_[static_cast<int>(c.wait_)];
  ++waiting_[static_cast<int>(wait)];
  c.wait_ = wait;
  c.since_ = now_;
  switch (wait) {
    case Wait::kIdle:
      idle_.push_back(c);
      break;
    case Wait::kMoving:
      moving_.push_back(c);
      break;
    case Wait::kLinger:
      linger_.push_back(c);
      break;
    case Wait::kHandler:
      handlers_.push_back(c);
      break;
  }
}

void Loop::headBegun(Conn& c) {
  if (c.headHook_.is_linked()) {
    return;
  }
  heads_.push_back(c);
  ++headCount_;
  while (headCount_ > server_.maxHeadsPerLoop_ && &heads_.front() != &c) {
    evicted_.fetch_add(1, std::memory_order_relaxed);
    heads_.front().close();
  }
}

void Loop::headEnded(Conn& c) {
  if (c.headHook_.is_linked()) {
    c.headHook_.unlink();
    --headCount_;
  }
}

bool Loop::evictHead(const Conn& keep) {
  if (heads_.empty() || &heads_.front() == &keep) {
    return false;
  }
  evicted_.fetch_add(1, std::memory_order_relaxed);
  heads_.front().close();
  return true;
}

void Loop::closed(Conn& c) {
  headEnded(c);
  c.againHook_.unlink();
  c.waitHook_.unlink();
  --waiting_[static_cast<int>(c.wait_)];
  ::close(c.fd());
  --open_;
  // Its memory goes at the end of this round: the epoll set may still report it.
  graveyard_.emplace_back(&c);
  if (!listening_ && !stopping_) {
    listen(true);
  }
}

void Loop::expire() {
  const auto stall = limits().stall;
  while (!moving_.empty() && moving_.front().since_ + stall <= now_) {
    Conn& c = moving_.front();
    if (c.replyDrained()) {
      listFor(c, Wait::kMoving, true);  // the client reads slowly but steadily
      continue;
    }
    stalled_.fetch_add(1, std::memory_order_relaxed);
    c.close();
  }
  while (!linger_.empty() && linger_.front().since_ + kLingerFor <= now_) {
    linger_.front().close();
  }
  if (stopping_ && now_ >= stopDeadline_) {
    for (WaitList* list : {&idle_, &moving_, &linger_}) {
      while (!list->empty()) {
        list->front().close();
      }
    }
    for (Conn& c : handlers_) {
      c.close();  // its handler's reply is thrown away when it comes
    }
  }
  if (!listening_ && !stopping_ && now_ >= acceptRetry_) {
    listen(true);
  }
}

int Loop::timeoutMs() const {
  if (!again_.empty()) {
    return 0;  // connections wait for their next turn
  }
  std::optional<Clock::time_point> next;
  auto consider = [&](Clock::time_point t) {
    if (!next || t < *next) {
      next = t;
    }
  };
  if (!moving_.empty()) {
    consider(moving_.front().since_ + limits().stall);
  }
  if (!linger_.empty()) {
    consider(linger_.front().since_ + kLingerFor);
  }
  if (stopping_) {
    consider(stopDeadline_);
  }
  if (!listening_ && !stopping_ && listenFd_ >= 0) {
    consider(acceptRetry_);
  }
  if (!next) {
    return -1;
  }
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(*next - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

void Loop::publish() {
  openNow_.store(open_, std::memory_order_relaxed);
  headsNow_.store(headCount_, std::memory_order_relaxed);
  idleNow_.store(waiting_[static_cast<int>(Wait::kIdle)], std::memory_order_relaxed);
  handlingNow_.store(waiting_[static_cast<int>(Wait::kHandler)], std::memory_order_relaxed);
}

void Loop::countStats(Stats& s) const {
  s.open += openNow_.load(std::memory_order_relaxed);
  s.unfinishedHeads += headsNow_.load(std::memory_order_relaxed);
  s.idle += idleNow_.load(std::memory_order_relaxed);
  s.handling += handlingNow_.load(std::memory_order_relaxed);
  s.accepted += accepted_.load(std::memory_order_relaxed);
  s.evicted += evicted_.load(std::memory_order_relaxed);
  s.stalled += stalled_.load(std::memory_order_relaxed);
  s.busy += busy_.load(std::memory_order_relaxed);
}

}  // namespace http
