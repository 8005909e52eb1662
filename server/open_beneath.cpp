// Path confinement for the static route: openat2 with RESOLVE_BENEATH where the kernel has
// it, else a walk of one component at a time that follows links only while they stay inside.
#include "server/open_beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "common/sys_error.h"
#include "http/text.h"

namespace server {
namespace {

constexpr int kMaxSymlinks = 40;
constexpr int kOpenAttempts = 3;

// Splits a slash path into the parts a walk visits, leaving out empty and "." parts.
void appendParts(std::deque<std::string>& out, std::string_view path) {
  http::forEachPathPart(path, [&](std::string_view part) {
    if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
  });
}

std::expected<std::string, std::error_code> readLink(int dirFd, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) {
      return common::errnoFailure(errno);
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

}  // namespace

std::expected<common::UniqueFd, std::error_code> openBeneathByWalk(int dirFd,
                                                                   std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return common::errnoFailure(ENOENT);
  }
  if (name.starts_with('/')) {
    return common::errnoFailure(EXDEV);
  }
  std::deque<std::string> pending;
  appendParts(pending, name);
  std::vector<common::UniqueFd> entered;  // directories below dirFd, innermost last
  auto here = [&] { return entered.empty() ? dirFd : entered.back().get(); };
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (entered.empty()) {
        return common::errnoFailure(EXDEV);
      }
      entered.pop_back();
      continue;
    }
    common::UniqueFd node(::openat(here(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) {
      return common::errnoFailure(errno);
    }
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) {
      return common::errnoFailure(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxSymlinks) {
        return common::errnoFailure(ELOOP);
      }
      auto target = readLink(here(), part);
      if (!target) {
        return std::unexpected(target.error());
      }
      if (target->empty() || target->front() == '/') {
        return common::errnoFailure(EXDEV);
      }
      std::deque<std::string> parts;
      appendParts(parts, *target);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      entered.push_back(std::move(node));
      continue;
    }
    if (!pending.empty()) {
      return common::errnoFailure(ENOTDIR);
    }
    // O_NOFOLLOW: if the entry was swapped for a link meanwhile, refuse it.
    common::UniqueFd file(
        ::openat(here(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
      return common::errnoFailure(errno);
    }
    return file;
  }
  common::UniqueFd dir(::openat(here(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return common::errnoFailure(errno);
  }
  return dir;
}

std::expected<common::UniqueFd, std::error_code> openBeneath(int dirFd, std::string_view name) {
  // Set once the kernel has said it lacks openat2; later calls walk directly.
  static std::atomic<bool> noOpenat2{false};
  if (name.find('\0') != std::string_view::npos) {
    return common::errnoFailure(ENOENT);
  }
  if (noOpenat2.load(std::memory_order_relaxed)) {
    return openBeneathByWalk(dirFd, name);
  }
  std::string path(name.empty() ? "." : name);
  open_how how{};
  how.flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
  int e = EAGAIN;
  for (int attempt = 0; attempt < kOpenAttempts && e == EAGAIN; ++attempt) {
    long fd = ::syscall(SYS_openat2, dirFd, path.c_str(), &how, sizeof how);
    if (fd >= 0) {
      return common::UniqueFd(static_cast<int>(fd));
    }
    e = errno;  // EAGAIN: a rename raced the lookup; try again
  }
  if (e == ENOSYS) {
    noOpenat2.store(true, std::memory_order_relaxed);
    return openBeneathByWalk(dirFd, name);
  }
  return common::errnoFailure(e);
}

}  // namespace server
