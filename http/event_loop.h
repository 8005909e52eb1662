// Inside the server: an event loop (one thread, one epoll set, its connections and their
// deadlines) and a connection's state from the first byte of a request to its reply.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <atomic>
#include <boost/intrusive/list.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/request.h"
#include "http/request_framing.h"
#include "http/response.h"
#include "http/server.h"

namespace http {

using Clock = std::chrono::steady_clock;
using Hook =
    boost::intrusive::list_member_hook<boost::intrusive::link_mode<boost::intrusive::auto_unlink>>;

// What a reply still has to send: texts and file ranges, in order.
// Texts are kept in two strings (the head and the texts between file ranges one after
// another in `texts`, a body held in memory in `body`), so that a reply of thousands of
// ranges costs a few large blocks, not a string each.
struct Outgoing {
  enum class From : std::uint8_t { kTexts, kBody, kFile };
  struct Piece {
    From from;
    std::uint64_t at;      // offset in its text, or in the file
    std::uint64_t length;  // bytes
  };
  std::string texts;
  std::string body;
  common::UniqueFd file;  // kept open until the reply is sent
  std::vector<Piece> pieces;
  std::size_t next = 0;    // the piece being sent
  std::uint64_t sent = 0;  // bytes of it already sent

  bool done() const { return next == pieces.size(); }
  // Appends `text` to the texts as a piece of its own (none when empty).
  void addText(std::string_view text);
  // Where a text piece's bytes are.
  const char* data(const Piece& p) const {
    return (p.from == From::kBody ? body.data() : texts.data()) + p.at;
  }
  // Memory the reply holds.
  std::size_t heldBytes() const;
  void clear();
};

// One request from its head to its reply.
struct Exchange {
  Exchange() : parser(request) {}
  Request request;
  RequestParser parser;
  Response response;
  StringBody body{std::string()};
  std::string bodyText;         // the kept body as it comes in
  std::size_t bodyHeld = 0;     // memory of the kept body once handed to the handler
  std::uint64_t bodyLimit = 0;  // bytes kept at most; 0: the body is dropped
  bool keepBody = false;        // bodyText is filled
  bool bodyAbsent = false;      // not read: the handler sees no body
  bool expectContinue = false;  // the client waits for "100 Continue"
  bool keepAlive = true;
  Clock::time_point ready;  // when the head was complete (only when observed)
};

class Loop;

// Where a connection is waiting, each with its own list in the loop.
enum class Wait : std::uint8_t {
  kIdle,     // for the first byte of its next request; no time limit
  kMoving,   // for bytes of a request, or for room to write a reply; the stall limit
  kLinger,   // after a last reply, draining what the client still sends
  kHandler,  // for its handler, queued or running elsewhere
};

class Conn {
 public:
  Conn(Loop& loop, int fd, std::string peer);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The socket has something to read (or its end), room to write, or failed.
  void onEvent(std::uint32_t events);
  // A handler that ran elsewhere has finished (`dropped`: it never ran, the queue gave
  // its place to another key's job).
  void onHandled(bool dropped);
  // The server stops: the connection closes after its current request, if any.
  void onStop();
  // Closes the connection; one whose handler runs closes when the handler is done,
  // and its reply is thrown away.
  void close();
  // Goes on where its last turn stopped.
  void resume() { drive(); }
  // Runs the request's handler; on an executor's thread, or on the loop.
  void runHandler();

  int fd() const { return fd_; }
  bool closed() const { return closed_; }
  // At its stall deadline: true when the client has taken bytes of the reply waiting in
  // the socket since the wait began (the kernel sends them, not us), so it is not stalled.
  bool replyDrained();

  Hook waitHook_;            // in the loop's list for `wait_`
  Hook headHook_;            // in the loop's list of unfinished heads
  Hook againHook_;           // in the loop's list of connections to serve on at once
  Clock::time_point since_;  // when the current wait began, or bytes last moved
  Wait wait_ = Wait::kIdle;

 private:
  // Reading (connection.cpp).
  // Reads, serves and writes for as long as the socket allows, then files the
  // connection under what it waits on.
  void drive();
  void takeKept();
  void dropKept();
  bool readSocket(bool& moved);
  // Feeds bytes to the request being read; how many were taken. Stops after a whole
  // request, whose reply must go first.
  std::size_t feed(char* data, std::size_t size);
  std::size_t step(char* data, std::size_t size);
  void headDone();
  void startBody();
  void noRoomForBody();
  void dispatch();
  void busyReply();
  void serviceUnavailable();
  std::size_t held() const;
  // Brings the budget taken to what the connection holds; false when it cannot grow.
  bool cover(MemoryBudget::Reserve reserve);
  bool coverInput();
  void closeNow();

  // Writing (reply_writer.cpp).
  void refuseBrokenHeaders(Response& w) const;
  void startReply();
  // Sends what it can; false when the socket is full or the connection closed.
  bool writeMore(bool& moved);
  void finishReply();
  // Reports the request whose reply ends here (sent, or cut short).
  void report(bool complete);
  // A reply for a request that never reaches a handler; the connection then closes.
  void rawError(int status, std::string_view text, std::string_view extraHeaders = {});
  void linger();
  void drain();

  // System calls a connection may make in one turn before the others get theirs: a
  // client that sends or takes bytes as fast as the machine can never holds its loop.
  static constexpr int kCallsPerTurn = 16;

  Loop& loop_;
  const int fd_;
  int calls_ = 0;  // left in this turn

