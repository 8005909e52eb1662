// One connection's loop: reads requests (bodies lazily, as the handler asks), runs the
// handler, writes the reply, and counts what the request holds against the budget.
#pragma once

#include <sys/types.h>

#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "http/memory_budget.h"
#include "http/request.h"
#include "http/request_framing.h"
#include "http/response.h"
#include "http/server.h"

namespace http {

class Connection final : public BodySource {
 public:
  // How serving stopped: the connection is to be closed, or it waits for its next
  // request (only when made with `parkWhenIdle`).
  enum class Served { kClosed, kIdle };

  // With `parkWhenIdle`, serve() returns instead of blocking when no byte of the next
  // request has come; the caller watches the socket and calls serve() again.
  Connection(int fd, const Handler& handler, const Logger& log, const Limits& limits,
             MemoryBudget& budget, bool parkWhenIdle = false)
      : fd_(fd),
        handler_(handler),
        log_(log),
        limits_(limits),
        lease_(budget, limits.allowance),
        parkWhenIdle_(parkWhenIdle) {}

  // Serves requests until the connection is to be closed or, when it may park, until it
  // waits for its next request. A connection that may park is served only once its
  // socket is readable; `peerDone` when the client was seen to end its stream, which is
  // reported only once, so that the connection reads on to its end before parking.
  Served serve(bool peerDone = false);
  int fd() const { return fd_; }
  // The request's body, up to `limit` bytes; nothing when it is longer or fails.
  std::optional<std::string> readAll(std::size_t limit) override;

 private:
  // Reading a request (connection_read.cpp).
  // Everything this request holds in memory, as the budget counts it.
  std::size_t held() const;
  // Grows the body being held for `extra` more bytes (towards `expected` when the
  // length is known); false when the budget cannot hold it.
  bool makeRoom(std::size_t extra, std::optional<std::uint64_t> expected);
  // Hands the held body out, keeping count of its memory.
  std::string handOut();
  // Reads what the socket has into the buffer. Waits up to the stall limit for it,
  // or without limit when `idle` (no byte of the next request has come yet); an idle
  // connection that may park does not wait but fails with `would_block`. The read
  // blocks, so that a request costs one system call to receive.
  ErrorCode readMore(bool idle);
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
  bool checkVersion();
  // Sends "100 Continue" once, if the client waits for it before sending its body.
  bool sendContinue();
  // Reads a chunked body whole before the handler runs, keeping what a form reader
  // could take. Fails on a framing fault, a transfer failure or a stall.
  ErrorCode readChunkedBody();

  // Serving it (connection.cpp).
  // Serves one request; false when the connection is to be closed.
  bool serveOne();
  // Clears what the last request left in the per-request flags.
  void resetRequestState();
  // Reads the request head; false, having answered when the client is owed a reply,
  // when it is malformed, too large or over the budget.
  bool readHead();
  // Checks the parsed head (target, Host, Transfer-Encoding); false, having answered,
  // when the request cannot be served.
  bool acceptHead(Request& req);
  // Runs the handler into `w`; false when it threw and `w` became a 500 reply.
  bool runHandler(Request& req, Response& w);
  // Drops a body the handler left unread so that the next request can be parsed; false
  // when the connection cannot go on (a client still waiting for "100 Continue" never
  // sends it; a failed body leaves the stream unframed).
  bool discardUnreadBody();

  // Writing the reply (reply_writer.cpp).
  // Replaces a reply that carries a header field that cannot be sent as it is.
  void refuseBrokenHeaders(Response& w);
  // Writes reply `w` to `req`; false when the connection is to be closed.
  bool writeReply(const Request& req, Response& w, bool keepAlive);
  // Notes what a reply with head `head` holds, for the budget should the client make
  // it wait.
  void countReply(const std::string& head, const Response& w);
  // Sends the head in `out` and the ranges of `file` with the texts between them.
  bool sendFileReply(std::string& out, const FileBody& file);
  // Waits for room to write. A reply the client makes wait holds its memory against
  // the budget (the connection ends when that is spent), and ends the connection when
  // the client takes no byte for the stall limit.
  bool awaitWritable();
  // Sends all of `data`, waiting for room; `more` tells the kernel that more follows.
  bool sendAll(const char* data, std::size_t size, bool more);
  // Sends `head` then `body` with as few system calls as the socket allows (one when
  // both fit), without first copying them into one buffer.
  bool sendAll2(std::string_view head, std::string_view body);
  // Sends part of a file. sendfile blocks, bounded by the socket's send timeout (the
  // stall limit): a call that moves nothing for that long fails with EAGAIN.
  bool sendFileRange(int file, off_t offset, std::size_t length);
  // A plain reply for requests that never reach a handler; the connection closes
  // after it. The write side is shut first and unread input drained for a moment, so
  // that closing with unread bytes does not reset the connection before the client
  // has read the reply.
  void writeRawError(int status, std::string_view text);

  int fd_;
  // The peer's address as text, read once per connection.
  std::string peerAddr_;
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
  const bool parkWhenIdle_;
  // Set when an idle connection that may park found nothing to read.
  bool wouldBlock_ = false;
  // The socket was reported readable and not drained since (nothing was read, or the
  // last read filled its space). Only then is reading worth a system call for an idle
  // connection that may park: after a reply the next request has almost never come
  // yet, and bytes that come later are reported again.
  bool readable_ = false;
  // The client ended its stream: reading always finds something (at least the end).
  bool peerDone_ = false;
};

// Sets the socket options every served connection uses: no Nagle delay, blocking
// reads and file writes bounded by the stall limit.
void prepareSocket(int fd, const Limits& limits);

}  // namespace http
