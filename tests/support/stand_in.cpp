// Starting the stand-in configuration service.
#include "stand_in.h"

#include <stdexcept>

namespace support {

// Runs the configuration service as a child process on a free port and waits until it accepts
// connections. Address, key and delay go in through its environment, and storefrontEnv() gives the
// storefront the same port and key. Sales are read back from what the child has printed to stderr.
StandIn::StandIn(int delayMs) {
  port_ = freePort();
  proc_.start(CONFIG_SERVICE_BIN, sourceDir(),
              {{"CONFIG_SERVICE_ADDR", "127.0.0.1:" + std::to_string(port_)},
               {"CONFIG_SERVICE_KEY", kKey},
               {"CONFIG_SERVICE_DELAY_MS", std::to_string(delayMs)}});
  if (!proc_.waitForPort(port_)) {
    throw std::runtime_error("config service did not start: " + proc_.stderrText());
  }
}

std::map<std::string, std::string> StandIn::storefrontEnv() const {
  return {{"API_BASE_URL", "http://127.0.0.1:" + std::to_string(port_)},
          {"API_BUY_PATH", "/v1/configs/buy"},
          {"API_KEY", kKey}};
}

std::vector<std::string> StandIn::sold() {
  static const std::string kSold = "config service: sold ";
  std::vector<std::string> out;
  const std::string log = proc_.stderrText();
  // Each call parses the whole captured output again, so earlier sales stay in the list and
  // repeated ones are listed again.
  for (auto at = log.find(kSold); at != std::string::npos; at = log.find(kSold, at + 1)) {
    const auto start = at + kSold.size();
    // Takes the text from after the marker up to the next space.
    out.push_back(log.substr(start, log.find(' ', start) - start));
  }
  return out;
}

}  // namespace support
