// One TCP server on a loopback port for the tests: it accepts on a thread of its own and
// serves each connection on another, and stop() ends every connection and joins every
// thread, so that nothing it started outlives the test.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <mutex>
#include <set>
#include <string>
#include <thread>

namespace support {

// How a LoopbackServer listens.
struct LoopbackOptions {
  int backlog = 128;  // connections the kernel queues before accept
};

class LoopbackServer {
 public:
  // What a connection's thread is handed. The socket belongs to the server, which closes
  // it once `serve` returns (with SO_LINGER 0 set by `serve`, that resets the
  // connection); `stopping` turns true when the server stops.
  struct Connection {
    int fd;
    int number;  // 1-based, in the order accepted
    const std::atomic<bool>& stopping;
  };
  using Serve = std::function<void(const Connection&)>;

  using Options = LoopbackOptions;

  // Listens on 127.0.0.1 on a free port and serves every connection with `serve`.
  // Throws when it cannot listen.
  explicit LoopbackServer(Serve serve, Options options = {});
  ~LoopbackServer() { stop(); }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  // Stops accepting, shuts every connection down and waits for every thread; once only.
  void stop();

  int port() const { return port_; }
  // "http://127.0.0.1:<port>".
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // Connections accepted so far.
  int acceptedConnections() const { return accepted_.load(); }
  // Connections accepted whose `serve` has not returned yet.
  int liveConnections() const;

 private:
  struct Worker {
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void acceptLoop();
  // Joins the workers that have finished; with mu_ held.
  void reapFinished();

  Serve serve_;
  int listenFd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<int> accepted_{0};
  mutable std::mutex mu_;  // guards open_ and workers_
  std::set<int> open_;     // sockets of connections being served
  std::list<Worker> workers_;
  std::thread acceptor_;
};

}  // namespace support
