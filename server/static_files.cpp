// The "/static/" route: safe opening inside the directory, listings, conditions and byte ranges.
#include "server/static_files.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "http/date.h"
#include "http/mime_types.h"
#include "http/replies.h"
#include "http/sniff.h"
#include "http/text.h"
#include "server/log.h"

namespace server {
namespace {

constexpr std::string_view kPrefix = "/static/";
constexpr std::string_view kIndexSuffix = "/index.html";
constexpr std::string_view kIndexName = "index.html";
constexpr std::size_t kSniffLength = 512;
constexpr int kMaxSymlinks = 40;
constexpr int kOpenAttempts = 3;
constexpr std::size_t kBoundaryBytes = 30;

std::unexpected<std::error_code> failure(int e) {
  return std::unexpected(std::error_code(e, std::generic_category()));
}

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Calls `f` with each trimmed, non-empty member of a comma-separated list;
// commas inside quoted strings do not split.
template <typename F>
void forEachMember(std::string_view list, F&& f) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      if (list[i] == '"') {
        quoted = !quoted;
      }
      if (quoted || list[i] != ',') {
        continue;
      }
    }
    std::string_view member = http::trimOws(list.substr(start, i - start));
    if (!member.empty()) {
      f(member);
    }
    start = i + 1;
  }
}

// Every line of a header field as one list; empty when the field is absent or blank.
std::string joinedField(const http::Headers& headers, std::string_view name) {
  std::string out;
  for (std::string_view value : headers.all(name)) {
    if (http::trimOws(value).empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ',';
    }
    out += value;
  }
  return out;
}

// True when the list holds "*", the only entity-tag condition that a resource
// without entity tags can meet.
bool listHasStar(std::string_view list) {
  bool star = false;
  forEachMember(list, [&](std::string_view member) { star = star || member == "*"; });
  return star;
}

std::optional<std::time_t> dateField(const http::Headers& headers, std::string_view name) {
  std::string_view value = http::trimOws(headers.get(name));
  if (value.empty()) {
    return std::nullopt;
  }
  return http::parseHttpDate(value);
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// If-Range holds only for a date equal to the file's modification time; an entity
// tag never matches, since files carry none.
bool ifRangeHolds(std::string_view value, std::time_t modified) {
  value = http::trimOws(value);
  if (value.starts_with('"') || value.starts_with("W/")) {
    return false;
  }
  auto date = http::parseHttpDate(value);
  return date && modified != 0 && *date == modified;
}

// A path segment written as a relative URL reference: escaped, and behind "./"
// when a ":" would otherwise make its first part look like a scheme.
std::string relativeReference(std::string_view path) {
  std::string escaped = http::escapePath(path);
  std::size_t colon = escaped.find(':');
  if (colon != std::string::npos && escaped.find('/') > colon) {
    escaped.insert(0, "./");
  }
  return escaped;
}

// The last segment of a slash path, ignoring "/" at the end.
std::string_view lastSegment(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') {
    path.remove_suffix(1);
  }
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

void notFound(http::Response& w) { http::error(w, 404, "404 page not found"); }

// A 301 to a target relative to the request's path, keeping the query; no body.
void localRedirect(http::Response& w, const http::Request& r, std::string target) {
  if (!r.rawQuery.empty()) {
    target += '?';
    target += r.rawQuery;
  }
  w.status = 301;
  w.headers.set("Location", target);
}

void replyNotModified(http::Response& w) {
  w.headers.erase("Content-Type");
  w.headers.erase("Content-Length");
  w.headers.erase("Content-Encoding");
  w.body.clear();
  w.file.reset();
  w.status = 304;
}

// The reply for a failed open: not found, forbidden, or anything else.
void replyOpenError(http::Response& w, int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:
    case ELOOP:
    case EINVAL:
    case ENAMETOOLONG:
      notFound(w);
      return;
    case EACCES:
    case EPERM:
      http::error(w, 403, "403 Forbidden");
      return;
    default:
      http::error(w, 500, "500 Internal Server Error");
  }
}

void setLastModified(http::Response& w, std::time_t modified) {
  if (modified != 0) {
    w.headers.set("Last-Modified", http::formatHttpDate(modified));
  }
}

