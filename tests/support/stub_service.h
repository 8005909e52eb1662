// A scripted configuration service on loopback, running inside the test process.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "http/server.h"
#include "support/loopback_server.h"

namespace support {

// What the service received.
struct Received {
  std::string method, target, body, authorization, contentType;
};

class StubService {
 public:
  // `answer` fills the reply for each request.
  explicit StubService(http::Handler answer);
  StubService(const StubService&) = delete;
  StubService& operator=(const StubService&) = delete;

  int port() const { return server_.port(); }
  std::string baseURL() const { return server_.baseURL(); }
  std::vector<Received> received();

 private:
  http::Handler answer_;
  std::mutex mu_;
  std::vector<Received> received_;
  LoopbackServer server_;  // last: its threads use the members above
};

}  // namespace support
