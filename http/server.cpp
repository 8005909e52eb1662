// The HTTP/1.x server: a TCP listener, one thread per connection, keep-alive,
// lazily read request bodies, and replies written with one write (plus sendfile).
#include "http/server.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <cstring>
#include <exception>
#include <functional>
#include <expected>
#include <optional>
#include <thread>

#include "http/date.h"
#include "http/replies.h"
#include "http/sniff.h"

namespace beasthttp = boost::beast::http;

namespace http {

namespace {

constexpr std::uint32_t kHeaderLimit = 1u << 20;

// A blocking byte stream over a socket, enough for Beast's synchronous reads.
class FdStream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers, boost::system::error_code& ec) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers);
         it != boost::asio::buffer_sequence_end(buffers); ++it) {
      boost::asio::mutable_buffer b = *it;
      if (b.size() == 0) {
        continue;
      }
      while (true) {
        ssize_t n = ::recv(fd_, b.data(), b.size(), 0);
        if (n > 0) {
          ec = {};
          return static_cast<std::size_t>(n);
        }
        if (n == 0) {
          ec = boost::asio::error::eof;
          return 0;
        }
        if (errno == EINTR) {
          continue;
        }
        ec = boost::system::error_code(errno, boost::system::system_category());
        return 0;
      }
    }
    ec = {};
    return 0;
  }

  template <class MutableBufferSequence>
  std::size_t read_some(const MutableBufferSequence& buffers) {
    boost::system::error_code ec;
    std::size_t n = read_some(buffers, ec);
    if (ec) {
      throw boost::system::system_error(ec);
    }
    return n;
  }

 private:
  int fd_;
};

// Parses one request straight into our Request: header fields of any size up to
// the header limit, and body bytes handed to whatever sink is current.
class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  std::string_view target() const { return target_; }
  // Where body bytes go while reading; null drops them.
  std::function<void(std::string_view)>* sink = nullptr;

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beasthttp::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    req_.headers.add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&, boost::beast::error_code&) override {}
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    deliver(body);
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view,
                            boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body,
                                 boost::beast::error_code&) override {
    deliver(body);
    return body.size();
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  void deliver(boost::beast::string_view body) {
    if (sink != nullptr && *sink) {
      (*sink)(std::string_view(body.data(), body.size()));
    }
  }

  Request& req_;
  std::string target_;
};

bool writeAll(int fd, const char* data, std::size_t size, bool more) {
  while (size > 0) {
    ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL | (more ? MSG_MORE : 0));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    data += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Sends `head` then `body` with as few system calls as the socket allows (one when
// both fit), without first copying them into one buffer.
bool writeAll2(int fd, std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  iovec* next = iov;
  std::size_t count = 2;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    auto left = static_cast<std::size_t>(n);
    while (count > 0 && left >= next->iov_len) {
      left -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + left;
      next->iov_len -= left;
    }
  }
  return true;
}

bool sendFileRange(int sock, int fd, off_t offset, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::sendfile(sock, fd, &offset, length);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return false;
    }
    if (n == 0) {
      return false;  // the file shrank under us
    }
    length -= static_cast<std::size_t>(n);
  }
  return true;
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// A plain reply for requests that never reach a handler; the connection closes after it.
// The write side is shut first and unread input drained for a moment, so that
// closing with unread bytes does not reset the connection before the client has
// read the reply.
void writeRawError(int fd, int status, std::string_view text) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(text);
  if (!writeAll(fd, out.data(), out.size(), false)) {
    return;
  }
  ::shutdown(fd, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      return;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) {
      return;
    }
    if (::recv(fd, sink, sizeof sink, 0) <= 0) {
      return;
    }
  }
}

class Connection final : public BodySource {
 public:
  Connection(int fd, const Handler& handler, const Logger& log)
      : fd_(fd), stream_(fd), handler_(handler), log_(log) {}

  void serve() {
    while (serveOne()) {
    }
  }

  std::optional<std::string> readAll(std::size_t limit) override {
    std::string out;
    bool over = false;
    std::function<void(std::string_view)> sink = [&](std::string_view piece) {
      if (over) {
        return;
      }
      if (out.size() + piece.size() > limit) {
        over = true;
        std::string().swap(out);
        return;
      }
      out.append(piece);
    };
    if (!readBody(&sink) || over) {
      return std::nullopt;
    }
    return out;
  }