// Splits a slash path into the parts a walk visits, leaving out empty and "." parts.
void appendParts(std::deque<std::string>& out, std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") {
      out.emplace_back(part);
    }
    start = end + 1;
  }
}

std::expected<std::string, std::error_code> readLink(int dirFd, const std::string& name) {
  std::string target(256, '\0');
  for (;;) {
    ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
    if (n < 0) {
      return failure(errno);
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    target.resize(target.size() * 2);
  }
}

struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

// The entries of the open directory `fd` (taken over), without "." and "..".
std::expected<std::vector<ListingEntry>, std::error_code> readEntries(http::UniqueFd fd) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) {
    return failure(errno);
  }
  int dirFd = fd.release();
  std::vector<ListingEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return failure(errno);
      }
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool isDirectory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return failure(errno);
      }
      isDirectory = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
}

// Up to 512 bytes from the start of the file.
std::expected<std::string, std::error_code> readHead(int fd) {
  std::string head(kSniffLength, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return failure(errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  head.resize(got);
  return head;
}

// A fresh boundary for a multipart body: 60 random hexadecimal digits.
std::expected<std::string, std::error_code> randomBoundary() {
  std::array<unsigned char, kBoundaryBytes> bytes{};
  std::size_t got = 0;
  while (got < bytes.size()) {
    ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return failure(errno);
    }
    got += static_cast<std::size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

void serveListing(http::Response& w, const http::Request& r, http::UniqueFd fd,
                  const struct stat& st, std::string_view name) {
  std::time_t modified = st.st_mtim.tv_sec;
  if (notModifiedSince(r.headers, r.method, modified)) {
    replyNotModified(w);
    return;
  }
  auto entries = readEntries(std::move(fd));
  if (!entries) {
    logLine("static: error reading directory \"" + std::string(name) +
            "\": " + entries.error().message());
    http::error(w, 500, "Error reading directory");
    return;
  }
  setLastModified(w, modified);
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.body = renderListing(std::move(*entries));
}

void serveFile(http::Response& w, const http::Request& r, http::UniqueFd fd, const struct stat& st,
               std::string_view name) {
  std::time_t modified = st.st_mtim.tv_sec;
  setLastModified(w, modified);
  ConditionResult conditions = evaluateConditions(r.headers, r.method, modified);
  if (conditions.outcome == Precondition::kFailed) {
    w.status = 412;
    return;
  }
  if (conditions.outcome == Precondition::kNotModified) {
    replyNotModified(w);
    return;
  }

  std::string type = http::typeByExtension(name);
  if (type.empty()) {
    auto head = readHead(fd.get());
    if (!head) {
      http::error(w, 500, "500 Internal Server Error");
      return;
    }
    type = http::sniffContentType(*head);
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  RangeRequest ranges;
  if (conditions.rangeAllowed) {
    ranges = parseRange(r.headers.get("Range"), size);
  }
  w.headers.set("Accept-Ranges", "bytes");
  if (ranges.kind == RangeRequest::Kind::kUnsatisfiable) {
    w.headers.set("Content-Range", "bytes */" + std::to_string(size));
    http::error(w, 416, "416 Range Not Satisfiable");
    return;
  }

  auto body = std::make_unique<http::FileBody>();
  body->fd = std::move(fd);
  if (ranges.kind == RangeRequest::Kind::kWhole) {
    w.headers.set("Content-Type", type);
    if (size > 0) {
      body->segments.push_back({"", 0, static_cast<std::size_t>(size)});
      w.file = std::move(body);
    }
    return;
  }

  w.status = 206;
  if (ranges.ranges.size() == 1) {
    const ByteRange& only = ranges.ranges.front();
    w.headers.set("Content-Type", type);
    w.headers.set("Content-Range", contentRange(only, size));
    body->segments.push_back(
        {"", static_cast<off_t>(only.start), static_cast<std::size_t>(only.length)});
    w.file = std::move(body);
    return;
  }

  auto boundary = randomBoundary();
  if (!boundary) {
    http::error(w, 500, "500 Internal Server Error");
    return;
  }
  w.headers.set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
    const ByteRange& range = ranges.ranges[i];
    std::string before = i == 0 ? "--" : "\r\n--";
    before += *boundary;
    before += "\r\nContent-Range: " + contentRange(range, size);
    before += "\r\nContent-Type: " + type + "\r\n\r\n";
    body->segments.push_back({std::move(before), static_cast<off_t>(range.start),
                              static_cast<std::size_t>(range.length)});
  }
  body->after = "\r\n--" + *boundary + "--\r\n";
  w.file = std::move(body);
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  const RangeRequest whole;
  header = http::trimOws(header);
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !http::equalsIgnoreCase(header.substr(0, eq), "bytes")) {
    return whole;
  }
  std::vector<ByteRange> ranges;
  bool anySpec = false;
  bool malformed = false;
  forEachMember(header.substr(eq + 1), [&](std::string_view piece) {
    anySpec = true;
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      malformed = true;
      return;
    }
    std::string_view first = http::trimOws(piece.substr(0, dash));
    std::string_view last = http::trimOws(piece.substr(dash + 1));
    if (first.empty()) {
      // A suffix: the last N bytes, all of them when N exceeds the size.
      auto suffix = parseDecimal(last);
      if (!suffix) {
        malformed = true;
        return;
      }
      if (*suffix == 0 || size == 0) {
        return;
      }
      std::uint64_t length = std::min(*suffix, size);
      ranges.push_back({size - length, length});
      return;
    }
    auto start = parseDecimal(first);
    std::optional<std::uint64_t> end = std::numeric_limits<std::uint64_t>::max();
    if (!last.empty()) {
      end = parseDecimal(last);
    }
    if (!start || !end || *end < *start) {
      malformed = true;
      return;
    }
    if (*start >= size) {
      return;
    }
    std::uint64_t stop = std::min(*end, size - 1);
    ranges.push_back({*start, stop - *start + 1});
  });
  if (malformed || !anySpec || size == 0) {
    return whole;
  }
  if (ranges.empty()) {
    return {RangeRequest::Kind::kUnsatisfiable, {}};
  }
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    total += range.length;
    if (total > size) {
      return whole;
    }
  }
  return {RangeRequest::Kind::kPartial, std::move(ranges)};
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

bool notModifiedSince(const http::Headers& headers, std::string_view method, std::time_t modified) {
  if (!isGetOrHead(method) || modified == 0) {
    return false;
  }
  auto since = dateField(headers, "If-Modified-Since");
  return since && modified <= *since;
}

ConditionResult evaluateConditions(const http::Headers& headers, std::string_view method,
                                   std::time_t modified) {
  std::string ifMatch = joinedField(headers, "If-Match");
  if (!ifMatch.empty()) {
    // "*" holds only standing alone; tags never match, and a list mixing them is invalid.
    if (http::trimOws(ifMatch) != "*") {
      return {Precondition::kFailed, false};
    }
  } else if (modified != 0) {
    auto since = dateField(headers, "If-Unmodified-Since");
    if (since && modified > *since) {
      return {Precondition::kFailed, false};
    }
  }

  std::string ifNoneMatch = joinedField(headers, "If-None-Match");
  if (!ifNoneMatch.empty()) {
    if (listHasStar(ifNoneMatch)) {
      return {isGetOrHead(method) ? Precondition::kNotModified : Precondition::kFailed, false};
    }
  } else if (notModifiedSince(headers, method, modified)) {
    return {Precondition::kNotModified, false};
  }

  ConditionResult result;
  std::string_view ifRange = headers.get("If-Range");
  if (!http::trimOws(headers.get("Range")).empty() && !http::trimOws(ifRange).empty()) {
    result.rangeAllowed = ifRangeHolds(ifRange, modified);
  }
  return result;
}

std::string renderListing(std::vector<ListingEntry> entries) {
  std::ranges::sort(entries, {}, &ListingEntry::name);
  std::string out =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n";
  for (const ListingEntry& entry : entries) {
    std::string name = entry.name;
    if (entry.isDirectory) {
      name += '/';
    }
    out += "<a href=\"";
    out += relativeReference(name);
    out += "\">";
    out += http::htmlEscape(name);
    out += "</a>\n";
  }
  out += "</pre>\n";
  return out;
}

std::expected<http::UniqueFd, std::error_code> openBeneathByWalk(int dirFd, std::string_view name) {
  if (name.find('\0') != std::string_view::npos) {
    return failure(ENOENT);
  }
  if (name.starts_with('/')) {
    return failure(EXDEV);
  }
  std::deque<std::string> pending;
  appendParts(pending, name);
  std::vector<http::UniqueFd> entered;  // directories below dirFd, innermost last
  auto here = [&] { return entered.empty() ? dirFd : entered.back().get(); };
  int links = 0;
  while (!pending.empty()) {
    std::string part = std::move(pending.front());
    pending.pop_front();
    if (part == "..") {
      if (entered.empty()) {
        return failure(EXDEV);
      }
      entered.pop_back();
      continue;
    }
    http::UniqueFd node(::openat(here(), part.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!node) {
      return failure(errno);
    }
    struct stat st {};
    if (::fstat(node.get(), &st) != 0) {
      return failure(errno);
    }
    if (S_ISLNK(st.st_mode)) {
      if (++links > kMaxSymlinks) {
        return failure(ELOOP);
      }
      auto target = readLink(here(), part);
      if (!target) {
        return std::unexpected(target.error());
      }
      if (target->empty() || target->front() == '/') {
        return failure(EXDEV);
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
      return failure(ENOTDIR);
    }
    // O_NOFOLLOW: if the entry was swapped for a link meanwhile, refuse it.
    http::UniqueFd file(
        ::openat(here(), part.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
    if (!file) {
      return failure(errno);
    }
    return file;
  }
  http::UniqueFd dir(::openat(here(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) {
    return failure(errno);
  }
  return dir;
}

std::expected<http::UniqueFd, std::error_code> openBeneath(int dirFd, std::string_view name) {
  // Set once the kernel has said it lacks openat2; later calls walk directly.
  static std::atomic<bool> noOpenat2{false};
  if (name.find('\0') != std::string_view::npos) {
    return failure(ENOENT);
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
      return http::UniqueFd(static_cast<int>(fd));
    }
    e = errno;  // EAGAIN: a rename raced the lookup; try again
  }
  if (e == ENOSYS) {
    noOpenat2.store(true, std::memory_order_relaxed);
    return openBeneathByWalk(dirFd, name);
  }
  return failure(e);
}

void serveStatic(http::Response& w, http::Request& r, const std::filesystem::path& dir) {
  if (!r.path.starts_with(kPrefix) || (!r.rawPath.empty() && !r.rawPath.starts_with(kPrefix))) {
    notFound(w);
    return;
  }
  // The path inside the directory, always with "/" in front.
  std::string inside(r.path.substr(kPrefix.size() - 1));
  if (inside.size() > 1 && inside[1] == '/') {
    inside.erase(0, 1);
  }
  if (inside.ends_with(kIndexSuffix)) {
    localRedirect(w, r, "./");
    return;
  }
  std::string cleaned = http::cleanSlashPath(inside);
  std::string_view relative =
      cleaned == "/" ? std::string_view(".") : std::string_view(cleaned).substr(1);

  http::UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    replyOpenError(w, errno);
    return;
  }
  auto opened = openBeneath(root.get(), relative);
  if (!opened) {
    replyOpenError(w, opened.error().value());
    return;
  }
  http::UniqueFd fd = std::move(*opened);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    http::error(w, 500, "500 Internal Server Error");
    return;
  }
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (!isDirectory && !S_ISREG(st.st_mode)) {
    notFound(w);  // devices, pipes and sockets are not served
    return;
  }
  if (isDirectory && !inside.ends_with('/')) {
    localRedirect(w, r, relativeReference(lastSegment(inside)) + "/");
    return;
  }
  if (!isDirectory && inside.ends_with('/')) {
    localRedirect(w, r, "../" + http::escapePath(lastSegment(inside)));
    return;
  }
  if (!isDirectory) {
    serveFile(w, r, std::move(fd), st, cleaned);
    return;
  }

  std::string indexName = relative == "." ? std::string(kIndexName)
                                          : std::string(relative) + "/" + std::string(kIndexName);
  if (auto index = openBeneath(root.get(), indexName)) {
    struct stat indexSt {};
    if (::fstat(index->get(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
      serveFile(w, r, std::move(*index), indexSt, kIndexName);
      return;
    }
  }
  serveListing(w, r, std::move(fd), st, cleaned);
}

}  // namespace server
