// Reading a request on a connection: the buffer and its budget, the request line's
// version, "100 Continue", and bodies held in memory.
#include <sys/socket.h>

#include <algorithm>
#include <boost/beast/core/read_size.hpp>
#include <cerrno>
#include <cstring>
#include <functional>

#include "http/connection.h"
#include "http/request.h"

namespace http {

namespace {

constexpr std::size_t kReadSize = 65536;
// A chunked body is read before its handler runs (so that a framing fault anywhere in
// it stops the request); at most this much of it is kept, the most a form reader takes.
constexpr std::size_t kMaxHeldChunkedBody = std::max(kMaxUrlEncodedBody, kMaxMultipartMemory);

}  // namespace

std::size_t Connection::held() const {
  return buffer_.capacity() + (parser_ ? parser_->headBytes() : 0) + heldBody_.capacity() +
         bodyHandedOut_ + replyBytes_;
}

bool Connection::makeRoom(std::size_t extra, std::optional<std::uint64_t> expected) {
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

std::string Connection::handOut() {
  bodyHandedOut_ += heldBody_.capacity();
  std::string out = std::move(heldBody_);
  heldBody_ = std::string();
  return out;
}

ErrorCode Connection::readMore(bool idle) {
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
  const bool mayPark = idle && parkWhenIdle_;
  if (mayPark && !readable_) {
    // Not known to be readable: park without trying; the epoll set reports it.
    wouldBlock_ = true;
    return boost::asio::error::would_block;
  }
  readable_ = false;
  auto space = buffer_.prepare(size);
  while (true) {
    ssize_t n = ::recv(fd_, space.data(), space.size(), mayPark ? MSG_DONTWAIT : 0);
    if (n > 0) {
      buffer_.commit(static_cast<std::size_t>(n));
      // A read that filled the space may have left more behind, and the end of a
      // client's stream is reported once: either way the socket will not be reported
      // again, so the next idle read tries it first.
      readable_ = peerDone_ || static_cast<std::size_t>(n) == space.size();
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
    if (mayPark) {
      wouldBlock_ = true;
      return boost::asio::error::would_block;
    }
    // The socket's receive timeout is the stall limit: nothing came for that long.
    if (!idle) {
      return boost::system::errc::make_error_code(boost::system::errc::timed_out);
    }
  }
}

bool Connection::checkVersion() {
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

bool Connection::sendContinue() {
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

ErrorCode Connection::readChunkedBody() {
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

}  // namespace http
