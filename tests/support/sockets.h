// Loopback sockets for tests: connecting to a port, and listening on one the kernel picks.
#pragma once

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

}  // namespace support
