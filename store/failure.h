// How the store's backends report a failure: its kind, for callers that act on it, and its
// one-line text, for the log and the operator.
#pragma once

#include <string>
#include <string_view>
#include <utility>

namespace store {

struct Failure {
  enum class Kind {
    kOutage,      // a shared database known to be unreachable: refused without being asked
                  // (the backend logs the outage itself, once when lost, once when back)
    kConnection,  // the connection to a shared database could not be made or broke meanwhile
    kBusy,        // the database stayed locked, or every pooled connection in use, too long
    kFull,        // no room left: the disk, or the database's own limit
    kReadOnly,    // the database takes no writes (read-only file, file system or server)
    kIo,          // the file could not be opened, read or written, or is damaged
    kConflict,    // a unique key or another constraint refused the change
    kOther,
  };

  Kind kind = Kind::kOther;
  std::string text;

  // A failure of no particular kind.
  static Failure other(std::string text) { return Failure{Kind::kOther, std::move(text)}; }
};

// `failure` with `prefix` put before its text ("PATH: "), its kind kept.
inline Failure prefixed(std::string_view prefix, Failure failure) {
  failure.text.insert(0, prefix);
  return failure;
}

}  // namespace store
