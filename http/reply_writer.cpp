// Writing replies on a connection: the status line and header fields, the body in as
// few system calls as the socket allows (sendfile for files), raw error replies, and
// the lingering close after a last reply.
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "common/ascii.h"
#include "common/reason_phrases.h"
#include "http/date.h"
#include "http/event_loop.h"
#include "http/replies.h"
#include "http/sniff.h"

namespace http {

namespace {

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
  out.append(common::reasonPhrase(w.status));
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

void Outgoing::addText(std::string_view text) {
  if (!text.empty()) {
    pieces.push_back({From::kTexts, texts.size(), text.size()});
    texts.append(text);
  }
}

std::size_t Outgoing::heldBytes() const {
  return heapBytes(texts) + heapBytes(body) + pieces.capacity() * sizeof(Piece);
}

void Outgoing::clear() {
  std::string().swap(texts);
  std::string().swap(body);
  std::vector<Piece>().swap(pieces);
  next = 0;
  sent = 0;
  file.reset();
}

// Replaces a reply that carries a header field that cannot be sent as it is.
void Conn::refuseBrokenHeaders(Response& w) const {
  for (const auto& f : w.headers) {
    if (!isFieldName(f.name)) {
      loop_.log("http: refused a reply with a header field name that is not a token");
    } else if (breaksLine(f.value)) {
      loop_.log("http: refused a reply whose \"" + f.name + "\" header holds CR, LF or NUL");
    } else {
      continue;
    }
    w = Response();
    error(w, 500, "Internal Server Error");
    return;
  }
}

void Conn::startReply() {
  Exchange& ex = *ex_;
  const Request& req = ex.request;
  Response& w = ex.response;
  refuseBrokenHeaders(w);
  const bool keepAlive = ex.keepAlive && !closeAfter_ && !loop_.stopping() &&
                         !common::equalsIgnoreCase(w.headers.get("Connection"), "close");
  if (!keepAlive) {
    closeAfter_ = true;
  }
  const bool head = req.method == "HEAD";
  const bool allowed = bodyAllowed(w.status);
  const std::size_t size = w.bodySize();
  std::string statusAndFields = replyHead(req, w, keepAlive);
  out_.clear();
  if (head || !allowed || size == 0) {
    out_.texts = std::move(statusAndFields);
    out_.pieces.push_back({Outgoing::From::kTexts, 0, out_.texts.size()});
  } else if (!w.file) {
    out_.texts = std::move(statusAndFields);
    out_.body = std::move(w.body);
    out_.pieces.push_back({Outgoing::From::kTexts, 0, out_.texts.size()});
    out_.pieces.push_back({Outgoing::From::kBody, 0, out_.body.size()});
  } else {
    FileBody& file = *w.file;
    std::size_t texts = statusAndFields.size() + file.after.size();
    for (const auto& seg : file.segments) {
      texts += seg.before.size();
    }
    out_.texts.reserve(texts);
    out_.pieces.reserve(2 * file.segments.size() + 2);
    out_.addText(statusAndFields);
    for (const auto& seg : file.segments) {
      out_.addText(seg.before);
      out_.pieces.push_back(
          {Outgoing::From::kFile, static_cast<std::uint64_t>(seg.offset), seg.length});
    }
    out_.addText(file.after);
    out_.file = std::move(file.fd);
  }
  if (loop_.observing()) {
    auto e = std::make_unique<Exchanged>();
    e->method = req.method;
    e->target = req.target;
    e->remoteAddr = req.remoteAddr;
    for (std::string_view hop : req.headers.all("X-Forwarded-For")) {
      e->forwardedFor.append(e->forwardedFor.empty() ? "" : ", ").append(hop);
    }
    e->requestId = w.headers.get("X-Request-Id");
    e->servedBy = w.servedBy;
    e->status = w.status;
    record_ = std::move(e);
    ready_ = ex.ready;
    sentBytes_ = 0;
  }
  // The request and what it held are done with; the reply counts only if it must wait.
  ex_.reset();
  cover(MemoryBudget::Reserve::kUse);  // only gives back
}

bool Conn::writeMore(bool& moved) {
  while (!out_.done()) {
    if (calls_ <= 0) {
      return true;  // the turn is over; the caller yields
    }
    const Outgoing::Piece& piece = out_.pieces[out_.next];
    if (out_.sent == piece.length) {
      ++out_.next;  // sent, or empty
      out_.sent = 0;
      continue;
    }
    ssize_t n = 0;
    --calls_;
    if (piece.from != Outgoing::From::kFile) {
      // Consecutive texts in one call, telling the kernel when a file range follows.
      iovec iov[8];
      std::size_t count = 0;
      std::size_t i = out_.next;
      for (; i < out_.pieces.size() && count < 8 && out_.pieces[i].from != Outgoing::From::kFile;
           ++i, ++count) {
        const Outgoing::Piece& p = out_.pieces[i];
        const std::size_t skip = i == out_.next ? out_.sent : 0;
        iov[count] = {const_cast<char*>(out_.data(p)) + skip, p.length - skip};
      }
      msghdr msg{};
      msg.msg_iov = iov;
      msg.msg_iovlen = count;
      const bool more = i < out_.pieces.size();
      n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0));
      sentBytes_ += n > 0 ? static_cast<std::uint64_t>(n) : 0;
      for (auto left = n > 0 ? static_cast<std::uint64_t>(n) : 0; left > 0;) {
        const std::uint64_t length = out_.pieces[out_.next].length;
        const std::uint64_t take = std::min<std::uint64_t>(left, length - out_.sent);
        out_.sent += take;
        left -= take;
        if (out_.sent == length) {
          ++out_.next;
          out_.sent = 0;
        }
      }
    } else {
      off_t offset = static_cast<off_t>(piece.at + out_.sent);
      n = ::sendfile(fd_, out_.file.get(), &offset, piece.length - out_.sent);
      if (n == 0) {
        close();  // the file shrank under us
        return false;
      }
      if (n > 0) {
        out_.sent += static_cast<std::uint64_t>(n);
        sentBytes_ += static_cast<std::uint64_t>(n);
      }
    }
    if (n > 0) {
      moved = true;
      continue;
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      close();
      return false;
    }
    // The client makes the reply wait: what it holds counts against the budget now.
    writable_ = false;
    if (::ioctl(fd_, SIOCOUTQ, &unsent_) != 0) {
      unsent_ = -1;
    }
    if (!outCounted_) {
      outCounted_ = true;
      if (!cover(MemoryBudget::Reserve::kKeep)) {
        close();
      }
    }
    return false;
  }
  finishReply();
  return true;
}

