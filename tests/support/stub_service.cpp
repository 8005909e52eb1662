// A scripted configuration service on loopback, running inside the test process.
#include "stub_service.h"

#include <unistd.h>

namespace support {

StubService::StubService(http::Handler answer)
    : answer_(std::move(answer)), server_([this](const LoopbackServer::Connection& c) {
        http::Handler record = [this](http::Response& w, http::Request& r) {
          Received got{r.method, r.target, "", std::string(r.headers.get("Authorization")),
                       std::string(r.headers.get("Content-Type"))};
          if (r.body) {
            got.body = r.body->readAll(1 << 20).value_or("");
          }
          {
            std::lock_guard lock(mu_);
            received_.push_back(got);
          }
          // The script may read the body again.
          http::StringBody again(got.body);
          r.body = &again;
          answer_(w, r);
        };
        // The connection closes its own descriptor; the server's stays for shutdown.
        http::serveConnection(::dup(c.fd), record, [](std::string_view) {});
      }) {}

std::vector<Received> StubService::received() {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace support