 private:
  // Reads the rest of the current body into `sink` (null drops it); false when
  // it cannot be read.
  bool readBody(std::function<void(std::string_view)>* sink) {
    if (bodyFailed_) {
      return false;
    }
    if (parser_->is_done()) {
      return true;
    }
    if (expectContinue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      if (!writeAll(fd_, kContinue.data(), kContinue.size(), false)) {
        bodyFailed_ = true;
        return false;
      }
      expectContinue_ = false;
    }
    bodyStarted_ = true;
    parser_->sink = sink;
    while (!parser_->is_done()) {
      boost::system::error_code ec;
      beasthttp::read_some(stream_, buffer_, *parser_, ec);
      if (ec) {
        parser_->sink = nullptr;
        bodyFailed_ = true;
        return false;
      }
    }
    parser_->sink = nullptr;
    return true;
  }

  // Serves one request; false when the connection is to be closed.
  bool serveOne() {
    Request req;
    parser_.emplace(req);
    bodyFailed_ = false;
    bodyStarted_ = false;
    expectContinue_ = false;

    boost::system::error_code ec;
    beasthttp::read_header(stream_, buffer_, *parser_, ec);
    if (ec) {
      if (ec == beasthttp::error::end_of_stream || ec == boost::asio::error::eof ||
          ec == boost::asio::error::connection_reset) {
        return false;
      }
      if (ec == beasthttp::error::header_limit) {
        writeRawError(fd_, 431, "Request Header Fields Too Large");
      } else if (ec.category() != boost::system::system_category()) {
        writeRawError(fd_, 400, "Bad Request");
      }
      return false;
    }

    if (req.version / 10 != 1) {
      writeRawError(fd_, 505, "HTTP Version Not Supported");
      return false;
    }
    if (!req.setTarget(parser_->target())) {
      writeRawError(fd_, 400, "Bad Request");
      return false;
    }
    if (req.version == 11 && !req.headers.has("Host")) {
      writeRawError(fd_, 400, "Bad Request: missing required Host header");
      return false;
    }
    bool keepAlive = parser_->keep_alive();
    expectContinue_ = req.version == 11 && equalsIgnoreCase(req.headers.get("Expect"), "100-continue");
    req.body = this;

    Response w;
    if (req.target == "*" && req.method == "OPTIONS") {
      w.headers.set("Content-Length", "0");
    } else {
      try {
        handler_(w, req);
      } catch (const std::exception& e) {
        log_(std::string("http: panic serving request: ") + e.what());
        w = Response();
        error(w, 500, "Internal Server Error");
        keepAlive = false;
      } catch (...) {
        log_("http: panic serving request");
        w = Response();
        error(w, 500, "Internal Server Error");
        keepAlive = false;
      }
    }

    // A body the handler left unread is discarded so the next request can be
    // parsed; a client still waiting for "100 Continue" never sends it.
    if (!parser_->is_done()) {
      if (expectContinue_ && !bodyStarted_) {
        keepAlive = false;
      } else if (!readBody(nullptr)) {
        keepAlive = false;
      }
    }
    if (bodyFailed_) {
      keepAlive = false;
    }
    if (equalsIgnoreCase(w.headers.get("Connection"), "close")) {
      keepAlive = false;
    }
    return writeReply(req, w, keepAlive) && keepAlive;
  }

