// The in-process server for tests of the HTTP layer.
#include "support/in_process_server.h"

#include <stdexcept>

#include "support/wait.h"

namespace support {

// Runs an http::Server inside the test process, over either a handler wrapped in a LaneSite or a
// site the caller owns. Both constructors end in start(), which listens before it starts the
// server. The server's threads append to log_ under mu_ while the test reads it through log().
class InProcessServer::LaneSite final : public http::Site {
 public:
  LaneSite(http::Handler handler, std::function<http::Lane(http::Request&)> lane)
      : handler_(std::move(handler)), lane_(std::move(lane)) {}
  // Without a lane function, requests get a default Lane.
  http::Lane lane(http::Request& r) const override { return lane_ ? lane_(r) : http::Lane{}; }
  void serve(http::Response& w, http::Request& r) const override { handler_(w, r); }

 private:
  http::Handler handler_;
  std::function<http::Lane(http::Request&)> lane_;
};

// ownSite_ is declared before site_ and so is initialised first; site_ can then take its pointer.
InProcessServer::InProcessServer(http::Handler handler, http::Limits limits,
                                 std::function<http::Lane(http::Request&)> lane)
    : ownSite_(std::make_unique<LaneSite>(std::move(handler), std::move(lane))),
      site_(ownSite_.get()) {
  start(limits);
}

InProcessServer::InProcessServer(const http::Site& site, http::Limits limits) : site_(&site) {
  start(limits);
}

void InProcessServer::start(http::Limits limits) {
  server_ = std::make_unique<http::Server>(
      *site_,
      [this](std::string_view m) {
        std::lock_guard lock(mu_);
        log_.append(m).push_back('\n');
      },
      limits);
  // Either failure throws out of the constructor, so a finished object has a server that is
  // listening and started.
  if (auto listening = server_->listen("127.0.0.1:0"); !listening) {
    throw std::runtime_error(listening.error());
  }
  if (auto started = server_->start(); !started) {
    throw std::runtime_error(started.error());
  }
}

// The server goes first, while the log, its mutex and the site that its threads use still exist.
InProcessServer::~InProcessServer() { server_.reset(); }

std::string InProcessServer::log() {
  std::lock_guard lock(mu_);
  return log_;
}

bool InProcessServer::waitFor(const std::function<bool(const http::Stats&)>& want,
                              std::chrono::milliseconds timeout) {
  return waitUntil([&] { return want(server_->stats()); }, timeout, std::chrono::milliseconds(5));
}

}  // namespace support
