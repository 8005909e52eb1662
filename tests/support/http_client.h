// A tiny blocking HTTP/1.1 client for tests: sends raw bytes, reads one reply, bounded waits.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace support {

struct Reply {
  std::string statusLine;  // "HTTP/1.1 200 OK"
  int status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;                                          // de-chunked
  std::string raw;                                           // every byte of the reply

  // First value of a header (case-insensitive), or empty.
  std::string header(std::string_view name) const;
  bool has(std::string_view name) const;
  std::vector<std::string> headerAll(std::string_view name) const;
};

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// A keep-alive connection to 127.0.0.1:port.
class Connection {
 public:
  explicit Connection(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  void send(std::string_view bytes);
  // Reads one reply; `head` when it answers a HEAD (no body follows).
  Reply read(bool head = false);
  // True when the server has closed the connection (reads EOF within the timeout).
  bool closedByPeer();
  int fd() const { return fd_; }

 private:
  bool fill();
  int fd_ = -1;
  std::string buf_;
  std::chrono::milliseconds timeout_;
};

// One request on a fresh connection: the raw bytes as given.
Reply rawRequest(int port, std::string_view bytes, bool head = false);

// Builds and sends "METHOD target HTTP/1.1" with Host, the given headers and body
// (Content-Length added when a body is given or the method is POST).
Reply request(int port, std::string_view method, std::string_view target,
              const HeaderList& headers = {}, std::string_view body = {});

Reply get(int port, std::string_view target, const HeaderList& headers = {});

// POST of a URL-encoded form ({"email","a@b"},...) with optional extra headers.
Reply postForm(int port, std::string_view target, const HeaderList& fields,
               const HeaderList& headers = {});

// URL-encodes a form for a body or query.
std::string urlEncodeForm(const HeaderList& fields);

// The "session_token" value from a reply's Set-Cookie, or empty.
std::string sessionTokenFrom(const Reply& reply);

}  // namespace support
