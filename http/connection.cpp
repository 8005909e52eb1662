// A connection on its loop: reading a request (head, then body) as bytes come, checking
// the head, handing the request to its lane, and the budget for what it holds.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio/buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstring>
#include <exception>

#include "common/ascii.h"
#include "http/event_loop.h"
#include "http/replies.h"

namespace http {

namespace {

// The body of a request that has one its handler may not read: longer than the site
// keeps, or not read at all.
class AbsentBody final : public BodySource {
 public:
  std::optional<std::string> readAll(std::size_t) override { return std::nullopt; }
};
AbsentBody absentBody;

// A body no handler reads is read and dropped up to this size, so that the connection can
// carry the next request; a longer one is not read, and the connection closes.
constexpr std::uint64_t kDropLimit = 256 << 10;
// Bodies up to this size may use the quarter of the budget kept for ready requests.
constexpr std::uint64_t kSmallBody = 64 << 10;
// Bytes kept from an earlier read grow by at least this much when more must come.
constexpr std::size_t kMinGrowth = 4096;

// Looks at a request line's version once it is buffered: a later HTTP/1.x is read as
// HTTP/1.1 (its minor digit is rewritten in place); false for another major version.
// `seen` tells whether the whole line was there to look at.
bool checkVersion(char* begin, std::size_t size, bool& seen) {
  char* eol = static_cast<char*>(std::memchr(begin, '\n', size));
  seen = eol != nullptr;
  if (eol == nullptr) {
    return true;
  }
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
  if (version[5] != '1') {
    return false;
  }
  if (version[7] > '1') {
    begin[line.size() - 1] = '1';
  }
  return true;
}

// Runs a request's handler on an executor's thread, then hands the connection back.
class HandlerJob final : public common::Job {
 public:
  HandlerJob(Loop& loop, Conn& conn) : loop_(loop), conn_(conn) {}
  void run() override {
    conn_.runHandler();
    loop_.handled(&conn_, false);
  }
  void drop() override { loop_.handled(&conn_, true); }

