// Fuzzes the connection loop with raw bytes from a client: request lines and heads,
// Transfer-Encoding, chunked bodies, trailers, Expect and pipelining. Only requests
// with sound framing reach the handler, and every request gives back its memory.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

#include "common/ascii.h"
#include "http/replies.h"
#include "http/server.h"

namespace {

// Aborts (a finding) when a request that should have been refused reaches the handler.
void checkFraming(const http::Request& r) {
  if (r.version != 10 && r.version != 11) {
    std::abort();
  }
  const auto hosts = r.headers.all("Host");
  if (hosts.size() > 1 || (r.version == 11 && hosts.empty()) ||
      (!hosts.empty() && !http::isValidHost(hosts.front()))) {
    std::abort();
  }
  const auto codings = r.headers.all("Transfer-Encoding");
  if (!codings.empty()) {
    // Exactly one coding, "chunked", on HTTP/1.1 only.
    std::string joined;
    for (std::string_view value : codings) {
      for (char c : value) {
        if (c != ',' && c != ' ' && c != '\t') {
          joined.push_back(c);
        }
      }
    }
    if (r.version != 11 || !common::equalsIgnoreCase(joined, "chunked")) {
      std::abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const http::Limits limits = [] {
    http::Limits l;
    l.stall = std::chrono::seconds(2);
    l.memory = 64 << 10;  // small enough that large heads and bodies meet it
    l.loops = 1;
    return l;
  }();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return 0;
  }
  // The whole input is the client's side of the connection, then the client stops sending.
  std::size_t sent = 0;
  while (sent < size) {
    ssize_t n = ::send(fds[0], data + sent, size - sent, MSG_NOSIGNAL);
    if (n <= 0) {
      break;
    }
    sent += static_cast<std::size_t>(n);
  }
  ::shutdown(fds[0], SHUT_WR);
  std::thread reader([fd = fds[0]] {
    char buf[65536];
    while (::recv(fd, buf, sizeof buf, 0) > 0) {
    }
  });

  http::Handler handler = [](http::Response& w, http::Request& r) {
    checkFraming(r);
    const std::string& to = r.formValue("to");
    if (!to.empty()) {
      // A relative target from the request: the redirect must keep it on one line.
      http::redirect(w, r, to, 303);
      return;
    }
    w.body = r.formValue("plan");
  };
  bool refused = false;
  // With the storefront's body rule: form bodies are kept, others dropped.
  struct Site final : http::Site {
    explicit Site(http::Handler h) : handler(std::move(h)) {}
    void serve(http::Response& w, http::Request& r) const override { handler(w, r); }
    http::Handler handler;
  } site(handler);
  {
    http::Server server(
        site, [&](std::string_view m) { refused = refused || m.find("refused") != m.npos; },
        limits);
    server.adopt(fds[1]);
    server.serveAdopted();
    if (server.budget().used() != 0) {
      std::abort();  // a finished connection still holds part of the budget
    }
  }
  reader.join();
  ::close(fds[0]);
  if (refused) {
    std::abort();  // a header value built from the request would have broken its line
  }
  return 0;
}
