// Entry point of the stand-in configuration service: settings from the environment, then serve.
#include <sodium.h>

#include <charconv>
#include <chrono>
#include <thread>

#include "http/server.h"
#include "server/config.h"
#include "server/log.h"
#include "tools/config_service/service.h"

int main() {
  const std::string addr = server::getenv("CONFIG_SERVICE_ADDR", "127.0.0.1:8081");
  const std::string key = server::getenv("CONFIG_SERVICE_KEY", "");
  const std::string endpoint =
      server::getenv("CONFIG_SERVICE_ENDPOINT", config_service::kDefaultEndpoint);
  // A delay before every answer, to act out a slow service (tests of impatient clicks).
  const std::string delayText = server::getenv("CONFIG_SERVICE_DELAY_MS", "0");
  int delayMs = 0;
  auto [end, ec] = std::from_chars(delayText.data(), delayText.data() + delayText.size(), delayMs);
  if (ec != std::errc() || end != delayText.data() + delayText.size() || delayMs < 0 ||
      delayMs > 60000) {
    server::fatal(
        "config service: CONFIG_SERVICE_DELAY_MS must be a whole number of milliseconds "
        "from 0 to 60000");
  }
  if (key.empty()) {
    server::fatal(
        "config service: CONFIG_SERVICE_KEY is empty; set it to the bearer key clients must send");
  }
  if (sodium_init() < 0) {
    server::fatal("config service: libsodium failed to initialise");
  }
  auto serverKeys = config_service::newKeyPair();
  if (!serverKeys) {
    server::fatal("config service: " + serverKeys.error());
  }

  // Lives for the whole process, shared by every connection thread.
  auto* service = new config_service::Service(key, endpoint, std::move(*serverKeys));
  // One line per sale, so that what was sold can be reconciled with what was recorded.
  service->onSold = [](const config_service::ClientConfig& c) {
    server::logLine("config service: sold " + c.address + " (plan " + c.plan + ")");
  };
  server::logLine("config service listening at " + addr);
  http::Listener listener(
      addr,
      [service, delay = std::chrono::milliseconds(delayMs)](http::Response& w, http::Request& r) {
        std::this_thread::sleep_for(delay);
        service->handle(w, r);
      },
      [](std::string_view message) { server::logLine(message); });
  server::fatal("config service: " + listener.listenAndServe());
}