 private:
  Loop& loop_;
  Conn& conn_;
};

}  // namespace

Conn::Conn(Loop& loop, int fd, std::string peer) : loop_(loop), fd_(fd), peer_(std::move(peer)) {}

Conn::~Conn() { loop_.budget().give(held_); }

void Conn::onEvent(std::uint32_t events) {
  if ((events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    readable_ = true;
  }
  if ((events & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) != 0) {
    peerDone_ = true;  // reported once: reading goes on to the end of the stream
  }
  if ((events & (EPOLLOUT | EPOLLHUP | EPOLLERR)) != 0) {
    writable_ = true;
  }
  if (!handling_) {
    drive();
  }
}

void Conn::onHandled(bool dropped) {
  handling_ = false;
  if (abandoned_) {
    closeNow();
    return;
  }
  if (dropped) {
    ex_->response = Response();
    busyReply();
  }
  startReply();
  drive();
}

void Conn::onStop() {
  closeAfter_ = true;
  if (!handling_ && !ex_ && out_.done() && !lingering_) {
    close();
  }
}

void Conn::close() {
  if (closed_) {
    return;
  }
  if (record_) {
    report(false);  // the reply was cut short
  }
  if (handling_) {
    // The handler still uses the request: the connection ends when it is done.
    ::shutdown(fd_, SHUT_RDWR);
    abandoned_ = true;
    return;
  }
  closeNow();
}

void Conn::closeNow() {
  closed_ = true;
  loop_.budget().give(held_);
  held_ = 0;
  loop_.closed(*this);
}

std::size_t Conn::held() const {
  std::size_t n = in_.capacity();
  if (ex_) {
    n += ex_->parser.headBytes() + ex_->bodyText.capacity() + ex_->bodyHeld;
  }
  if (outCounted_) {
    n += out_.heldBytes();
  }
  return n;
}

bool Conn::cover(MemoryBudget::Reserve reserve) {
  const std::size_t want = held();
  if (want > held_) {
    if (!loop_.budget().take(want - held_, reserve)) {
      return false;
    }
  } else {
    loop_.budget().give(held_ - want);
  }
  held_ = want;
  return true;
}

bool Conn::coverInput() {
  // An unfinished head makes room by ending the oldest other one first.
  while (!cover(MemoryBudget::Reserve::kKeep)) {
    if (!loop_.evictHead(*this)) {
      return false;
    }
  }
  return true;
}

void Conn::drive() {
  bool moved = false;
  calls_ = kCallsPerTurn;
  while (!closed_ && !handling_ && !abandoned_) {
    if (calls_ <= 0) {
      loop_.again(*this);  // more may be waiting: after the others
      break;
    }
    if (!out_.done()) {
      if (!writable_ || !writeMore(moved)) {
        break;
      }
      continue;
    }
    if (lingering_) {
      drain();
      break;
    }
    if (inTaken_ < in_.size() && !starved_) {
      takeKept();
      continue;
    }
    if (!readable_ || !readSocket(moved)) {
      break;
    }
  }
  if (closed_ || abandoned_) {
    return;
  }
  if (handling_) {
    loop_.listFor(*this, Wait::kHandler, false);
  } else if (lingering_) {
    loop_.listFor(*this, Wait::kLinger, false);
  } else if (!out_.done() || ex_) {
    loop_.listFor(*this, Wait::kMoving, moved);
    if (ex_ && !ex_->parser.is_header_done()) {
      loop_.headBegun(*this);
    }
  } else {
    loop_.listFor(*this, Wait::kIdle, false);
  }
}

void Conn::takeKept() {
  const std::size_t used = feed(in_.data() + inTaken_, in_.size() - inTaken_);
  if (closed_) {
    return;
  }
  inTaken_ += used;
  starved_ = used == 0;
  if (inTaken_ == in_.size()) {
    dropKept();
  }
}

void Conn::dropKept() {
  std::vector<char>().swap(in_);
  inTaken_ = 0;
  cover(MemoryBudget::Reserve::kUse);  // only gives back
}

bool Conn::readSocket(bool& moved) {
  // With nothing kept, bytes go to the loop's scratch space and only what the parser
  // leaves is kept; with something kept (too little to parse), they go behind it.
  const bool kept = inTaken_ < in_.size();
  char* into = loop_.scratch();
  std::size_t room = Loop::kScratch;
  if (kept) {
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(inTaken_));
    inTaken_ = 0;
    room = std::max(kMinGrowth, std::min(in_.size(), Loop::kScratch));
    if (in_.capacity() < in_.size() + room) {
      std::vector<char> grown;
      grown.reserve(in_.size() + room);
      grown.assign(in_.begin(), in_.end());
      in_.swap(grown);
      if (!coverInput()) {
        serviceUnavailable();
        return true;
      }
    }
    room = in_.capacity() - in_.size();
    in_.resize(in_.capacity());  // within the capacity: no new storage
    into = in_.data() + in_.size() - room;
  }
  ssize_t n;
  do {
    --calls_;
    n = ::recv(fd_, into, room, 0);
  } while (n < 0 && errno == EINTR);
  if (kept) {
    in_.resize(in_.size() - room + (n > 0 ? static_cast<std::size_t>(n) : 0));
  }
  if (n < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      readable_ = false;
      return false;
    }
    close();
    return false;
  }
  if (n == 0) {
    // The client ended its stream: a request it began stays unanswered.
    close();
    return false;
  }
  moved = true;
  const auto got = static_cast<std::size_t>(n);
  // A read that filled its room may have left more behind; a short one drained the
  // socket, and bytes that come later are reported again. After the client's end of
  // stream was reported, reading always finds something (at least the end).
  readable_ = peerDone_ || got == room;
  starved_ = false;
  if (kept) {
    return true;
  }
  const std::size_t used = feed(into, got);
  if (closed_ || used == got || noMoreInput_) {
    return true;  // all taken, or what is left will never be read
  }
  // Left over: the start of a pipelined request, kept until the reply before it is
  // sent; or too little to parse (an unfinished head, a chunk line cut short).
  const bool pipelined = handling_ || !out_.done();
  in_.assign(into + used, into + got);
  starved_ = !pipelined;
  if (!coverInput()) {
    if (pipelined) {
      dropKept();
      noMoreInput_ = true;  // the reply goes out, then the connection closes
      closeAfter_ = true;
    } else {
      serviceUnavailable();
    }
  }
  return true;
}

