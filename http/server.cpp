// The HTTP/1.x server: a TCP listener, one thread per connection, keep-alive, strict
// request framing, lazily read bodies, time limits on stalled transfers, a memory
// budget shared by the connections, and replies written with one write (plus sendfile).
#include "http/server.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstring>
#include <exception>
#include <expected>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "http/date.h"
#include "http/replies.h"
#include "http/sniff.h"
#include "http/text.h"

namespace beasthttp = boost::beast::http;

namespace http {

bool MemoryBudget::take(std::size_t n) {
  std::size_t used = used_.load(std::memory_order_relaxed);
  do {
    if (n > limit_ || used > limit_ - n) {
      return false;
    }
  } while (!used_.compare_exchange_weak(used, used + n, std::memory_order_relaxed));
  return true;
}

void MemoryBudget::give(std::size_t n) { used_.fetch_sub(n, std::memory_order_relaxed); }

namespace {

using ErrorCode = boost::system::error_code;

constexpr std::uint32_t kHeaderLimit = 1u << 20;
constexpr std::size_t kReadSize = 65536;
// A chunked body is read before its handler runs (so that a framing fault anywhere in
// it stops the request); at most this much of it is kept, the most a form reader takes.
constexpr std::size_t kMaxHeldChunkedBody = std::max(kMaxUrlEncodedBody, kMaxMultipartMemory);
// What a header field costs beyond its name and value (the record and two allocations).
constexpr std::size_t kFieldOverhead = sizeof(Field) + 32;

// One request's draw on the shared budget: what it holds beyond the connection's
// allowance, given back when the request ends.
class Lease {
 public:
  Lease(MemoryBudget& budget, std::size_t allowance) : budget_(budget), allowance_(allowance) {}
  ~Lease() { release(); }
  Lease(const Lease&) = delete;
  Lease& operator=(const Lease&) = delete;

  // Makes room for holding `bytes` in all; false when the budget cannot give the rest.
  bool cover(std::size_t bytes) {
    if (bytes <= allowance_ + taken_) {
      return true;
    }
    const std::size_t more = bytes - allowance_ - taken_;
    if (!budget_.take(more)) {
      return false;
    }
    taken_ += more;
    return true;
  }
  void release() {
    budget_.give(taken_);
    taken_ = 0;
  }

