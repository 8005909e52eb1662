// The request log (LOG_REQUESTS=1): one line per request with its method, path, status,
// bytes, duration, client address and the id its reply carried as X-Request-Id.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "http/client_address.h"
#include "http/server.h"

namespace server {

class RequestLog {
 public:
  explicit RequestLog(http::TrustedProxies trusted);

  // A fresh request id: this process's random prefix and a counter, unique across restarts
  // in practice and cheap to make.
  std::string nextId();

  // Writes the line for one request.
  void write(const http::Exchanged& e) const;

  // The client's address of an exchange: the peer, or behind trusted proxies the last hop
  // of X-Forwarded-For that is not one of them.
  std::string clientOf(const http::Exchanged& e) const;

 private:
  http::TrustedProxies trusted_;
  std::string prefix_;
  std::atomic<std::uint64_t> next_{0};
};

}  // namespace server