bool Conn::replyDrained() {
  if (out_.done()) {
    return false;
  }
  int queued = 0;
  if (::ioctl(fd_, SIOCOUTQ, &queued) != 0) {
    return false;
  }
  const bool drained = unsent_ >= 0 && queued < unsent_;
  unsent_ = queued;
  return drained;
}

void Conn::report(bool complete) {
  std::unique_ptr<Exchanged> e = std::move(record_);
  e->bytes = sentBytes_;
  e->complete = complete;
  e->took = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - ready_);
  loop_.site().exchanged(*e);
}

void Conn::finishReply() {
  if (record_) {
    report(true);
  }
  out_.clear();
  outCounted_ = false;
  cover(MemoryBudget::Reserve::kUse);  // only gives back
  if (closeAfter_) {
    linger();
  }
}

void Conn::rawError(int status, std::string_view text, std::string_view extraHeaders) {
  // Nothing buffered is read again: its memory goes before the reply and the drain.
  ex_.reset();
  std::vector<char>().swap(in_);
  inTaken_ = 0;
  noMoreInput_ = true;
  closeAfter_ = true;
  loop_.headEnded(*this);
  cover(MemoryBudget::Reserve::kUse);  // only gives back
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                    std::string(common::reasonPhrase(status)) +
                    "\r\nContent-Type: text/plain; charset=utf-8\r\n" + std::string(extraHeaders) +
                    "Connection: close\r\n\r\n" + std::to_string(status) + " " + std::string(text);
  out_.clear();
  out_.addText(out);
}

void Conn::linger() {
  // The write side is shut first and unread input drained for a moment, so that closing
  // with unread bytes does not reset the connection before the client has read the reply.
  std::vector<char>().swap(in_);
  inTaken_ = 0;
  ::shutdown(fd_, SHUT_WR);
  lingering_ = true;
}

void Conn::drain() {
  char* sink = loop_.scratch();
  while (true) {
    if (--calls_ < 0) {
      loop_.again(*this);
      return;
    }
    const ssize_t n = ::recv(fd_, sink, Loop::kScratch, 0);
    if (n > 0) {
      continue;
    }
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      readable_ = false;
      return;
    }
    closeNow();
    return;
  }
}

}  // namespace http
