// Loopback sockets for tests: connecting to a port, listening on one the kernel picks, and
// reading a request from one.
#pragma once

#include <string>

namespace support {

// A socket connected to 127.0.0.1:`port` (close-on-exec), or -1. A `receiveBuffer` above
// zero is set before connecting, so that the window the peer sees is that small.
int connectLoopback(int port, int receiveBuffer = 0);

// A socket listening on 127.0.0.1 at a port the kernel picked.
struct Listening {
  int fd = -1;
  int port = 0;
};

// Listens with `backlog`; throws std::runtime_error when it cannot.
Listening listenLoopback(int backlog);

// Reads from `fd` until a blank line ends the request head, or the peer is gone (each
// wait for bytes bounded at 20 s).
std::string readHead(int fd);

// Reads a whole request with a Content-Length body, the same way.
std::string readRequest(int fd);

}  // namespace support