std::size_t Conn::feed(char* data, std::size_t size) {
  std::size_t total = 0;
  while (total < size && !closed_ && !handling_ && out_.done()) {
    const std::size_t used = step(data + total, size - total);
    total += used;
    if (used == 0) {
      break;
    }
  }
  return total;
}

std::size_t Conn::step(char* data, std::size_t size) {
  if (!ex_) {
    ex_.emplace();
    lineChecked_ = false;
  }
  Exchange& ex = *ex_;
  RequestParser& parser = ex.parser;
  ErrorCode ec;
  if (!parser.is_header_done()) {
    if (!lineChecked_) {
      bool seen = false;
      if (!checkVersion(data, size, seen)) {
        rawError(505, "HTTP Version Not Supported");
        return size;
      }
      lineChecked_ = seen;
    }
    const std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
    if (ec == beasthttp::error::need_more) {
      return used;
    }
    if (ec) {
      if (ec == beasthttp::error::header_limit) {
        rawError(431, "Request Header Fields Too Large");
      } else if (isParseError(ec)) {
        rawError(400, "Bad Request");
      } else {
        close();
      }
      return size;
    }
    if (parser.is_header_done()) {
      if (foldsLines(data, used)) {
        rawError(400, "Bad Request");  // obs-fold is refused, not unfolded
        return size;
      }
      headDone();
    }
    return used;
  }
  if (ex.keepBody) {
    // Room for what may come in this piece, asked of the budget before it is taken.
    const std::uint64_t most = std::min<std::uint64_t>(ex.bodyLimit, ex.bodyText.size() + size);
    if (most > ex.bodyText.capacity()) {
      ex.bodyText.reserve(static_cast<std::size_t>(std::max<std::uint64_t>(
          most, std::min<std::uint64_t>(ex.bodyLimit, 2 * ex.bodyText.capacity()))));
      if (!cover(ex.bodyLimit <= kSmallBody ? MemoryBudget::Reserve::kUse
                                            : MemoryBudget::Reserve::kKeep)) {
        noRoomForBody();
        return size;
      }
    }
  }
  const std::size_t used = parser.put(boost::asio::buffer(data, size), ec);
  if (ec == beasthttp::error::need_more) {
    return used;
  }
  if (ec == beasthttp::error::body_limit) {
    // More body than is read: the handler sees none, and the rest is never read.
    ex.bodyAbsent = true;
    std::string().swap(ex.bodyText);
    closeAfter_ = true;
    noMoreInput_ = true;
    dispatch();
    return size;
  }
  if (ec) {
    if (isParseError(ec)) {
      rawError(400, "Bad Request: malformed chunked body");
    } else {
      close();
    }
    return size;
  }
  if (parser.is_done()) {
    dispatch();
  }
  return used;
}

void Conn::headDone() {
  Exchange& ex = *ex_;
  Request& req = ex.request;
  loop_.headEnded(*this);
  if (!req.setTarget(ex.parser.target())) {
    rawError(400, "Bad Request");
    return;
  }
  const std::vector<std::string_view> hosts = req.headers.all("Host");
  if (hosts.size() > 1 || (hosts.size() == 1 && !isValidHost(hosts.front()))) {
    rawError(400, "Bad Request: malformed Host header");
    return;
  }
  if (req.version == 11 && hosts.empty()) {
    rawError(400, "Bad Request: missing required Host header");
    return;
  }
  const Coding coding = transferCoding(req.headers);
  if (coding == Coding::kInvalid || (coding != Coding::kNone && req.version == 10)) {
    rawError(400, "Bad Request: invalid Transfer-Encoding");
    return;
  }
  if (coding == Coding::kUnsupported) {
    rawError(501, "Not Implemented: unsupported Transfer-Encoding");
    return;
  }
  if (req.method == "CONNECT") {
    // A tunnel request: this server is no proxy, and a 2xx would say a tunnel is open.
    rawError(405, "Method Not Allowed", "Allow: GET, HEAD, POST\r\n");
    return;
  }
  if (!cover(MemoryBudget::Reserve::kUse)) {
    serviceUnavailable();  // its parsed fields do not fit
    return;
  }
  req.remoteAddr = peer_;
  if (loop_.observing()) {
    ex.ready = Clock::now();
  }
  ex.keepAlive = ex.parser.keep_alive();
  ex.expectContinue =
      req.version == 11 && common::equalsIgnoreCase(req.headers.get("Expect"), "100-continue");
  if (ex.parser.is_done()) {
    dispatch();
    return;
  }
  startBody();
}

