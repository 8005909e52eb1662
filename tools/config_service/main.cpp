// Entry point of the stand-in configuration service: settings from the environment, then serve.
#include <sodium.h>

#include "http/server.h"
#include "server/config.h"
#include "server/log.h"
#include "tools/config_service/service.h"

int main() {
  const std::string addr = server::getenv("CONFIG_SERVICE_ADDR", "127.0.0.1:8081");
  const std::string key = server::getenv("CONFIG_SERVICE_KEY", "");
  const std::string endpoint =
      server::getenv("CONFIG_SERVICE_ENDPOINT", config_service::kDefaultEndpoint);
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
  server::logLine("config service listening at " + addr);
  http::Server httpServer(
      addr, [service](http::Response& w, http::Request& r) { service->handle(w, r); },
      [](std::string_view message) { server::logLine(message); });
  server::fatal("config service: " + httpServer.listenAndServe());
}
