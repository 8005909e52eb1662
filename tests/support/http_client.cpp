// A blocking HTTP/1.1 test client with bounded waits.
#include "http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "sockets.h"

namespace support {

namespace {

// Sends requests over loopback sockets and parses the replies, waiting a bounded time for each
// piece of data. The request helpers build the text and pass it to rawRequest, which opens a
// connection, sends, reads one reply and closes. Connection::read takes bytes from buf_ and calls
// fill() when it needs more, so bytes after one reply stay there for the next read. Timeouts and
// broken replies surface as exceptions.
bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i]))) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string Reply::header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      return v;
    }
  }
  return {};
}

bool Reply::has(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      return true;
    }
  }
  return false;
}

// Keeps repeated headers apart and in the order received, which Set-Cookie needs.
std::vector<std::string> Reply::headerAll(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) {
      out.push_back(v);
    }
  }
  return out;
}

Connection::Connection(int port, std::chrono::milliseconds timeout) : timeout_(timeout) {
  fd_ = connectLoopback(port);
  if (fd_ < 0) {
    throw std::runtime_error("connect to port " + std::to_string(port) + " failed");
  }
  // Sends small writes at once instead of holding them back to be joined, so a test can deliver a
  // request in pieces.
  int one = 1;
  ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

Connection::~Connection() {
  if (fd_ >= 0) {
    ::close(fd_);
  }
}

void Connection::send(std::string_view bytes) {
  while (!bytes.empty()) {
    // Without MSG_NOSIGNAL, writing to a connection the server has closed would raise SIGPIPE and
    // end the test program.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw std::runtime_error("send failed");
    }
    // send may take only part of the bytes; the loop goes on with the rest.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Adds whatever has arrived to buf_. False means the end of the stream or a receive error, while a
// timeout throws. The timeout covers one wait, so a reply that trickles in may take longer
// altogether.
bool Connection::fill() {
  pollfd p{fd_, POLLIN, 0};
  int rc = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (rc <= 0) {
    throw std::runtime_error("timed out waiting for the server");
  }
  char buf[65536];
  ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) {
    return false;
  }
  buf_.append(buf, static_cast<std::size_t>(n));
  return true;
}

bool Connection::closedByPeer() {
  // Unread bytes count as not closed. So do bytes that arrive during the wait; fill() leaves them
  // in buf_ for the next read().
  if (!buf_.empty()) {
    return false;
  }
  try {
    return !fill();
  } catch (const std::exception&) {
    return false;
  }
}

Reply Connection::read(bool head) {
  Reply r;
  std::size_t end;
  while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
    if (!fill()) {
      throw std::runtime_error("connection closed before a reply: " + buf_);
    }
  }
  std::string head_ = buf_.substr(0, end + 4);
  buf_.erase(0, end + 4);
  r.raw = head_;
  std::size_t lineEnd = head_.find("\r\n");
  r.statusLine = head_.substr(0, lineEnd);
  // In "HTTP/1.1 200 OK" the code is the three characters from index 9, so 12 are needed. A
  // shorter line leaves status at 0.
  if (r.statusLine.size() >= 12) {
    r.status = std::stoi(r.statusLine.substr(9, 3));
  }
  std::size_t pos = lineEnd + 2;
  // `end` is where the last header line stops. Stepping over its line break puts pos at end + 2,
  // which ends the loop; a reply without headers starts there.
  while (pos < end) {
    std::size_t e = head_.find("\r\n", pos);
    std::string line = head_.substr(pos, e - pos);
    pos = e + 2;
    std::size_t colon = line.find(':');
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.erase(0, 1);
    }
    r.headers.emplace_back(line.substr(0, colon), value);
  }
  // These replies carry no body even if they state a length, so waiting for one would run into the
  // timeout.
  const bool noBody =
      head || r.status == 304 || r.status == 204 || (r.status >= 100 && r.status < 200);
  if (noBody) {
    return r;
  }
  if (iequals(r.header("Transfer-Encoding"), "chunked")) {
    while (true) {
      std::size_t e;
      while ((e = buf_.find("\r\n")) == std::string::npos) {
        if (!fill()) throw std::runtime_error("eof in chunk size");
      }
      // The size is in hex, so "1a" means 26 bytes. stoul stops at the first character that is not
      // a digit, which skips a chunk extension after ";".
      std::size_t size = std::stoul(buf_.substr(0, e), nullptr, 16);
      r.raw += buf_.substr(0, e + 2);
      buf_.erase(0, e + 2);
      // The two extra bytes are the line break after the chunk's data. After the chunk of size 0
      // they are the blank line that ends the body.
      while (buf_.size() < size + 2) {
        if (!fill()) throw std::runtime_error("eof in chunk");
      }
      r.body += buf_.substr(0, size);
      r.raw += buf_.substr(0, size + 2);
      buf_.erase(0, size + 2);
      if (size == 0) {
        // Returns directly because raw already holds the chunks as received; the code at the end
        // would add the decoded body again.
        return r;
      }
    }
  }
  if (r.has("Content-Length")) {
    std::size_t len = std::stoul(r.header("Content-Length"));
    // Only `len` bytes are taken; more may already be buffered and belong to the next reply.
    while (buf_.size() < len) {
      if (!fill()) throw std::runtime_error("eof in body");
    }
    r.body = buf_.substr(0, len);
    buf_.erase(0, len);
  } else {
    // With neither header, the body lasts until the server closes the connection.
    while (fill()) {
    }
    r.body = std::move(buf_);
    buf_.clear();
  }
  r.raw += r.body;
  return r;
}

Reply rawRequest(int port, std::string_view bytes, bool head) {
  Connection c(port);
  c.send(bytes);
  return c.read(head);
}

Reply request(int port, std::string_view method, std::string_view target, const HeaderList& headers,
              std::string_view body) {
  std::string req =
      std::string(method) + " " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  for (const auto& [k, v] : headers) {
    req += k + ": " + v + "\r\n";
  }
  // A POST with no body still states a length of 0, so the server knows not to wait for one.
  if (!body.empty() || method == "POST") {
    req += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  }
  req += "\r\n";
  req += body;
  return rawRequest(port, req, method == "HEAD");
}

Reply get(int port, std::string_view target, const HeaderList& headers) {
  return request(port, "GET", target, headers);
}

std::string urlEncodeForm(const HeaderList& fields) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  auto enc = [&](const std::string& s) {
    // Unsigned, so bytes above 127 index kHex correctly: 0xC3 gives 12 and 3, written "%C3".
    for (unsigned char c : s) {
      if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
        out += static_cast<char>(c);
      } else if (c == ' ') {
        out += '+';
      } else {
        out += '%';
        out += kHex[c >> 4];
        out += kHex[c & 15];
      }
    }
  };
  for (const auto& [k, v] : fields) {
    if (!out.empty()) {
      out += '&';
    }
    enc(k);
    out += '=';
    enc(v);
  }
  return out;
}

Reply postForm(int port, std::string_view target, const HeaderList& fields,
               const HeaderList& headers) {
  HeaderList all = headers;
  all.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  return request(port, "POST", target, all, urlEncodeForm(fields));
}

std::string sessionTokenFrom(const Reply& reply) {
  for (const auto& v : reply.headerAll("Set-Cookie")) {
    if (v.rfind("session_token=", 0) == 0) {
      std::size_t end = v.find(';');
      // 14 is the length of "session_token=". The value ends at the first ";", or at the end of
      // the header if there is none.
      return v.substr(14, end - 14);
    }
  }
  return {};
}

}  // namespace support