void Conn::startBody() {
  Exchange& ex = *ex_;
  RequestParser& parser = ex.parser;
  const auto declared = parser.content_length();
  ex.bodyLimit = loop_.site().bodyLimit(ex.request);
  if (ex.bodyLimit > 0) {
    if (declared && *declared > ex.bodyLimit) {
      ex.bodyAbsent = true;  // not read: the handler sees no body
      closeAfter_ = true;
      noMoreInput_ = true;
      dispatch();
      return;
    }
    ex.keepBody = true;
    parser.keepInto = &ex.bodyText;
    parser.bodyLimit = ex.bodyLimit;
    if (declared) {
      ex.bodyText.reserve(static_cast<std::size_t>(*declared));
      if (!cover(*declared <= kSmallBody ? MemoryBudget::Reserve::kUse
                                         : MemoryBudget::Reserve::kKeep)) {
        noRoomForBody();
        return;
      }
    }
  } else {
    if (ex.expectContinue || (declared && *declared > kDropLimit)) {
      // Not wanted: the client is not asked for it, or it is not read; either way the
      // connection closes after the reply.
      ex.bodyAbsent = true;
      closeAfter_ = true;
      noMoreInput_ = true;
      dispatch();
      return;
    }
    parser.bodyLimit = kDropLimit;
  }
  if (ex.expectContinue) {
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    const ssize_t n = ::send(fd_, kContinue.data(), kContinue.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n != static_cast<ssize_t>(kContinue.size())) {
      close();
    }
  }
}

void Conn::noRoomForBody() {
  Exchange& ex = *ex_;
  ex.bodyAbsent = true;
  std::string().swap(ex.bodyText);
  cover(MemoryBudget::Reserve::kUse);  // only gives back
  closeAfter_ = true;
  noMoreInput_ = true;
  busyReply();
  startReply();
}

void Conn::dispatch() {
  Exchange& ex = *ex_;
  Request& req = ex.request;
  if (ex.keepBody && !ex.bodyAbsent) {
    ex.bodyHeld = ex.bodyText.capacity();
    ex.body = StringBody(std::move(ex.bodyText));
    ex.bodyText = std::string();
    req.body = &ex.body;
  } else if (ex.bodyAbsent) {
    req.body = &absentBody;
  }
  if (req.target == "*" && req.method == "OPTIONS") {
    ex.response.headers.set("Content-Length", "0");
    startReply();
    return;
  }
  Lane lane;
  try {
    lane = loop_.site().lane(req);
  } catch (const std::exception& e) {
    loop_.log(std::string("http: panic routing request: ") + e.what());
    error(ex.response, 500, "Internal Server Error");
    ex.keepAlive = false;
    startReply();
    return;
  }
  if (lane.executor == nullptr) {
    runHandler();
    startReply();
    return;
  }
  handling_ = true;
  if (auto refused =
          lane.executor->trySubmit(lane.key, std::make_unique<HandlerJob>(loop_, *this))) {
    handling_ = false;
    busyReply();
    startReply();
  }
}

void Conn::runHandler() {
  Exchange& ex = *ex_;
  try {
    loop_.site().serve(ex.response, ex.request);
    return;
  } catch (const std::exception& e) {
    loop_.log(std::string("http: panic serving request: ") + e.what());
  } catch (...) {
    loop_.log("http: panic serving request");
  }
  ex.response = Response();
  error(ex.response, 500, "Internal Server Error");
  ex.keepAlive = false;
}

void Conn::busyReply() {
  Exchange& ex = *ex_;
  loop_.countBusy();
  loop_.site().busy(ex.response, ex.request);
}

void Conn::serviceUnavailable() {
  // Nothing more of this request can be held: it is answered and the connection ends.
  rawError(503, "Service Unavailable");
}

}  // namespace http