 private:
  MemoryBudget& budget_;
  const std::size_t allowance_;
  std::size_t taken_ = 0;
};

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

// True when a request head continues a header line on the next (obs-fold): a line
// feed followed by a space or tab.
bool foldsLines(const char* head, std::size_t size) {
  for (std::size_t i = 0; i + 1 < size; ++i) {
    if (head[i] == '\n' && (head[i + 1] == ' ' || head[i + 1] == '\t')) {
      return true;
    }
  }
  return false;
}

// What a request's Transfer-Encoding asks for.
enum class Coding { kNone, kChunked, kUnsupported, kInvalid };

// Only "chunked", last and once, frames a request body; other codings before it are
// not implemented; anything else (chunked not last, twice, an empty list) is invalid.
Coding transferCoding(const Headers& headers) {
  std::vector<std::string_view> values = headers.all("Transfer-Encoding");
  if (values.empty()) {
    return Coding::kNone;
  }
  std::size_t members = 0;
  std::size_t chunked = 0;
  bool lastIsChunked = false;
  for (std::string_view value : values) {
    while (true) {
      std::size_t comma = value.find(',');
      std::string_view member = trimOws(value.substr(0, comma));
      if (!member.empty()) {
        ++members;
        lastIsChunked = equalsIgnoreCase(member, "chunked");
        chunked += lastIsChunked ? 1 : 0;
      }
      if (comma == std::string_view::npos) {
        break;
      }
      value.remove_prefix(comma + 1);
    }
  }
  if (members == 0 || !lastIsChunked || chunked != 1) {
    return Coding::kInvalid;
  }
  return members == 1 ? Coding::kChunked : Coding::kUnsupported;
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

// Parses one request straight into our Request: header fields of any size up to
// the header limit, and body bytes handed to whatever sink is current. Trailer
// fields after a chunked body are parsed but not kept: they are not headers.
class RequestParser final : public beasthttp::basic_parser<true> {
 public:
  explicit RequestParser(Request& req) : req_(req) {
    header_limit(kHeaderLimit);
    body_limit(boost::none);
  }

  std::string_view target() const { return target_; }
  // Memory the parsed head takes in the request (fields and the target's copies).
  std::size_t headBytes() const { return headBytes_; }
  // Where body bytes go while reading; null drops them.
  std::function<void(std::string_view)>* sink = nullptr;

 private:
  void on_request_impl(beasthttp::verb, boost::beast::string_view method,
                       boost::beast::string_view target, int version,
                       boost::beast::error_code&) override {
    req_.method.assign(method.data(), method.size());
    target_.assign(target.data(), target.size());
    req_.version = static_cast<unsigned>(version);
    headBytes_ += method.size() + 4 * target.size();  // target, path, raw path, query
  }
  void on_response_impl(int, boost::beast::string_view, int, boost::beast::error_code&) override {}
  void on_field_impl(beasthttp::field, boost::beast::string_view name,
                     boost::beast::string_view value, boost::beast::error_code&) override {
    if (is_header_done()) {
      return;
    }
    req_.headers.add(std::string_view(name.data(), name.size()),
                     std::string_view(value.data(), value.size()));
    headBytes_ += name.size() + value.size() + kFieldOverhead;
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>&,
                         boost::beast::error_code&) override {}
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
  std::size_t headBytes_ = 0;
};

// What a string's text takes on the heap, allocator overhead included.
std::size_t heapBytes(const std::string& s) {
  static const std::size_t kInline = std::string().capacity();  // kept inside the string
  return s.capacity() <= kInline ? 0 : s.capacity() + 32;
}

bool bodyAllowed(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

bool isParseError(const ErrorCode& ec) {
  return ec.category() == beasthttp::make_error_code(beasthttp::error::bad_method).category() &&
         ec != beasthttp::error::partial_message && ec != beasthttp::error::end_of_stream;
}

class Connection final : public BodySource {
 public:
  Connection(int fd, const Handler& handler, const Logger& log, const Limits& limits,
             MemoryBudget& budget)
      : fd_(fd), handler_(handler), log_(log), limits_(limits), lease_(budget, limits.allowance) {}

  void serve() {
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
        return;
      }
    }
  }

  std::optional<std::string> readAll(std::size_t limit) override {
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

 private:
  // Everything this request holds in memory, as the budget counts it.
  std::size_t held() const {
    return buffer_.capacity() + (parser_ ? parser_->headBytes() : 0) + heldBody_.capacity() +
           bodyHandedOut_ + replyBytes_;
  }

  // Grows the body being held for `extra` more bytes (towards `expected` when the
  // length is known); false when the budget cannot hold it.
  bool makeRoom(std::size_t extra, std::optional<std::uint64_t> expected) {
    const std::size_t need = heldBody_.size() + extra;
    if (need <= heldBody_.capacity()) {
      return true;
    }
    std::size_t capacity = std::max(need, heldBody_.capacity() * 2);
    if (expected && *expected >= need) {
      capacity = std::min<std::size_t>(capacity, *expected);
    }
    // Asked before growing; while the text moves, old and new storage are both held.
    if (!lease_.cover(held() + capacity)) {
      return false;
    }
    heldBody_.reserve(capacity);
    return true;
  }

  std::string handOut() {
    bodyHandedOut_ += heldBody_.capacity();
    std::string out = std::move(heldBody_);
    heldBody_ = std::string();
    return out;
  }

  // Reads what the socket has into the buffer. Waits up to the stall limit for it,
  // or without limit when `idle` (no byte of the next request has come yet). The
  // read blocks, so that a request costs one system call to receive.
  ErrorCode readMore(bool idle) {
    const std::size_t size = boost::beast::read_size(buffer_, kReadSize);
    if (size == 0) {
      return beasthttp::error::buffer_overflow;
    }
    // The buffer grows as the parser's buffer does (to twice its content, or to what
    // is needed): the budget is asked before the memory is taken.
    const std::size_t used = buffer_.size();
    std::size_t capacity = buffer_.capacity();
    if (size > capacity - used) {
      capacity = std::min(buffer_.max_size(), std::max(2 * used, used + size));
    }
    if (!lease_.cover(held() - buffer_.capacity() + capacity)) {
      overBudget_ = true;
      return boost::system::errc::make_error_code(boost::system::errc::not_enough_memory);
    }
    auto space = buffer_.prepare(size);
    while (true) {
      ssize_t n = ::recv(fd_, space.data(), space.size(), 0);
      if (n > 0) {
        buffer_.commit(static_cast<std::size_t>(n));
        return {};
      }
      if (n == 0) {
        return boost::asio::error::eof;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return ErrorCode(errno, boost::system::system_category());
      }
      // The socket's receive timeout is the stall limit: nothing came for that long.
      if (!idle) {
        return boost::system::errc::make_error_code(boost::system::errc::timed_out);
      }
    }
  }

  // Feeds buffered bytes to the parser, reading more whenever it needs them, until
  // `done()`. `idle` lets the first read wait without limit.
  template <typename Done>
  ErrorCode pump(Done done, bool idle) {
    ErrorCode ec;
    while (!done()) {
      if (!lineChecked_ && !checkVersion()) {
        return beasthttp::error::bad_version;
      }
      if (buffer_.size() > 0) {
        const bool headBefore = parser_->is_header_done();
        const auto data = buffer_.data();
        const std::size_t used = parser_->put(data, ec);
        if (!headBefore && parser_->is_header_done() &&
            foldsLines(static_cast<const char*>(data.data()), used)) {
          return beasthttp::error::bad_value;  // obs-fold is refused, not unfolded
        }
        buffer_.consume(used);
        if (ec && ec != beasthttp::error::need_more) {
          return ec;
        }
        ec = {};
        if (used > 0) {
          continue;
        }
      }
      ec = readMore(idle);
      idle = false;
      if (ec == boost::asio::error::eof) {
        if (!parser_->got_some()) {
          return beasthttp::error::end_of_stream;
        }
        ec = {};
        parser_->put_eof(ec);
        return ec ? ec : ErrorCode(beasthttp::error::partial_message);
      }
      if (ec) {
        return ec;
      }
    }
    return {};
  }

  // Looks at the request line's version once it is buffered: a later HTTP/1.x is read
  // as HTTP/1.1; false for another major version, which is not spoken here.
  bool checkVersion() {
    auto data = buffer_.data();
    if (data.size() == 0) {
      return true;
    }
    char* begin = static_cast<char*>(data.data());
    char* eol = static_cast<char*>(std::memchr(begin, '\n', data.size()));
    if (eol == nullptr) {
      return true;
    }
    lineChecked_ = true;
    std::string_view line(begin, static_cast<std::size_t>(eol - begin));
    if (line.ends_with('\r')) {
      line.remove_suffix(1);
    }
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    if (line.size() < 9 || line[line.size() - 9] != ' ') {
      return true;  // not a version the parser reads; it answers that itself
    }
    std::string_view version = line.substr(line.size() - 8);
    if (!version.starts_with("HTTP/") || !digit(version[5]) || version[6] != '.' ||
        !digit(version[7])) {
      return true;
    }
    unsupportedVersion_ = version[5] != '1';
    if (unsupportedVersion_) {
      return false;
    }
    if (version[7] > '1') {
      begin[line.size() - 1] = '1';  // the minor version's digit, in the buffer
    }
    return true;
  }

  // Sends "100 Continue" once, if the client waits for it before sending its body.
  bool sendContinue() {
    bodyStarted_ = true;
    if (!expectContinue_) {
      return true;
    }
    expectContinue_ = false;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    if (!sendAll(kContinue.data(), kContinue.size(), false)) {
      bodyFailed_ = true;
      return false;
    }
    return true;
  }

  // Reads a chunked body whole before the handler runs, keeping what a form reader
  // could take. Fails on a framing fault, a transfer failure or a stall.
  ErrorCode readChunkedBody() {
    if (!sendContinue()) {
      return boost::asio::error::broken_pipe;
    }
    std::function<void(std::string_view)> sink = [&](std::string_view piece) {
      if (chunkedTooLarge_) {
        return;
      }
      if (heldBody_.size() + piece.size() > kMaxHeldChunkedBody || !makeRoom(piece.size(), {})) {
        chunkedTooLarge_ = true;  // framing is still checked to the end; bytes are dropped
        std::string().swap(heldBody_);
        return;
      }
      heldBody_.append(piece);
    };
    parser_->sink = &sink;
    ErrorCode ec = pump([&] { return parser_->is_done(); }, false);
    parser_->sink = nullptr;
    chunkedRead_ = true;
    return ec;
  }

  // Serves one request; false when the connection is to be closed.
  bool serveOne() {
    Request req;
    parser_.emplace(req);
    bodyFailed_ = false;
    bodyStarted_ = false;
    bodyGiven_ = false;
    expectContinue_ = false;
    chunkedRead_ = false;
    chunkedTooLarge_ = false;
    overBudget_ = false;
    lineChecked_ = false;
    unsupportedVersion_ = false;

    ErrorCode ec = pump([&] { return parser_->is_header_done(); }, buffer_.size() == 0);
    if (ec) {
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

    bool keepAlive = parser_->keep_alive();
    expectContinue_ =
        req.version == 11 && equalsIgnoreCase(req.headers.get("Expect"), "100-continue");
    req.body = this;
    if (parser_->chunked() && !parser_->is_done()) {
      ec = readChunkedBody();
      if (ec) {
        if (isParseError(ec)) {
          writeRawError(400, "Bad Request: malformed chunked body");
        }
        return false;
      }
    }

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
    if (!bodyFailed_ && !parser_->is_done()) {
      if (expectContinue_ && !bodyStarted_) {
        keepAlive = false;
      } else if (!sendContinue() || pump([&] { return parser_->is_done(); }, false)) {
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

  // Replaces a reply that carries a header field that cannot be sent as it is.
  void refuseBrokenHeaders(Response& w) {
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

  bool writeReply(const Request& req, Response& w, bool keepAlive) {
    refuseBrokenHeaders(w);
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

    // Counted against the budget only if the client makes the reply wait.
    replyBytes_ = out.capacity() + w.body.capacity();
    if (w.file) {
      // The texts between file ranges (a multipart/byteranges reply may have many).
      replyBytes_ +=
          w.file->segments.capacity() * sizeof(FileBody::Segment) + w.file->after.capacity();
      for (const auto& seg : w.file->segments) {
        replyBytes_ += heapBytes(seg.before);
      }
    }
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
    for (const auto& seg : w.file->segments) {
      out.append(seg.before);
      if (!sendAll(out.data(), out.size(), true)) {
        return false;
      }
      out.clear();
      if (!sendFileRange(w.file->fd.get(), seg.offset, seg.length)) {
        return false;
      }
    }
    out.append(w.file->after);
    return sendAll(out.data(), out.size(), false);
  }

  // Waits for room to write. A reply the client makes wait holds its memory against
  // the budget (the connection ends when that is spent), and ends the connection when
  // the client takes no byte for the stall limit.
  bool awaitWritable() {
    if (!replyCovered_) {
      if (!lease_.cover(held())) {
        return false;
      }
      replyCovered_ = true;
    }
    return awaitReady(fd_, POLLOUT, limits_.stall);
  }

  bool sendAll(const char* data, std::size_t size, bool more) {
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

  // Sends `head` then `body` with as few system calls as the socket allows (one when
  // both fit), without first copying them into one buffer.
  bool sendAll2(std::string_view head, std::string_view body) {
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

  // Sends part of a file. sendfile blocks, bounded by the socket's send timeout (the
  // stall limit): a call that moves nothing for that long fails with EAGAIN.
  bool sendFileRange(int file, off_t offset, std::size_t length) {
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

  // A plain reply for requests that never reach a handler; the connection closes
  // after it. The write side is shut first and unread input drained for a moment, so
  // that closing with unread bytes does not reset the connection before the client
  // has read the reply.
  void writeRawError(int status, std::string_view text) {
    // Nothing buffered is read again: its memory goes before the reply and the drain.
    buffer_.clear();
    buffer_.shrink_to_fit();
    std::string out = "HTTP/1.1 " + std::to_string(status) + " " +
                      std::string(reasonPhrase(status)) +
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

  int fd_;
  const Handler& handler_;
  const Logger& log_;
  const Limits& limits_;
  Lease lease_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  // The body being read (or read ahead, for a chunked one) and what was handed out.
  std::string heldBody_;
  std::size_t bodyHandedOut_ = 0;
  std::size_t replyBytes_ = 0;
  bool replyCovered_ = false;
  bool bodyFailed_ = false;
  bool bodyStarted_ = false;
  bool bodyGiven_ = false;
  bool expectContinue_ = false;
  bool chunkedRead_ = false;
  bool chunkedTooLarge_ = false;
  bool overBudget_ = false;
  bool lineChecked_ = false;
  bool unsupportedVersion_ = false;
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

// Raises the soft descriptor limit to the hard one; the soft limit in effect after.
rlim_t raiseDescriptorLimit() {
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return RLIM_INFINITY;
  }
  if (lim.rlim_cur < lim.rlim_max) {
    rlimit raised = lim;
    raised.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      return raised.rlim_cur;
    }
  }
  return lim.rlim_cur;
}

}  // namespace

void serveConnection(int fd, const Handler& handler, const Logger& log, const Limits& limits,
                     MemoryBudget& budget) {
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

Listener::Listener(std::string addr, Handler handler, Logger log, Limits limits)
    : addr_(std::move(addr)),
      handler_(std::move(handler)),
      log_(std::move(log)),
      limits_(limits),
      budget_(limits.sharedMemory) {}

void Listener::connectionClosed() {
  {
    std::lock_guard lock(mu_);
    --open_;
  }
  closed_.notify_one();
}

std::string Listener::listenAndServe() {
  // A peer that goes away mid-reply must fail that write (sendfile has no
  // MSG_NOSIGNAL), not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  // Connections stop being accepted a little below the descriptor limit, so that the
  // requests of open connections can still open files and reach the remote service.
  const rlim_t fdLimit = raiseDescriptorLimit();
  std::size_t maxOpen = static_cast<std::size_t>(-1);
  if (fdLimit != RLIM_INFINITY && fdLimit < maxOpen) {
    const rlim_t reserve = std::clamp<rlim_t>(fdLimit / 8, 16, 256);
    maxOpen = fdLimit > reserve * 2 ? static_cast<std::size_t>(fdLimit - reserve)
                                    : static_cast<std::size_t>(fdLimit / 2 + 1);
  }
  auto listener = openListener(addr_);
  if (!listener) {
    return listener.error();
  }
  int lfd = *listener;
  // Running out is logged at most once a minute: at the limit, every closing connection
  // lets one more in and the limit is met again.
  std::optional<std::chrono::steady_clock::time_point> lastLogged;
  auto logOnce = [&](const std::string& message) {
    const auto now = std::chrono::steady_clock::now();
    if (!lastLogged || now - *lastLogged >= std::chrono::minutes(1)) {
      log_(message);
      lastLogged = now;
    }
  };
  while (true) {
    {
      std::unique_lock lock(mu_);
      if (open_ >= maxOpen) {
        logOnce("http: " + std::to_string(open_) +
                " connections open, as many as the descriptor limit allows; new ones wait");
        closed_.wait(lock, [&] { return open_ < maxOpen; });
      }
    }
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      int err = errno;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) {
        continue;
      }
      if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
        // Out of descriptors or memory for now: try again as soon as a connection
        // closes, or shortly (another process may free them).
        logOnce("http: Accept error: accept tcp: " + errnoText(err) +
                "; waiting for descriptors to be freed");
        std::unique_lock lock(mu_);
        const std::size_t before = open_;
        closed_.wait_for(lock, std::chrono::milliseconds(50), [&] { return open_ < before; });
        continue;
      }
      ::close(lfd);
      return "accept tcp " + addr_ + ": " + errnoText(err);
    }
    {
      std::lock_guard lock(mu_);
      ++open_;
    }
    try {
      std::thread([this, fd] {
        serveConnection(fd, handler_, log_, limits_, budget_);
        connectionClosed();
      }).detach();
    } catch (const std::system_error&) {
      // No thread could be made: drop this connection, keep serving the others.
      ::close(fd);
      connectionClosed();
      log_("http: cannot start a thread for a connection");
    }
  }
}

}  // namespace http
