// Directory listings of the static route: reading a directory's entries and the HTML page
// that links to them.
#include "server/static_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include "common/sys_error.h"
#include "http/replies.h"
#include "http/text.h"

namespace server {
namespace {

// Builds a directory's index page in two steps: readEntries turns an open descriptor into names
// with a directory flag, and renderListing sorts them and writes one link per entry, using
// relativeReference for the target. The reading step reports system errors, while the rendering
// step touches no files.
struct DirCloser {
  void operator()(DIR* d) const { ::closedir(d); }
};

}  // namespace

std::expected<std::vector<ListingEntry>, std::error_code> readEntries(common::UniqueFd fd) {
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(fd.get()));
  if (!dir) {
    return common::errnoFailure(errno);
  }
  // The stream owns the descriptor now and closes it, so `fd` must let go or it would be closed
  // twice. The number stays usable while `dir` lives.
  int dirFd = fd.release();
  std::vector<ListingEntry> entries;
  for (;;) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) {
        return common::errnoFailure(errno);
      }
      return entries;
    }
    std::string_view name = entry->d_name;
    if (name == "." || name == "..") {
      continue;
    }
    bool isDirectory = entry->d_type == DT_DIR;
    // Some file systems give no type, so the entry itself is asked, without following a symlink.
    if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(dirFd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
        return common::errnoFailure(errno);
      }
      isDirectory = S_ISDIR(st.st_mode);
    }
    entries.push_back({std::string(name), isDirectory});
  }
}

std::string relativeReference(std::string_view path) {
  std::string escaped = http::escapePath(path);
  std::size_t colon = escaped.find(':');
  // "a:b" has no "/", so find gives npos, which is above 1, and the result is "./a:b"; "a/b:c"
  // stays as it is.
  if (colon != std::string::npos && escaped.find('/') > colon) {
    escaped.insert(0, "./");
  }
  return escaped;
}

std::string renderListing(std::vector<ListingEntry> entries) {
  // Sorted before "/" is added, so directory "a" precedes "a.txt"; as "a/" it would follow.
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

}  // namespace server
