// A scripted configuration service on loopback, running inside the test process.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/server.h"

namespace support {

// What the service received.
struct Received {
  std::string method, target, body, authorization, contentType;
};

class StubService {
 public:
  // `answer` fills the reply for each request.
  explicit StubService(http::Handler answer);
  ~StubService();
  StubService(const StubService&) = delete;
  StubService& operator=(const StubService&) = delete;

  int port() const { return port_; }
  std::string baseURL() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<Received> received();

 private:
  int listenFd_ = -1;
  int port_ = 0;
  http::Handler answer_;
  std::mutex mu_;
  std::vector<Received> received_;
  std::thread acceptor_;
};

}  // namespace support
