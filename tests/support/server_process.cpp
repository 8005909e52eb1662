// Child processes for end-to-end tests: start, wait for the port, collect stderr, stop.
#include "server_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <stdexcept>
#include <thread>
#include <vector>

#include "sockets.h"

namespace support {

// Runs a binary as a child process with an environment built from scratch and collects its output
// through two pipes. start() forks and keeps the pid and the read ends; waitForPort() and
// waitExit() poll the child, and the one that sees it exit stores the result in `status_`, which
// keeps later calls from waiting for or signalling a reaped pid. Output reaches the strings only
// when a method drains the pipes. Storefront builds on this: it picks a port, hands it over in
// APP_ADDR and returns once the port answers.
int freePort() {
  const Listening l = listenLoopback(1);
  ::close(l.fd);
  return l.port;
}

std::filesystem::path sourceDir() { return SOURCE_DIR; }

Process::~Process() { kill(); }

void Process::start(const std::string& binary, const std::filesystem::path& workdir,
                    const std::map<std::string, std::string>& env,
                    std::optional<rlimit> descriptorLimit) {
  int pipeFds[2];
  int outFds[2];
  // Close-on-exec keeps these descriptors out of other programs started later, which could
  // otherwise hold a pipe open; the child's dup2 copies do not have the flag and survive its
  // execve.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0 || ::pipe2(outFds, O_CLOEXEC) != 0) {
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> envStrings = {"PATH=/usr/local/bin:/usr/bin:/bin", "HOME=/tmp"};
  if (const char* tz = ::getenv("TZ")) {
    envStrings.push_back(std::string("TZ=") + tz);
  }
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "TSAN_OPTIONS", "SSL_CERT_FILE"}) {
    // A value in `env` wins over the inherited one, and the name is never listed twice.
    if (const char* v = ::getenv(keep); v != nullptr && !env.contains(keep)) {
      envStrings.push_back(std::string(keep) + "=" + v);
    }
  }
  for (const auto& [k, v] : env) {
    envStrings.push_back(k + "=" + v);
  }
  // The pointers refer to the strings in `envStrings`, so they are taken only after the last one
  // has been added.
  std::vector<char*> envp;
  for (auto& s : envStrings) {
    envp.push_back(s.data());
  }
  envp.push_back(nullptr);
  std::string bin = binary;
  char* argv[] = {bin.data(), nullptr};
  std::string dir = workdir.string();
  // Forgets the exit of an earlier child, so that waiting and kill() act on the new one.
  status_.reset();

  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(pipeFds[1], STDERR_FILENO);
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(outFds[1], STDOUT_FILENO);
    if (::chdir(dir.c_str()) != 0) {
      ::_exit(127);
    }
    // Set between fork and execve, so the limits bind the child and not the test process.
    if (fileSizeLimit_) {
      ::signal(SIGXFSZ, SIG_IGN);  // an ignored signal stays ignored across execve
      rlimit limit{*fileSizeLimit_, *fileSizeLimit_};
      ::setrlimit(RLIMIT_FSIZE, &limit);
    }
    if (descriptorLimit && ::setrlimit(RLIMIT_NOFILE, &*descriptorLimit) != 0) {
      ::_exit(127);
    }
    ::execve(bin.c_str(), argv, envp.data());
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  ::close(outFds[1]);
  // With the parent's write ends closed, a read reports end of file once the child's side is
  // closed. Non-blocking reads let drain() return when a pipe is merely empty.
  errFd_ = pipeFds[0];
  outFd_ = outFds[0];
  ::fcntl(errFd_, F_SETFL, O_NONBLOCK);
  ::fcntl(outFd_, F_SETFL, O_NONBLOCK);
}

void Process::drain(int& fd, std::string& into) {
  if (fd < 0) {
    return;
  }
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      into.append(buf, static_cast<std::size_t>(n));
      continue;
    }
    // Zero is end of file: the descriptor is closed and set to -1, so later calls return at once.
    // A negative result, such as an empty pipe, leaves it open for the next call.
    if (n == 0) {
      ::close(fd);
      fd = -1;
    }
    return;
  }
}

void Process::drainStderr() {
  drain(errFd_, err_);
  drain(outFd_, out_);
}

std::string Process::stdoutText() {
  drainStderr();
  return out_;
}

std::string Process::stderrText() {
  drainStderr();
  return err_;
}

bool Process::waitForPort(int port, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = connectLoopback(port);
    if (fd >= 0) {
      ::close(fd);
      return true;
    }
    int status = 0;
    // A child that exits before listening ends the wait early. Its status is kept, so waitExit()
    // still returns it: an exit code as it is, or 139 for SIGSEGV (128 + 11).
    if (!status_ && ::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::optional<int> Process::waitExit(std::chrono::milliseconds timeout) {
  if (status_) {
    drainStderr();
    return status_;
  }
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      drainStderr();
      return status_;
    }
    // Draining in each round matters: a child blocked on a full pipe would never get to exit.
    drainStderr();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return std::nullopt;
}

void Process::kill() {
  // The test for a positive pid is vital, since kill(-1) would signal every process it may. A
  // child already reaped is skipped because its pid may have been reused.
  if (pid_ > 0 && !status_) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    status_ = 128 + SIGKILL;
  }
  // Collected before the pipes are closed, so stderrText() and stdoutText() still work after
  // kill().
  drainStderr();
  for (int* fd : {&errFd_, &outFd_}) {
    if (*fd >= 0) {
      ::close(*fd);
      *fd = -1;
    }
  }
}

Storefront::Storefront(std::map<std::string, std::string> env,
                       std::optional<std::filesystem::path> workdir,
                       std::optional<rlimit> descriptorLimit) {
  port_ = freePort();
  // Replaces an APP_ADDR given by the caller, so that port() is the port the child was told to
  // use.
  env["APP_ADDR"] = "127.0.0.1:" + std::to_string(port_);
  proc_.start(STOREFRONT_BIN, workdir.value_or(sourceDir()), env, descriptorLimit);
  if (!proc_.waitForPort(port_)) {
    throw std::runtime_error("storefront did not start: " + proc_.stderrText());
  }
}

}  // namespace support
