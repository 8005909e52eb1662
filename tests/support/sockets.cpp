// Loopback sockets for tests.
#include "support/sockets.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <stdexcept>

namespace support {

namespace {

// Opens TCP sockets on the loopback address and reads HTTP requests from them. The reading
// functions grow one string through readUntil(), which stops when a predicate holds, so body bytes
// that arrive together with the head are kept and counted. A timeout or a closed peer is not an
// error there: the caller gets what has come so far and must check that it is complete. The caller
// also owns, and closes, each descriptor returned.
sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

}  // namespace

int connectLoopback(int port, int receiveBuffer) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return -1;
  }
  if (receiveBuffer > 0) {
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  }
  const sockaddr_in addr = loopback(port);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Listening listenLoopback(int backlog) {
  Listening out;
  out.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Port 0 lets the kernel choose; getsockname below overwrites `addr` with the port it chose.
  sockaddr_in addr = loopback(0);
  if (out.fd < 0 || ::bind(out.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(out.fd, backlog) != 0) {
    if (out.fd >= 0) {
      ::close(out.fd);
    }
    throw std::runtime_error("cannot listen on a loopback port");
  }
  socklen_t len = sizeof addr;
  ::getsockname(out.fd, reinterpret_cast<sockaddr*>(&addr), &len);
  out.port = ntohs(addr.sin_port);
  return out;
}

namespace {

// Appends what `fd` has to `got` until `done(got)`, the peer goes, or 20 s pass with
// nothing to read.
template <typename Done>
void readUntil(int fd, std::string& got, Done done) {
  char buf[4096];
  // Tested before each wait, so a request that is already complete returns without polling for
  // bytes that will not come.
  while (!done(got)) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0) {
      return;
    }
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      return;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string readHead(int fd) {
  std::string got;
  // Searches the whole string each time, so a blank line split between two reads is still found.
  readUntil(fd, got, [](const std::string& g) { return g.find("\r\n\r\n") != std::string::npos; });
  return got;
}

std::string readRequest(int fd) {
  std::string got = readHead(fd);
  const std::size_t end = got.find("\r\n\r\n");
  if (end == std::string::npos) {
    return got;
  }
  std::size_t length = 0;
  if (std::size_t at = got.find("Content-Length: "); at != std::string::npos) {
    // 16 is the length of "Content-Length: "; stoul stops at the line's end. Without the header
    // the length stays 0 and the head alone is enough.
    length = std::stoul(got.substr(at + 16));
  }
  // The 4 is the blank line's own length: with `end` at 100 and a length of 20, reading goes on
  // until 124 bytes are there.
  readUntil(fd, got, [&](const std::string& g) { return g.size() >= end + 4 + length; });
  return got;
}

}  // namespace support