  const std::string peer_;
  // Bytes read and not yet parsed, from inTaken_ on; it grows by exact steps, so that
  // what the budget counts is what it holds.
  std::vector<char> in_;
  std::size_t inTaken_ = 0;
  std::size_t held_ = 0;  // budget taken for this connection
  std::optional<Exchange> ex_;
  Outgoing out_;
  // The outcome of the request whose reply is being sent, when the site observes them.
  std::unique_ptr<Exchanged> record_;
  Clock::time_point ready_;
  std::uint64_t sentBytes_ = 0;  // of the reply being sent
  bool readable_ = false;        // may have bytes to read
  bool writable_ = true;         // may take bytes to write
  bool peerDone_ = false;        // the client ended its stream
  bool starved_ = false;         // the kept bytes are too few to parse on
  bool lineChecked_ = false;     // the request line's version was looked at
  bool handling_ = false;        // its handler is queued or runs on an executor
  bool abandoned_ = false;       // closed while its handler runs
  bool closeAfter_ = false;      // close once the current reply is sent
  bool noMoreInput_ = false;     // nothing more is read from the client
  bool outCounted_ = false;      // the waiting reply counts against the budget
  int unsent_ = -1;              // bytes in the socket's send queue when last looked at
  bool lingering_ = false;
  bool closed_ = false;
};

using WaitList =
    boost::intrusive::list<Conn, boost::intrusive::member_hook<Conn, Hook, &Conn::waitHook_>,
                           boost::intrusive::constant_time_size<false>>;
using HeadList =
    boost::intrusive::list<Conn, boost::intrusive::member_hook<Conn, Hook, &Conn::headHook_>,
                           boost::intrusive::constant_time_size<false>>;
using AgainList =
    boost::intrusive::list<Conn, boost::intrusive::member_hook<Conn, Hook, &Conn::againHook_>,
                           boost::intrusive::constant_time_size<false>>;

// The text of a socket peer's address (an IPv4-mapped IPv6 address as IPv4); empty for
// other kinds.
std::string peerAddress(const sockaddr_storage& ss);

class Loop {
 public:
  explicit Loop(Server& server);
  ~Loop();
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  // Opens the epoll set, watching `listenFd` unless negative; the failure's text otherwise.
  std::expected<void, std::string> open(int listenFd);
  // Runs until stopped and empty, or (`untilEmpty`) until no connection is left; the
  // failure's text when accepting fails for good.
  std::expected<void, std::string> run(bool untilEmpty);

  // From any thread: a connection to serve, a handler finished, stopping.
  void adopt(int fd, std::string peer);
  void handled(Conn* conn, bool dropped);
  void stop(Clock::time_point deadline);
  void countStats(Stats& s) const;

  // For its connections, on its own thread.
  const Site& site() const { return server_.site_; }
  const Limits& limits() const { return server_.limits_; }
  MemoryBudget& budget() { return server_.budget_; }
  void log(std::string_view m) const { server_.log_(m); }
  bool stopping() const { return stopping_; }
  bool observing() const { return server_.site_.observes(); }
  // Space to read into when a connection holds nothing yet.
  char* scratch() { return scratch_.get(); }
  static constexpr std::size_t kScratch = 65536;
  // Files `c` under `wait`, at the back (with a fresh time) when it moves to another
  // list or `moved`.
  void listFor(Conn& c, Wait wait, bool moved);
  // `c` has begun a head it has not finished, or is done with it.
  void headBegun(Conn& c);
  void headEnded(Conn& c);
  // Closes the oldest unfinished head other than `keep`; false if there is none.
  bool evictHead(const Conn& keep);
  void closed(Conn& c);
  // `c` used up its turn with more to do: it goes on after the others had theirs.
  void again(Conn& c) {
    if (!c.againHook_.is_linked()) {
      again_.push_back(c);
    }
  }
  void countBusy() { busy_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void listen(bool on);
  template <typename F>
  void guarded(Conn& c, F&& serve);
  void acceptSome();
  void addConn(int fd, std::string peer);
  template <typename F>
  void post(F&& put);
  void takeInbox();
  void beginStop(Clock::time_point deadline);
  void expire();
  int timeoutMs() const;
  void publish();

  Server& server_;
  int epoll_ = -1;
  int wake_ = -1;
  int listenFd_ = -1;
  bool listening_ = false;
  Clock::time_point acceptRetry_{};
  Clock::time_point now_;
  std::unique_ptr<char[]> scratch_;
  std::string failure_;  // accepting failed for good

  // Every connection is in exactly one of the wait lists, each ordered by `since_`.
  WaitList idle_, moving_, linger_, handlers_;
  HeadList heads_;
  AgainList again_;
  std::size_t open_ = 0;
  std::size_t headCount_ = 0;
  std::size_t waiting_[4] = {};                   // connections in each wait list
  std::vector<std::unique_ptr<Conn>> graveyard_;  // closed this round
  bool stopping_ = false;
  Clock::time_point stopDeadline_{};

  // Posted from other threads.
  mutable std::mutex inboxMu_;
  struct Done {
    Conn* conn;
    bool dropped;
  };
  std::vector<Done> done_;
  std::vector<std::pair<int, std::string>> adopted_;
  std::optional<Clock::time_point> stopAt_;
  bool woken_ = false;  // a wake-up is written and not yet read

  // Counts for stats(), read from other threads.
  std::atomic<std::size_t> openNow_{0}, idleNow_{0}, headsNow_{0}, handlingNow_{0};
  std::atomic<std::uint64_t> accepted_{0}, evicted_{0}, stalled_{0}, busy_{0};
};

}  // namespace http
