// Runs a real binary (the storefront or a tool) as a child process for end-to-end tests.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "support/files.h"

namespace support {

// A loopback port that was free a moment ago.
int freePort();

// The project's source tree (templates/, static/ live there).
std::filesystem::path sourceDir();

class Process {
 public:
  Process() = default;
  ~Process();  // kills the child if still running
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts `binary` with the given working directory and exactly these environment
  // variables added to a minimal PATH/HOME/TZ environment, and with the given
  // descriptor limit if one is given. Stderr and stdout are captured.
  void start(const std::string& binary, const std::filesystem::path& workdir,
             const std::map<std::string, std::string>& env,
             std::optional<rlimit> descriptorLimit = std::nullopt);
  // Limits the size of every file the next started child writes (RLIMIT_FSIZE); a
  // write past it fails with EFBIG instead of ending the child.
  void setFileSizeLimit(std::size_t bytes) { fileSizeLimit_ = bytes; }
  // Waits until 127.0.0.1:port accepts connections; false on timeout or exit.
  bool waitForPort(int port, std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Waits for the child to exit; its exit status, or nullopt on timeout.
  std::optional<int> waitExit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Everything the child wrote to stderr so far.
  std::string stderrText();
  // Everything the child wrote to stdout so far.
  std::string stdoutText();
  void kill();
  pid_t pid() const { return pid_; }

 private:
  void drainStderr();
  static void drain(int& fd, std::string& into);
  pid_t pid_ = -1;
  int errFd_ = -1;
  int outFd_ = -1;
  std::string err_;
  std::string out_;
  std::optional<int> status_;
  std::optional<std::size_t> fileSizeLimit_;
};

// The storefront running on a free port from a working directory that holds the
// project's templates and static directories (or a given one), with extra env and
// optionally a descriptor limit of its own.
class Storefront {
 public:
  explicit Storefront(std::map<std::string, std::string> env = {},
                      std::optional<std::filesystem::path> workdir = std::nullopt,
                      std::optional<rlimit> descriptorLimit = std::nullopt);
  int port() const { return port_; }
  Process& process() { return proc_; }

 private:
  int port_ = 0;
  Process proc_;
};

}  // namespace support
