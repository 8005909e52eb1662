// The tests' loopback server: the accept loop, one thread a connection, and stopping.
#include "support/loopback_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "support/sockets.h"

namespace support {

// Accepts loopback connections on one thread and serves each on a thread of its own. mu_ guards
// open_, the descriptors that stop() shuts down to wake blocked workers.
LoopbackServer::LoopbackServer(Serve serve, Options options) : serve_(std::move(serve)) {
  const Listening listening = listenLoopback(options.backlog);
  listenFd_ = listening.fd;
  port_ = listening.port;
  // Started last, since the loop reads listenFd_ at once.
  acceptor_ = std::thread([this] { acceptLoop(); });
}

void LoopbackServer::acceptLoop() {
  while (true) {
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (stopping_) {
        return;  // stop() shut the listening socket down
      }
      // Out of descriptors, say: try again shortly instead of spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::lock_guard lock(mu_);
    // stop() has already gone through open_, so nothing would wake a worker started for this
    // connection.
    if (stopping_) {
      ::close(fd);
      return;
    }
    reapFinished();
    const int number = ++accepted_;
    open_.insert(fd);
    Worker& worker = workers_.emplace_back();
    // The thread keeps a reference to its Worker, so the element must stay in place until it is
    // joined.
    worker.thread = std::thread([this, fd, number, &worker] {
      serve_(Connection{fd, number, stopping_});
      {
        std::lock_guard inner(mu_);
        // Removed before the close, or stop() could shut down a new descriptor that got the same
        // number.
        open_.erase(fd);
      }
      ::close(fd);
      worker.done = true;
    });
  }
}

void LoopbackServer::reapFinished() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      // Called with mu_ held; the join cannot deadlock because `done` is set after the worker's
      // last use of mu_.
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void LoopbackServer::stop() {
  {
    std::lock_guard lock(mu_);
    if (stopping_.exchange(true)) {
      return;
    }
    for (int fd : open_) {
      ::shutdown(fd, SHUT_RDWR);
    }
  }
  ::shutdown(listenFd_, SHUT_RDWR);
  // With the acceptor gone, workers_ no longer changes. mu_ is free here because the workers need
  // it to finish.
  acceptor_.join();
  for (auto& w : workers_) {
    w.thread.join();
  }
  workers_.clear();
  ::close(listenFd_);
}

int LoopbackServer::liveConnections() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(open_.size());
}

}  // namespace support
