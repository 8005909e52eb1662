// The "/static/" route: maps the request path to an entry of the directory, opened inside
// it, and answers with the file (conditions and ranges applied), a listing or a redirect.
#include "server/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/hex.h"
#include "common/random.h"
#include "common/sys_error.h"
#include "http/date.h"
#include "http/mime_types.h"
#include "http/replies.h"
#include "http/sniff.h"
#include "http/text.h"
#include "server/log.h"
#include "server/open_beneath.h"
#include "server/range_conditions.h"
#include "server/static_listing.h"

namespace server {
namespace {

// Answers a static request from open descriptors rather than from paths. serveStatic maps the URL
// to a relative name, opens it beneath the root and lets fstat on the result choose between a
// redirect, serveFile and serveListing. The descriptor's ownership moves along: serveFile hands it
// to the response body, serveListing to readEntries. Failed opens of the root or the entry go
// through replyOpenError.
constexpr std::string_view kPrefix = "/static/";
constexpr std::string_view kIndexSuffix = "/index.html";
constexpr std::string_view kIndexName = "index.html";
constexpr std::size_t kSniffLength = 512;
constexpr std::size_t kBoundaryBytes = 30;

// The last segment of a slash path, ignoring "/" at the end.
std::string_view lastSegment(std::string_view path) {
  // "/a/b/" gives "b". The size test keeps a lone "/" from being emptied here; its last segment
  // comes out empty below.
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
  // A 304 carries no body, so the fields describing one go too. A Last-Modified already set by
  // serveFile stays.
  w.headers.erase("Content-Type");
  w.headers.erase("Content-Length");
  w.headers.erase("Content-Encoding");
  w.body.clear();
  w.file.reset();
  w.status = 304;
}

// The reply for a failed open: not found, forbidden, or anything else. EXDEV is a name
// that would leave the directory; ELOOP (a loop of links) is a failure to open, not a
// way out, so it is a server error like any other.
void replyOpenError(http::Response& w, int e) {
  switch (e) {
    case ENOENT:
    case ENOTDIR:
    case EXDEV:
    // A name the system rejects as invalid or too long is answered like a missing one.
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
  // Zero stands for an unknown time, as it does in evaluateConditions.
  if (modified != 0) {
    w.headers.set("Last-Modified", http::formatHttpDate(modified));
  }
}

// Up to 512 bytes from the start of the file.
std::expected<std::string, std::error_code> readHead(int fd) {
  std::string head(kSniffLength, '\0');
  std::size_t got = 0;
  while (got < head.size()) {
    // pread takes its own offset, so the descriptor's position does not move, and a short read
    // resumes at `got`.
    ssize_t n = ::pread(fd, head.data() + got, head.size() - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return common::errnoFailure(errno);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  // A file of 100 bytes ends the loop early and leaves 100 bytes; an empty one leaves none.
  head.resize(got);
  return head;
}

// A fresh boundary for a multipart body: 60 random hexadecimal digits.
std::expected<std::string, std::error_code> randomBoundary() {
  std::array<unsigned char, kBoundaryBytes> bytes{};
  // Randomness makes it very unlikely that the file's bytes contain the boundary, which a client
  // would take for the end of a part.
  if (auto filled = common::randomBytes(bytes); !filled) {
    return std::unexpected(filled.error());
  }
  return common::toLowerHex(bytes);
}

void serveListing(http::Response& w, const http::Request& r, common::UniqueFd fd,
                  const struct stat& st, std::string_view name) {
  std::time_t modified = st.st_mtim.tv_sec;
  // Decided before the entries are read, so an unchanged directory costs no reading.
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

void serveFile(http::Response& w, const http::Request& r, common::UniqueFd fd,
               const struct stat& st, std::string_view name) {
  std::time_t modified = st.st_mtim.tv_sec;
  setLastModified(w, modified);
  // Conditions come first: a 412 or 304 needs neither the type nor the ranges. Last-Modified is
  // already set by then.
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
  // The content is read only when the extension does not tell the type, and before the descriptor
  // is moved into the body.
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
  // When If-Range does not hold, `ranges` keeps its default kind, kWhole, and the full file is
  // sent.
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
    // An empty file leaves w.file unset. parseRange also answers kWhole for size 0, so the code
    // below has at least one byte to send.
    if (size > 0) {
      body->segments.push_back({"", 0, static_cast<std::size_t>(size)});
      w.file = std::move(body);
    }
    return;
  }

  w.status = 206;
  // One range is sent as a plain body: "bytes=0-99" of 1000 bytes gives the segment at 0 of length
  // 100 and "bytes 0-99/1000".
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
  // The file's own type moves into the header of each part.
  w.headers.set("Content-Type", "multipart/byteranges; boundary=" + *boundary);
  for (std::size_t i = 0; i < ranges.ranges.size(); ++i) {
    const ByteRange& range = ranges.ranges[i];
    // The line break before a later boundary belongs to the delimiter, not to the range before it.
    // The first part has nothing before it to end.
    std::string before = i == 0 ? "--" : "\r\n--";
    before += *boundary;
    before += "\r\nContent-Range: " + contentRange(range, size);
    before += "\r\nContent-Type: " + type + "\r\n\r\n";
    body->segments.push_back({std::move(before), static_cast<off_t>(range.start),
                              static_cast<std::size_t>(range.length)});
  }
  // The two dashes after the boundary mark the end of the last part.
  body->after = "\r\n--" + *boundary + "--\r\n";
  w.file = std::move(body);
}

}  // namespace

void serveStatic(http::Response& w, http::Request& r, const std::filesystem::path& dir) {
  // Both the decoded and the raw path must carry the prefix: "/%73tatic/a" decodes to it but gets
  // a 404. An empty raw path is let through.
  if (!r.path.starts_with(kPrefix) || (!r.rawPath.empty() && !r.rawPath.starts_with(kPrefix))) {
    notFound(w);
    return;
  }
  // The path inside the directory, always with "/" in front.
  std::string inside(r.path.substr(kPrefix.size() - 1));
  // Drops one doubled slash: "/static//a" leaves "//a", which becomes "/a".
  if (inside.size() > 1 && inside[1] == '/') {
    inside.erase(0, 1);
  }
  // "/static/docs/index.html" goes to "/static/docs/", where the index is served, so the page has
  // one address. Nothing has been opened yet, so this holds for a missing file too.
  if (inside.ends_with(kIndexSuffix)) {
    localRedirect(w, r, "./");
    return;
  }
  std::string cleaned = http::cleanSlashPath(inside);
  // openBeneath wants a relative name: "/a/b" becomes "a/b", and the root ".". The view points
  // into `cleaned`, which must stay unchanged until the end.
  std::string_view relative =
      cleaned == "/" ? std::string_view(".") : std::string_view(cleaned).substr(1);

  // O_PATH gives a handle that serves only as a starting point for opening names beneath it.
  common::UniqueFd root(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!root) {
    replyOpenError(w, errno);
    return;
  }
  auto opened = openBeneath(root.get(), relative);
  if (!opened) {
    replyOpenError(w, opened.error().value());
    return;
  }
  common::UniqueFd fd = std::move(*opened);
  struct stat st {};
  // Asks the open descriptor, not the name, so type and size belong to the file that was opened
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) {
    http::error(w, 500, "500 Internal Server Error");
    return;
  }
  const bool isDirectory = S_ISDIR(st.st_mode);
  if (!isDirectory && !S_ISREG(st.st_mode)) {
    notFound(w);  // devices, pipes and sockets are not served
    return;
  }
  // Tests `inside`, which shows whether the client sent a final slash. From "/static/docs" the
  // target "docs/" leads to "/static/docs/", against which relative links in the page resolve.
  if (isDirectory && !inside.ends_with('/')) {
    localRedirect(w, r, relativeReference(lastSegment(inside)) + "/");
    return;
  }
  if (!isDirectory && inside.ends_with('/')) {
    // From "/static/a.txt/" the target "../a.txt" leads to "/static/a.txt".
    localRedirect(w, r, "../" + http::escapePath(lastSegment(inside)));
    return;
  }
  if (!isDirectory) {
    serveFile(w, r, std::move(fd), st, cleaned);
    return;
  }

  std::string indexName = relative == "." ? std::string(kIndexName)
                                          : std::string(relative) + "/" + std::string(kIndexName);
  // The index is opened beneath the root as well, so a link leading outside is refused. If it
  // cannot be opened, or is not a regular file, the listing is served instead.
  if (auto index = openBeneath(root.get(), indexName)) {
    struct stat indexSt {};
    if (::fstat(index->get(), &indexSt) == 0 && S_ISREG(indexSt.st_mode)) {
      // The name passed here serves only to find the content type.
      serveFile(w, r, std::move(*index), indexSt, kIndexName);
      return;
    }
  }
  serveListing(w, r, std::move(fd), st, cleaned);
}

}  // namespace server
