// Serving a connection: socket options, the request loop, and one request from its
// head to its reply.
#include "http/connection.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <vector>

#include "common/ascii.h"
#include "http/replies.h"

namespace http {

namespace {

// The connected peer's IP address as text, without the port; empty when unknown.
std::string peerAddress(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) {
    return {};
  }
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET) {
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  } else if (ss.ss_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  }
  return text;
}

}  // namespace

Connection::Served Connection::serve(bool peerDone) {
  readable_ = true;
  peerDone_ = peerDone_ || peerDone;
  while (true) {
    const bool again = serveOne();
    // What the request held is gone now; so is its claim on the budget.
    parser_.reset();
    std::string().swap(heldBody_);
    bodyHandedOut_ = 0;
    replyBytes_ = 0;
    if (buffer_.capacity() > limits_.allowance) {
      buffer_.shrink_to_fit();
    }
    lease_.release();
    if (!again) {
      return wouldBlock_ ? Served::kIdle : Served::kClosed;
    }
  }
}

std::optional<std::string> Connection::readAll(std::size_t limit) {
  if (bodyFailed_) {
    return std::nullopt;
  }
  if (bodyGiven_) {
    return std::string();  // the body was read (or refused) already
  }
  bodyGiven_ = true;
  if (chunkedRead_) {
    if (chunkedTooLarge_ || heldBody_.size() > limit) {
      std::string().swap(heldBody_);
      return std::nullopt;
    }
    return handOut();
  }
  if (parser_->is_done()) {
    return std::string();
  }
  std::optional<std::uint64_t> length;
  if (auto declared = parser_->content_length()) {
    length = *declared;
  }
  if (length && *length > limit) {
    return std::nullopt;  // left unread; dropped after the handler
  }
  if (!sendContinue()) {
    return std::nullopt;
  }
  bool refused = false;
  std::function<void(std::string_view)> sink = [&](std::string_view piece) {
    if (refused) {
      return;
    }
    if (heldBody_.size() + piece.size() > limit || !makeRoom(piece.size(), length)) {
      refused = true;
      std::string().swap(heldBody_);
      return;
    }
    heldBody_.append(piece);
  };
  parser_->sink = &sink;
  ErrorCode ec = pump([&] { return refused || parser_->is_done(); }, false);
  parser_->sink = nullptr;
  if (ec) {
    bodyFailed_ = true;
    std::string().swap(heldBody_);
    return std::nullopt;
  }
  if (refused) {
    return std::nullopt;  // the rest is dropped after the handler
  }
  return handOut();
}

bool Connection::serveOne() {
  Request req;
  if (peerAddr_.empty()) {
    peerAddr_ = peerAddress(fd_);
  }
  req.remoteAddr = peerAddr_;
  parser_.emplace(req);
  resetRequestState();
  if (!readHead() || !acceptHead(req)) {
    return false;
  }

  bool keepAlive = parser_->keep_alive();
  expectContinue_ =
      req.version == 11 && common::equalsIgnoreCase(req.headers.get("Expect"), "100-continue");
  req.body = this;
  if (parser_->chunked() && !parser_->is_done()) {
    const ErrorCode ec = readChunkedBody();
    if (ec) {
      if (isParseError(ec)) {
        writeRawError(400, "Bad Request: malformed chunked body");
      }
      return false;
    }
  }

  Response w;
  if (!runHandler(req, w)) {
    keepAlive = false;
  }
  if (!discardUnreadBody()) {
    keepAlive = false;
  }
  if (common::equalsIgnoreCase(w.headers.get("Connection"), "close")) {
    keepAlive = false;
  }
  return writeReply(req, w, keepAlive) && keepAlive;
}

void Connection::resetRequestState() {
  bodyFailed_ = false;
  bodyStarted_ = false;
  bodyGiven_ = false;
  expectContinue_ = false;
  chunkedRead_ = false;
  chunkedTooLarge_ = false;
  overBudget_ = false;
  lineChecked_ = false;
  unsupportedVersion_ = false;
  wouldBlock_ = false;
}

bool Connection::readHead() {
  const ErrorCode ec = pump([&] { return parser_->is_header_done(); }, buffer_.size() == 0);
  if (ec) {
    if (wouldBlock_) {
      return false;  // nothing of the next request yet: the connection parks
    }
    if (unsupportedVersion_) {
      writeRawError(505, "HTTP Version Not Supported");
    } else if (ec == beasthttp::error::header_limit) {
      writeRawError(431, "Request Header Fields Too Large");
    } else if (overBudget_) {
      writeRawError(503, "Service Unavailable");
    } else if (isParseError(ec)) {
      writeRawError(400, "Bad Request");
    }
    return false;
  }
  if (buffer_.capacity() > limits_.allowance) {
    buffer_.shrink_to_fit();  // a large head is parsed; keep only what follows it
  }
  if (!lease_.cover(held())) {
    writeRawError(503, "Service Unavailable");  // its parsed fields do not fit
    return false;
  }
  return true;
}

bool Connection::acceptHead(Request& req) {
  if (!req.setTarget(parser_->target())) {
    writeRawError(400, "Bad Request");
    return false;
  }
  const std::vector<std::string_view> hosts = req.headers.all("Host");
  if (hosts.size() > 1 || (hosts.size() == 1 && !isValidHost(hosts.front()))) {
    writeRawError(400, "Bad Request: malformed Host header");
    return false;
  }
  if (req.version == 11 && hosts.empty()) {
    writeRawError(400, "Bad Request: missing required Host header");
    return false;
  }
  const Coding coding = transferCoding(req.headers);
  if (coding == Coding::kInvalid || (coding != Coding::kNone && req.version == 10)) {
    writeRawError(400, "Bad Request: invalid Transfer-Encoding");
    return false;
  }
  if (coding == Coding::kUnsupported) {
    writeRawError(501, "Not Implemented: unsupported Transfer-Encoding");
    return false;
  }
  return true;
}

bool Connection::runHandler(Request& req, Response& w) {
  if (req.target == "*" && req.method == "OPTIONS") {
    w.headers.set("Content-Length", "0");
    return true;
  }
  try {
    handler_(w, req);
    return true;
  } catch (const std::exception& e) {
    log_(std::string("http: panic serving request: ") + e.what());
  } catch (...) {
    log_("http: panic serving request");
  }
  w = Response();
  error(w, 500, "Internal Server Error");
  return false;
}

bool Connection::discardUnreadBody() {
  if (!bodyFailed_ && !parser_->is_done()) {
    if (expectContinue_ && !bodyStarted_) {
      return false;
    }
    if (!sendContinue() || pump([&] { return parser_->is_done(); }, false)) {
      return false;
    }
  }
  return !bodyFailed_;
}

void prepareSocket(int fd, const Limits& limits) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Reads and file writes block for at most the stall limit; other writes do not
  // block at all (MSG_DONTWAIT) and wait with poll.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  const auto ms = std::max<long long>(1, limits.stall.count());
  timeval stall{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>(ms % 1000 * 1000)};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
}

void serveConnection(int fd, const Handler& handler, const Logger& log, const Limits& limits,
                     MemoryBudget& budget) {
  prepareSocket(fd, limits);
  try {
    Connection(fd, handler, log, limits, budget).serve();
  } catch (const std::exception& e) {
    log(std::string("http: connection error: ") + e.what());
  } catch (...) {
    log("http: connection error");
  }
  ::close(fd);
}

void serveConnection(int fd, const Handler& handler, const Logger& log) {
  static const Limits limits;
  static MemoryBudget budget(limits.sharedMemory);
  serveConnection(fd, handler, log, limits, budget);
}

}  // namespace http
