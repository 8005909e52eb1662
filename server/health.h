// What /healthz and /readyz answer: alive, and ready to take traffic (templates loaded, the
// store taking writes, not draining), or the one-line reason why not.
#pragma once

#include <atomic>
#include <chrono>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

#include "http/request.h"
#include "http/response.h"

namespace server {

class Readiness {
 public:
  // Tells whether the store takes writes, or why not; asked at most once per `every`.
  using StoreCheck = std::function<std::expected<void, std::string>()>;
  // The store's own words go to `log` (once when writes fail, once when they work again),
  // never to the unauthenticated reply.
  Readiness(StoreCheck storeCheck, std::function<void(std::string_view)> log,
            std::chrono::milliseconds every = std::chrono::seconds(1))
      : storeCheck_(std::move(storeCheck)), log_(std::move(log)), every_(every) {}

  void templatesLoaded() { templates_.store(true); }
  void startDraining() { draining_.store(true); }
  bool draining() const { return draining_.load(); }

  // Empty when ready; otherwise the reason, one line.
  std::string notReady();

  // GET /healthz: 200 "ok" while the process runs.
  static void healthz(http::Response& w, http::Request& r);
  // GET /readyz: 200 "ok", or 503 with the reason.
  void readyz(http::Response& w, http::Request& r);

 private:
  StoreCheck storeCheck_;
  std::function<void(std::string_view)> log_;
  const std::chrono::milliseconds every_;
  std::atomic<bool> templates_{false};
  std::atomic<bool> draining_{false};
  std::mutex checkMu_;
  std::chrono::steady_clock::time_point checkedAt_{};
  bool checked_ = false;
  bool storeFailing_ = false;
};

}  // namespace server