  bool writeReply(const Request& req, Response& w, bool keepAlive) {
    const bool head = req.method == "HEAD";
    const bool allowed = bodyAllowed(w.status);
    std::size_t size = w.bodySize();

    std::string out;
    out.reserve(512);
    out.append(req.version == 10 ? "HTTP/1.0 " : "HTTP/1.1 ");
    out.append(std::to_string(w.status));
    out.push_back(' ');
    out.append(reasonPhrase(w.status));
    out.append("\r\n");

    if (w.status == 304) {
      w.headers.erase("Content-Type");
      w.headers.erase("Content-Length");
    } else if (!allowed) {
      w.headers.erase("Content-Length");
    }
    if (allowed && !w.file && size > 0 && !w.headers.has("Content-Type") &&
        w.headers.get("Content-Encoding").empty()) {
      w.headers.set("Content-Type", sniffContentType(w.body));
    }
    for (const auto& f : w.headers) {
      if (equalsIgnoreCase(f.name, "Connection")) {
        continue;
      }
      out.append(f.name).append(": ").append(f.value).append("\r\n");
    }
    if (!w.headers.has("Date")) {
      out.append("Date: ").append(currentHttpDate()).append("\r\n");
    }
    if (allowed && !w.headers.has("Content-Length") && (!head || size > 0)) {
      out.append("Content-Length: ").append(std::to_string(size)).append("\r\n");
    }
    if (!keepAlive && req.version == 11) {
      out.append("Connection: close\r\n");
    } else if (keepAlive && req.version == 10) {
      out.append("Connection: keep-alive\r\n");
    }
    out.append("\r\n");

    if (head || !allowed || size == 0) {
      return writeAll(fd_, out.data(), out.size(), false);
    }
    if (!w.file) {
      return writeAll2(fd_, out, w.body);
    }
    for (const auto& seg : w.file->segments) {
      out.append(seg.before);
      if (!writeAll(fd_, out.data(), out.size(), true)) {
        return false;
      }
      out.clear();
      if (!sendFileRange(fd_, w.file->fd.get(), seg.offset, seg.length)) {
        return false;
      }
    }
    out.append(w.file->after);
    return writeAll(fd_, out.data(), out.size(), false);
  }

  int fd_;
  FdStream stream_;
  const Handler& handler_;
  const Logger& log_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  bool bodyFailed_ = false;
  bool bodyStarted_ = false;
  bool expectContinue_ = false;
};

std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') {
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  }
  return s;
}

// Opens a listening socket for "host:port"; the failure's text otherwise.
std::expected<int, std::string> openListener(const std::string& addr) {
  const std::string prefix = "listen tcp " + addr + ": ";
  std::size_t colon = addr.rfind(':');
  if (colon == std::string::npos) {
    return std::unexpected(prefix + "address " + addr + ": missing port in address");
  }
  std::string host = addr.substr(0, colon);
  std::string port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE;
  hints.ai_family = host.empty() ? AF_INET6 : AF_UNSPEC;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 && host.empty()) {
    hints.ai_family = AF_INET;
    rc = ::getaddrinfo(nullptr, port.c_str(), &hints, &res);
  }
  if (rc != 0) {
    return std::unexpected(prefix + "lookup " + addr + ": " + ::gai_strerror(rc));
  }
  std::string failure;
  int fd = -1;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      failure = "socket: " + errnoText(errno);
      continue;
    }
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ai->ai_family == AF_INET6 && host.empty()) {
      int zero = 0;
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      failure = "bind: " + errnoText(errno);
    } else if (::listen(fd, 4096) != 0) {
      failure = "listen: " + errnoText(errno);
    } else {
      break;
    }
    ::close(fd);
    fd = -1;
  }
  ::freeaddrinfo(res);
  if (fd < 0) {
    return std::unexpected(prefix + failure);
  }
  return fd;
}

}  // namespace

void serveConnection(int fd, const Handler& handler, const Logger& log) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  try {
    Connection(fd, handler, log).serve();
  } catch (const std::exception& e) {
    log(std::string("http: connection error: ") + e.what());
  } catch (...) {
    log("http: connection error");
  }
  ::close(fd);
}

Server::Server(std::string addr, Handler handler, Logger log)
    : addr_(std::move(addr)), handler_(std::move(handler)), log_(std::move(log)) {}

std::string Server::listenAndServe() {
  // A peer that goes away mid-reply must fail that write (sendfile has no
  // MSG_NOSIGNAL), not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  auto listener = openListener(addr_);
  if (!listener) {
    return listener.error();
  }
  int lfd = *listener;
  auto delay = std::chrono::milliseconds(0);
  while (true) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: wait a little and try again.
        delay = delay.count() == 0 ? std::chrono::milliseconds(5)
                                   : std::min(delay * 2, std::chrono::milliseconds(1000));
        log_("http: Accept error: accept tcp: " + errnoText(err) + "; retrying in " +
             std::to_string(delay.count()) + "ms");
        std::this_thread::sleep_for(delay);
        continue;
      }
      ::close(lfd);
      return "accept tcp " + addr_ + ": " + errnoText(err);
    }
    delay = std::chrono::milliseconds(0);
    try {
      std::thread([this, fd] { serveConnection(fd, handler_, log_); }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: drop this connection, keep serving the others.
      ::close(fd);
      log_("http: cannot start a thread for a connection");
    }
  }
}

}  // namespace http
