// The operator's commands: the version and usage, listing the purchases whose outcome is
// unknown, and copying a store into another database.
#include "server/cli.h"

#include <unistd.h>

#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "server/config.h"
#include "store/copy_store.h"
#include "store/store.h"
#include "store/unknown_purchases.h"

namespace server {

namespace {

// Matches the arguments against a few fixed forms, runs the one that fits and turns its outcome
// into an exit status. runCommandLine gives nullopt only for an empty argument list; the two store
// commands hand the work to the store code, print results to standard output, and report a failure
// on standard error with status 1. Anything unmatched prints this text to standard error with
// status 2.
constexpr std::string_view kUsage =
    "usage: storefront                          serve, with the settings from the environment\n"
    "       storefront purchases --unknown      list the purchases whose outcome is unknown\n"
    "                                           (one per line: reference, started, e-mail,\n"
    "                                           plan; from the database DATABASE_URL names)\n"
    "       storefront copy-store FROM_URL TO_URL\n"
    "                                           copy users, sessions and purchases from one\n"
    "                                           store into another, empty one (sqlite:PATH\n"
    "                                           or postgres://...); stop the instances first\n"
    "       storefront --version                print the version\n"
    "       storefront --help                   print this text\n";

void write(int fd, std::string_view text) {
  while (!text.empty()) {
    // A write may take only part of the text, so the loop goes on with the remainder. The leading
    // "::" picks the system call; without it the name would mean this function.
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n <= 0) {
      return;
    }
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string localTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[32];
  // strftime returns the length without the terminator, so the string gets exactly the formatted
  // text, 19 characters for a four-digit year.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm));
}

int listUnknownPurchases() {
  auto found = store::unknownPurchases(setting("DATABASE_URL", ""),
                                       std::chrono::milliseconds(kUnknownAfter));
  if (!found) {
    write(STDERR_FILENO, "storefront purchases: " + found.error() + "\n");
    return 1;
  }
  // The list is built in full first and written once, one line per purchase with tabs between the
  // four fields.
  std::string out;
  for (const auto& p : *found) {
    out += p->Reference;
    out += '\t';
    out += localTime(p->StartedAt);
    out += '\t';
    out += store::quotedForLog(p->Email);
    out += '\t';
    out += store::quotedForLog(p->Plan);
    out += '\n';
  }
  write(STDOUT_FILENO, out);
  return 0;
}

int copyStore(std::string_view from, std::string_view to) {
  auto copied = store::copyStore(from, to);
  if (!copied) {
    write(STDERR_FILENO, "storefront copy-store: " + copied.error() + "\n");
    return 1;
  }
  std::string out = "copied and counted:";
  for (const auto& t : *copied) {
    out += ' ';
    out += std::to_string(t.rows);
    out += ' ';
    out += t.table;
  }
  write(STDOUT_FILENO, out + "\n");
  return 0;
}

}  // namespace

std::optional<int> runCommandLine(int argc, const char* const* argv) {
  // Skips the program name, so argc must be at least 1. The views point into argv, which has to
  // outlive the command.
  std::vector<std::string_view> args(argv + 1, argv + argc);
  if (args.empty()) {
    return std::nullopt;
  }
  // Each form also fixes the number of arguments: "--version" followed by another word falls
  // through to the usage and status 2.
  if (args.size() == 1 && args[0] == "--version") {
    write(STDOUT_FILENO, "storefront " + std::string(kVersion) + "\n");
    return 0;
  }
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    write(STDOUT_FILENO, kUsage);
    return 0;
  }
  if (args.size() == 2 && args[0] == "purchases" && args[1] == "--unknown") {
    return listUnknownPurchases();
  }
  if (args.size() == 3 && args[0] == "copy-store") {
    return copyStore(args[1], args[2]);
  }
  write(STDERR_FILENO, kUsage);
  return 2;
}

}  // namespace server
