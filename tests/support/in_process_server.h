// The HTTP server in the test's own process, listening on a loopback port the kernel picks,
// served the way the storefront binary serves: its event loops on threads of their own.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "http/server.h"

namespace support {

class InProcessServer {
 public:
  // Serves every request with `handler`; on `lane`'s executor when it gives one.
  explicit InProcessServer(http::Handler handler, http::Limits limits = {},
                           std::function<http::Lane(http::Request&)> lane = {});
  // Serves `site` (which must outlive the server).
  explicit InProcessServer(const http::Site& site, http::Limits limits = {});
  // Stops the server and waits for every handler still running.
  ~InProcessServer();
  InProcessServer(const InProcessServer&) = delete;
  InProcessServer& operator=(const InProcessServer&) = delete;

  int port() const { return server_->port(); }
  http::Server& server() { return *server_; }
  http::Stats stats() const { return server_->stats(); }
  std::size_t budgetUsed() const { return server_->stats().memoryUsed; }
  // Everything the server logged so far, a line each.
  std::string log();
  // Waits until `want` holds for the server's counts; false if it does not by the deadline.
  bool waitFor(const std::function<bool(const http::Stats&)>& want,
               std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // Waits until no connection is open.
  bool waitUntilNoneOpen(std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    return waitFor([](const http::Stats& s) { return s.open == 0; }, timeout);
  }

 private:
  class LaneSite;
  void start(http::Limits limits);

  std::unique_ptr<http::Site> ownSite_;
  const http::Site* site_ = nullptr;
  std::mutex mu_;  // guards log_
  std::string log_;
  std::unique_ptr<http::Server> server_;
};

}  // namespace support
