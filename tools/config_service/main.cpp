// Entry point of the stand-in configuration service: settings from the environment, then serve.
#include <sodium.h>

#include <charconv>
#include <chrono>
#include <memory>
#include <thread>

#include "common/executor.h"
#include "http/server.h"
#include "server/config.h"
#include "server/log.h"
#include "tools/config_service/service.h"

int main() {
  const std::string addr = server::setting("CONFIG_SERVICE_ADDR", "127.0.0.1:8081");
  const std::string key = server::setting("CONFIG_SERVICE_KEY", "");
  const std::string endpoint =
      server::setting("CONFIG_SERVICE_ENDPOINT", config_service::kDefaultEndpoint);
  // A delay before every answer, to act out a slow service (tests of impatient clicks).
  const std::string delayText = server::setting("CONFIG_SERVICE_DELAY_MS", "0");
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

  // Lives for the whole process, shared by the threads that answer.
  auto* service = new config_service::Service(key, endpoint, std::move(*serverKeys));
  // One line per sale, so that what was sold can be reconciled with what was recorded.
  service->onSold = [](const config_service::ClientConfig& c) {
    server::logLine("config service: sold " + c.address + " (plan " + c.plan + ")");
  };
  // Answers on the event loop, or, when each answer is delayed, on threads that may wait.
  class ServiceSite final : public http::Site {
   public:
    ServiceSite(config_service::Service& service, std::chrono::milliseconds delay)
        : service_(service),
          delay_(delay),
          waiting_(delay.count() > 0 ? std::make_unique<common::Executor>("service", 256, 4096)
                                     : nullptr) {}
    std::size_t bodyLimit(const http::Request&) const override { return config_service::kMaxBody; }
    http::Lane lane(http::Request&) const override { return {waiting_.get(), {}}; }
    void serve(http::Response& w, http::Request& r) const override {
      std::this_thread::sleep_for(delay_);
      service_.handle(w, r);
    }

   private:
    config_service::Service& service_;
    std::chrono::milliseconds delay_;
    std::unique_ptr<common::Executor> waiting_;
  };
  auto* site = new ServiceSite(*service, std::chrono::milliseconds(delayMs));
  server::logLine("config service listening at " + addr);
  auto* listener =
      new http::Server(*site, [](std::string_view message) { server::logLine(message); });
  if (auto listening = listener->listen(addr); !listening) {
    server::fatal("config service: " + listening.error());
  }
  auto served = listener->serve();
  server::fatal("config service: " + (served ? std::string("serving ended") : served.error()));
}
