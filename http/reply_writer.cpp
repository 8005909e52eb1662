// Writing replies on a connection: the status line and header fields, the body in as
// few system calls as the socket allows (sendfile for files), and raw error replies.
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "common/ascii.h"
#include "http/connection.h"
#include "http/date.h"
#include "http/replies.h"
#include "http/sniff.h"

namespace http {

namespace {

// Waits until `fd` is ready for `events`; false when `timeout` passes first. A
// negative timeout waits without limit.
bool awaitReady(int fd, short events, std::chrono::milliseconds timeout) {
  const int ms =
      timeout.count() < 0 ? -1 : static_cast<int>(std::min<long long>(timeout.count(), INT_MAX));
  pollfd p{fd, events, 0};
  while (true) {
    int n = ::poll(&p, 1, ms);
    if (n > 0) {
      return true;  // ready, or an error that the next call reports
    }
    if (n == 0 || errno != EINTR) {
      return false;
    }
  }
}

// True for a header field name that may be sent: a non-empty HTTP token.
bool isFieldName(std::string_view name) {
  if (name.empty()) {
    return false;
  }
  for (unsigned char c : name) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (!alnum &&
        std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

// True when a header value could end its line early or cut the reply short.
bool breaksLine(std::string_view value) {
  return value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// What a string's text takes on the heap, allocator overhead included.
std::size_t heapBytes(const std::string& s) {
  static const std::size_t kInline = std::string().capacity();  // kept inside the string
  return s.capacity() <= kInline ? 0 : s.capacity() + 32;
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

// The status line and header fields of reply `w` to `req`, with the fields the
// server adds (Content-Type by sniffing, Date, Content-Length, Connection); drops the
// fields a reply of its status may not carry.
std::string replyHead(const Request& req, Response& w, bool keepAlive) {
  const bool head = req.method == "HEAD";
  const bool allowed = bodyAllowed(w.status);
  const std::size_t size = w.bodySize();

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
    if (common::equalsIgnoreCase(f.name, "Connection")) {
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
  return out;
}

}  // namespace

void Connection::refuseBrokenHeaders(Response& w) {
  for (const auto& f : w.headers) {
    if (!isFieldName(f.name)) {
      log_("http: refused a reply with a header field name that is not a token");
    } else if (breaksLine(f.value)) {
      log_("http: refused a reply whose \"" + f.name + "\" header holds CR, LF or NUL");
    } else {
      continue;
    }
    w = Response();
    error(w, 500, "Internal Server Error");
    return;
  }
}

bool Connection::writeReply(const Request& req, Response& w, bool keepAlive) {
  refuseBrokenHeaders(w);
  const bool head = req.method == "HEAD";
  const bool allowed = bodyAllowed(w.status);
  const std::size_t size = w.bodySize();
  std::string out = replyHead(req, w, keepAlive);

  countReply(out, w);
  replyCovered_ = false;
  // A file reply is sent with blocking writes: the texts between its ranges (many,
  // for a multipart/byteranges reply) are counted before it starts.
  if (w.file && !head && allowed) {
    if (!lease_.cover(held())) {
      return false;
    }
    replyCovered_ = true;
  }

  if (head || !allowed || size == 0) {
    return sendAll(out.data(), out.size(), false);
  }
  if (!w.file) {
    return sendAll2(out, w.body);
  }
  return sendFileReply(out, *w.file);
}

void Connection::countReply(const std::string& head, const Response& w) {
  replyBytes_ = head.capacity() + w.body.capacity();
  if (w.file) {
    // The texts between file ranges (a multipart/byteranges reply may have many).
    replyBytes_ +=
        w.file->segments.capacity() * sizeof(FileBody::Segment) + w.file->after.capacity();
    for (const auto& seg : w.file->segments) {
      replyBytes_ += heapBytes(seg.before);
    }
  }
}

bool Connection::sendFileReply(std::string& out, const FileBody& file) {
  for (const auto& seg : file.segments) {
    out.append(seg.before);
    if (!sendAll(out.data(), out.size(), true)) {
      return false;
    }
    out.clear();
    if (!sendFileRange(file.fd.get(), seg.offset, seg.length)) {
      return false;
    }
  }
  out.append(file.after);
  return sendAll(out.data(), out.size(), false);
}

bool Connection::awaitWritable() {
  if (!replyCovered_) {
    if (!lease_.cover(held())) {
      return false;
    }
    replyCovered_ = true;
  }
  return awaitReady(fd_, POLLOUT, limits_.stall);
}

bool Connection::sendAll(const char* data, std::size_t size, bool more) {
  while (size > 0) {
    ssize_t n = ::send(fd_, data, size, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
    if (n >= 0) {
      data += n;
      size -= static_cast<std::size_t>(n);
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if ((errno != EAGAIN && errno != EWOULDBLOCK) || !awaitWritable()) {
      return false;
    }
  }
  return true;
}

bool Connection::sendAll2(std::string_view head, std::string_view body) {
  iovec iov[2] = {{const_cast<char*>(head.data()), head.size()},
                  {const_cast<char*>(body.data()), body.size()}};
  iovec* next = iov;
  std::size_t count = 2;
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = count;
    ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if ((errno != EAGAIN && errno != EWOULDBLOCK) || !awaitWritable()) {
        return false;
      }
      continue;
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

bool Connection::sendFileRange(int file, off_t offset, std::size_t length) {
  while (length > 0) {
    ssize_t n = ::sendfile(fd_, file, &offset, length);
    if (n > 0) {
      length -= static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      return false;  // the file shrank under us
    }
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

void Connection::writeRawError(int status, std::string_view text) {
  // Nothing buffered is read again: its memory goes before the reply and the drain.
  buffer_.clear();
  buffer_.shrink_to_fit();
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + std::string(reasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n" +
                    std::to_string(status) + " " + std::string(text);
  if (!sendAll(out.data(), out.size(), false)) {
    return;
  }
  ::shutdown(fd_, SHUT_WR);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
  char sink[16384];
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !awaitReady(fd_, POLLIN, left)) {
      return;
    }
    if (::recv(fd_, sink, sizeof sink, 0) <= 0) {
      return;
    }
  }
}

}  // namespace http
