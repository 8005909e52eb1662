// The stand-in configuration service (tools/config_service) as a child process for end-to-end
// tests.
#pragma once

#include <map>
#include <string>

#include "server_process.h"

namespace support {

class StandIn {
 public:
  static constexpr const char* kKey = "stand-in-test-key-5d1e";
  // Starts the service on a free loopback port (fails the test when it does not start);
  // each answer waits `delayMs` first.
  explicit StandIn(int delayMs = 0);
  int port() const { return port_; }
  // The storefront settings that buy from this service.
  std::map<std::string, std::string> storefrontEnv() const;

 private:
  int port_ = 0;
  Process proc_;
};

}  // namespace support
