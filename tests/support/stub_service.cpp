// A scripted configuration service on loopback, running inside the test process.
#include "stub_service.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <stdexcept>

namespace support {

StubService::StubService(http::Handler answer) : answer_(std::move(answer)) {
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(listenFd_, 128) != 0) {
    throw std::runtime_error("stub service cannot listen");
  }
  socklen_t len = sizeof addr;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  acceptor_ = std::thread([this] {
    while (true) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return;  // closed by the destructor
      }
      std::thread([this, fd] {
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
        http::serveConnection(fd, record, [](std::string_view) {});
      }).detach();
    }
  });
}

StubService::~StubService() {
  ::shutdown(listenFd_, SHUT_RDWR);
  ::close(listenFd_);
  acceptor_.join();
}

std::vector<Received> StubService::received() {
  std::lock_guard lock(mu_);
  return received_;
}

}  // namespace support
