// Local stand-ins for the configuration service in the purchase client's tests: a scriptable
// HTTP/1.1 server that records the exact request bytes, a recording proxy, a TLS service run
// by node (HTTPS or HTTP/2) and a throw-away certificate authority made with openssl.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "support/files.h"
#include "support/loopback_server.h"
#include "support/sockets.h"

namespace remote_test {

using Clock = std::chrono::steady_clock;

// One request as a server received it.
struct Recorded {
  std::string raw;  // every byte: head and body
  std::string requestLine;
  std::string method;
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order received
  std::string body;
  int connection = 0;  // which accepted connection carried it (1-based)

  // First value of a header (case-insensitive), or empty.
  std::string header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (common::equalsIgnoreCase(k, name)) {
        return v;
      }
    }
    return {};
  }
  bool has(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (common::equalsIgnoreCase(k, name)) {
        return true;
      }
    }
    return false;
  }
  std::vector<std::string> headerNames() const {
    std::vector<std::string> names;
    for (const auto& [k, v] : headers) {
      names.push_back(common::toLower(k));
    }
    return names;
  }
};

// What the scripted server does with a request.
struct Action {
  std::string bytes;   // written as they are
  std::string repeat;  // then written this many times (for endless bodies)
  std::size_t repeatCount = 0;
  bool hang = false;   // keep the connection open and answer nothing more
  bool close = false;  // close the connection after writing
};

// Writes `bytes` and keeps the connection for the next request.
inline Action send(std::string bytes) {
  Action a;
  a.bytes = std::move(bytes);
  return a;
}
// Writes `bytes` (possibly nothing) and then never answers again.
inline Action sendThenHang(std::string bytes) {
  Action a = send(std::move(bytes));
  a.hang = true;
  return a;
}
// Writes `bytes` and closes the connection.
inline Action sendThenClose(std::string bytes) {
  Action a = send(std::move(bytes));
  a.close = true;
  return a;
}
// Writes `head`, then `chunk` `count` times, then closes.
inline Action stream(std::string head, std::string chunk, std::size_t count) {
  Action a = sendThenClose(std::move(head));
  a.repeat = std::move(chunk);
  a.repeatCount = count;
  return a;
}

// "HTTP/1.1 <status line>" with Content-Length, the extra header lines and the body.
inline std::string httpReply(std::string_view statusLine, std::string_view body,
                             std::string_view extraHeaders = {}) {
  std::string out = "HTTP/1.1 ";
  out += statusLine;
  out += "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  out += extraHeaders;
  out += "\r\n";
  out += body;
  return out;
}

inline bool waitReadable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, ms) > 0;
}

