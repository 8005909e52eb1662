// The stand-in configuration service (tools/config_service) as a child process for end-to-end
// tests.
#pragma once

#include <map>
#include <string>
#include <vector>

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
  // The tunnel address of every configuration sold so far, in the order sold (each
  // configuration's "Address = " line carries it).
  std::vector<std::string> sold();

 private:
  int port_ = 0;
  Process proc_;
};

}  // namespace support
