// Helpers for the load and fault tests: raw requests and replies, resident memory of a
// process, the descriptor limit, and storefront steps.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "support/http_client.h"
#include "support/loopback_server.h"
#include "support/sockets.h"

namespace stress {

// The misbehaving services of these tests run on support::LoopbackServer: a connection's
// thread may hang, reset (SO_LINGER 0, then the server closes) or stream without end,
// and stopping the server ends them all. Bursts of purchases want a deep accept queue.
inline constexpr support::LoopbackServer::Options kServiceOptions{.backlog = 512};

using support::readHead;
using support::readRequest;

// Writes everything unless the peer goes away; false then.
inline bool writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// A field of /proc/<pid>/status ("VmRSS", "Threads") as a number; nullopt when gone.
inline std::optional<long> procStatus(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  return std::nullopt;
}

// Resident memory of a process in KiB, from /proc/<pid>/status; nullopt when gone.
inline std::optional<long> residentKiB(pid_t pid) { return procStatus(pid, "VmRSS"); }

// Raises this process's descriptor limit (children started later inherit it).
inline void raiseDescriptorLimit(rlim_t want) {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  if (lim.rlim_cur >= want) {
    return;
  }
  lim.rlim_cur = std::min(want, lim.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &lim);
}

inline std::string cookie(const std::string& token) { return "session_token=" + token; }

// Buys `plan` with the session `token` over a connection allowed `timeout`.
inline support::Reply buy(int port, const std::string& token, const std::string& plan,
                          std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  std::string body = support::urlEncodeForm({{"plan", plan}});
  support::Connection c(port, timeout);
  c.send("POST /buy HTTP/1.1\r\nHost: x\r\nCookie: " + cookie(token) +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + body);
  return c.read();
}

// The plans listed on a cabinet page, in the order shown (the value as bought, escaped).
inline std::vector<std::string> listedPlans(const std::string& page) {
  static const std::string kOpen = "data-plan=\"";
  std::vector<std::string> plans;
  std::size_t at = 0;
  while ((at = page.find(kOpen, at)) != std::string::npos) {
    at += kOpen.size();
    plans.push_back(page.substr(at, page.find('"', at) - at));
  }
  return plans;
}

// The configuration blocks on a cabinet page, in the order shown (still HTML-escaped).
inline std::vector<std::string> listedConfigs(const std::string& page) {
  std::vector<std::string> configs;
  std::size_t at = 0;
  while ((at = page.find("<pre class=\"config\"", at)) != std::string::npos) {
    at = page.find('>', at) + 1;
    configs.push_back(page.substr(at, page.find("</pre>", at) - at));
  }
  return configs;
}

}  // namespace stress