inline bool sendAll(int fd, std::string_view data) {
  while (!data.empty()) {
    pollfd p{fd, POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0) {
      return false;
    }
    const ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Parses the head of `raw` (which ends at the blank line) into `r`.
inline void parseHead(std::string_view head, Recorded& r) {
  std::size_t pos = head.find("\r\n");
  r.requestLine = std::string(head.substr(0, pos));
  const auto sp1 = r.requestLine.find(' ');
  const auto sp2 = r.requestLine.find(' ', sp1 + 1);
  r.method = r.requestLine.substr(0, sp1);
  r.target = r.requestLine.substr(sp1 + 1, sp2 - sp1 - 1);
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    const auto next = head.find("\r\n", pos + 2);
    const std::string_view line = head.substr(pos + 2, next - pos - 2);
    pos = next;
    if (line.empty()) {
      break;
    }
    const auto colon = line.find(':');
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') {
      value.remove_prefix(1);
    }
    r.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
}

using Connection = support::LoopbackServer::Connection;

// The requests a server received, in order, safe to read while it serves.
class RequestLog {
 public:
  void add(const Recorded& r) {
    std::lock_guard lock(mu_);
    requests_.push_back(r);
  }
  std::vector<Recorded> all() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<Recorded> requests_;  // guarded by mu_
};

// Reads more of a connection into `buffer`; false at its end or when the server stops.
inline bool readMore(const Connection& c, std::string& buffer) {
  while (!c.stopping) {
    if (!waitReadable(c.fd, 50)) {
      continue;
    }
    char chunk[16384];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n <= 0) {
      return false;
    }
    buffer.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  return false;
}

// Reads one request (head and Content-Length body) into `r`; false at the end.
inline bool readRequest(const Connection& c, std::string& buffer, Recorded& r) {
  for (;;) {
    const auto end = buffer.find("\r\n\r\n");
    if (end != std::string::npos) {
      const std::string head = buffer.substr(0, end + 4);
      Recorded parsed;
      parseHead(head, parsed);
      std::size_t length = 0;
      const std::string cl = parsed.header("Content-Length");
      if (!cl.empty()) {
        length = std::stoul(cl);
      }
      if (buffer.size() >= end + 4 + length) {
        parsed.body = buffer.substr(end + 4, length);
        parsed.raw = buffer.substr(0, end + 4 + length);
        buffer.erase(0, end + 4 + length);
        parsed.connection = c.number;
        r = std::move(parsed);
        return true;
      }
    }
    if (!readMore(c, buffer)) {
      return false;
    }
  }
}

// Keeps the connection open, reading and dropping whatever comes, until the peer goes
// or the server stops.
inline void holdOpen(const Connection& c) {
  while (!c.stopping) {
    if (waitReadable(c.fd, 50)) {
      char ch;
      if (::recv(c.fd, &ch, 1, 0) <= 0) {
        return;
      }
    }
  }
}

// A scriptable HTTP/1.1 server with keep-alive: records each request's exact bytes and
// answers with whatever the handler returns.
class ScriptedServer {
 public:
  using Handler = std::function<Action(const Recorded&)>;

  explicit ScriptedServer(Handler handler)
      : handler_(std::move(handler)),
        server_([this](const Connection& c) { serve(c); }, {.backlog = 64}) {}

  int port() const { return server_.port(); }
  int acceptedConnections() const { return server_.acceptedConnections(); }
  // "http://127.0.0.1:<port>" + path.
  std::string url(std::string_view path = {}) const {
    return server_.baseURL() + std::string(path);
  }
  std::vector<Recorded> requests() { return log_.all(); }

 private:
  void serve(const Connection& c) {
    std::string buffer;
    for (;;) {
      Recorded r;
      if (!readRequest(c, buffer, r)) {
        return;
      }
      log_.add(r);
      const Action action = handler_(r);
      if (!sendAll(c.fd, action.bytes)) {
        return;
      }
      for (std::size_t i = 0; i < action.repeatCount && !c.stopping; ++i) {
        if (!sendAll(c.fd, action.repeat)) {
          return;
        }
      }
      if (action.hang) {
        holdOpen(c);
        return;
      }
      if (action.close) {
        return;
      }
    }
  }

  Handler handler_;
  RequestLog log_;
  support::LoopbackServer server_;  // last: its threads use the members above
};

// An HTTP proxy that records each request head: CONNECT is tunnelled to the loopback port
// it names, or to `tunnelPort` when one is given (so that a URL may name a port no test can
// listen on); any other request is answered by the proxy itself with a fixed configuration.
class RecordingProxy {
 public:
  explicit RecordingProxy(int tunnelPort = 0)
      : tunnelPort_(tunnelPort),
        server_([this](const Connection& c) { serve(c); }, {.backlog = 64}) {}

  int port() const { return server_.port(); }
  int acceptedConnections() const { return server_.acceptedConnections(); }
  std::string url() const { return server_.baseURL(); }
  std::vector<Recorded> requests() { return log_.all(); }

 private:
  void serve(const Connection& c) {
    std::string buffer;
    Recorded r;
    if (!readRequest(c, buffer, r)) {
      return;
    }
    log_.add(r);
    if (r.method != "CONNECT") {
      sendAll(c.fd, httpReply("200 OK", R"({"config":"via-proxy"})", "Connection: close\r\n"));
      return;
    }
    const auto colon = r.target.rfind(':');
    const int upstream = support::connectLoopback(
        tunnelPort_ != 0 ? tunnelPort_ : std::stoi(r.target.substr(colon + 1)));
    if (upstream < 0) {
      sendAll(c.fd, "HTTP/1.1 502 Bad Gateway\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    sendAll(c.fd, "HTTP/1.1 200 Connection established\r\n\r\n");
    if (!buffer.empty()) {
      sendAll(upstream, buffer);
    }
    pump(c, upstream);
    ::close(upstream);
  }

  // Copies bytes both ways between the client and `upstream` until either side ends.
  void pump(const Connection& c, int upstream) {
    char chunk[16384];
    while (!c.stopping) {
      pollfd p[2] = {{c.fd, POLLIN, 0}, {upstream, POLLIN, 0}};
      if (::poll(p, 2, 50) <= 0) {
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if ((p[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) {
          continue;
        }
        const ssize_t n = ::recv(p[i].fd, chunk, sizeof chunk, 0);
        if (n <= 0 || !sendAll(p[1 - i].fd, std::string_view(chunk, static_cast<std::size_t>(n)))) {
          return;
        }
      }
    }
  }

  int tunnelPort_ = 0;
  RequestLog log_;
  support::LoopbackServer server_;  // last: its threads use the members above
};

using support::TempDir;

// A certificate authority and a server certificate for localhost, 127.0.0.1 and
// service.test, made with the openssl command line into a temporary directory.
class TestCa {
 public:
  TestCa() {
    const std::string d = dir_.path().string();
    std::ofstream(dir_.path() / "server.ext")
        << "subjectAltName=DNS:localhost,DNS:service.test,IP:127.0.0.1\n"
        << "basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n";
    const std::string quiet = " >/dev/null 2>&1";
    const std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    const std::vector<std::string> steps = {
        "openssl req -x509" + ec + " -keyout '" + d + "/ca.key' -out '" + d +
            "/ca.pem' -days 2 -subj '/CN=Storefront Test CA'"
            " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign",
        "openssl req" + ec + " -keyout '" + d + "/server.key' -out '" + d +
            "/server.csr' -subj '/CN=localhost'",
        "openssl x509 -req -in '" + d + "/server.csr' -CA '" + d + "/ca.pem' -CAkey '" + d +
            "/ca.key' -CAcreateserial -out '" + d + "/server.pem' -days 2 -extfile '" + d +
            "/server.ext'",
    };
    for (const auto& step : steps) {
      if (std::system(("timeout 30 " + step + quiet).c_str()) != 0) {
        throw std::runtime_error("openssl failed: " + step);
      }
    }
  }
  std::string caFile() const { return (dir_.path() / "ca.pem").string(); }
  std::string certFile() const { return (dir_.path() / "server.pem").string(); }
  std::string keyFile() const { return (dir_.path() / "server.key").string(); }
  std::string dir() const { return dir_.path().string(); }

 private:
  TempDir dir_;
};

// The node TLS service (tests/remote/tls_service.js) as a child process: "h1" serves
// HTTPS with HTTP/1.1 only, "h2" serves HTTP/2 over TLS.
class NodeTlsService {
 public:
  NodeTlsService(const std::string& script, const std::string& mode, const TestCa& ca) {
    int out[2];
    if (::pipe(out) != 0) {
      throw std::runtime_error("pipe failed");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      ::execlp("node", "node", script.c_str(), mode.c_str(), ca.certFile().c_str(),
               ca.keyFile().c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    std::string line;
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    while (line.find('\n') == std::string::npos && Clock::now() < deadline) {
      if (!waitReadable(out[0], 100)) {
        continue;
      }
      char c[64];
      const ssize_t n = ::read(out[0], c, sizeof c);
      if (n <= 0) {
        break;
      }
      line.append(c, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (line.rfind("port ", 0) != 0) {
      stop();
      throw std::runtime_error("the node TLS service did not start: " + line);
    }
    port_ = std::stoi(line.substr(5));
  }
  ~NodeTlsService() { stop(); }
  NodeTlsService(const NodeTlsService&) = delete;
  NodeTlsService& operator=(const NodeTlsService&) = delete;

  int port() const { return port_; }

 private:
  void stop() {
    if (pid_ <= 0) {
      return;
    }
    ::kill(pid_, SIGTERM);
    const auto deadline = Clock::now() + std::chrono::seconds(3);
    while (Clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int port_ = 0;
};

using support::ScopedEnv;

// Clears every proxy variable for a test's scope.
inline void clearProxyVariables(ScopedEnv& env) {
  for (const char* name : {"HTTPS_PROXY", "https_proxy", "HTTP_PROXY", "http_proxy", "NO_PROXY",
                           "no_proxy", "ALL_PROXY", "all_proxy"}) {
    env.unset(name);
  }
}

// CRC-32 (IEEE) of `data`, as gzip needs.
inline uint32_t crc32(std::string_view data) {
  uint32_t crc = 0xFFFFFFFFu;
  for (char ch : data) {
    crc ^= static_cast<unsigned char>(ch);
    for (int k = 0; k < 8; ++k) {
      crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
  }
  return ~crc;
}

// A gzip stream holding `data` in stored (uncompressed) deflate blocks.
inline std::string gzipStored(std::string_view data) {
  std::string out("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\xff", 10);
  std::size_t pos = 0;
  do {
    const std::size_t n = std::min<std::size_t>(65535, data.size() - pos);
    const bool last = pos + n == data.size();
    out.push_back(last ? '\x01' : '\x00');
    out.push_back(static_cast<char>(n & 0xFF));
    out.push_back(static_cast<char>(n >> 8));
    out.push_back(static_cast<char>(~n & 0xFF));
    out.push_back(static_cast<char>((~n >> 8) & 0xFF));
    out.append(data.substr(pos, n));
    pos += n;
  } while (pos < data.size());
  const auto le32 = [&out](uint32_t v) {
    for (int i = 0; i < 4; ++i) {
      out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    }
  };
  le32(crc32(data));
  le32(static_cast<uint32_t>(data.size()));
  return out;
}

}  // namespace remote_test
