// The journal's file: one line per entry (fields in hex, a checksum at the end), taking over
// the journals no running process holds, appending with a sync, emptying once replayed.
#include "store/journal.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>

#include "common/hex.h"
#include "common/sys_error.h"
#include "store/schema.h"
#include "store/text_fields.h"

namespace store {

namespace fs = std::filesystem;

namespace {

// Keeps purchases and session ends in a file until they have been replayed. Journal::open locks
// and checks the journals it can get, goes on with the first and appends the others' entries to
// it, or makes a new file when it got none. append writes and syncs one line before the entry
// joins the list in memory. A caller takes that list from entries() and tells replayed how many it
// has dealt with; the file is emptied once none are left. The list, the file's size and the broken
// flag are shared under one mutex.
constexpr std::string_view kPrefix = "purchases-";
constexpr std::string_view kSuffix = ".journal";
constexpr std::size_t kOwnerDigits = 16;
constexpr std::size_t kSumDigits = 16;

std::string sysError(const std::string& what) { return what + ": " + common::errnoMessage(errno); }

// A field: its bytes in hex, "-" when empty (so a line never holds two spaces in a row).
void addField(std::string& line, std::string_view bytes) {
  line += ' ';
  if (bytes.empty()) {
    line += '-';
    return;
  }
  line += common::toLowerHex({reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()});
}

void addNumber(std::string& line, std::int64_t n) {
  line += ' ';
  line += std::to_string(n);
}

std::string checksum(std::string_view text) {
  unsigned char sum[kSumDigits / 2];
  crypto_generichash(sum, sizeof sum, reinterpret_cast<const unsigned char*>(text.data()),
                     text.size(), nullptr, 0);
  return common::toLowerHex(sum);
}

// A field's bytes: "-" for none, else lower-case hexadecimal digits (one spelling only).
std::optional<std::string> fieldBytes(std::string_view hex) {
  if (hex == "-") {
    return std::string();
  }
  // addField writes "-" for an empty field, so an empty string here is not a second spelling of it
  // but a malformed line.
  if (hex.empty() ||
      std::any_of(hex.begin(), hex.end(), [](char c) { return common::lowerHexValue(c) < 0; })) {
    return std::nullopt;
  }
  return fromHex(hex);
}

bool isOwner(std::string_view s) {
  return s.size() == kOwnerDigits &&
         std::all_of(s.begin(), s.end(), [](char c) { return common::lowerHexValue(c) >= 0; });
}

// 8 random bytes give 16 lower-case digits, the form isOwner asks for; a name of another form
// would not be found again by open.
std::string newOwner() {
  unsigned char id[kOwnerDigits / 2];
  randombytes_buf(id, sizeof id);
  return common::toLowerHex(id);
}

std::expected<void, std::string> writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    // A write of 0 bytes sets no errno, so it is reported as EIO; going round again could loop for
    // ever.
    if (n <= 0) {
      return std::unexpected(common::errnoMessage(n < 0 ? errno : EIO));
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<std::string, std::string> readAll(int fd) {
  std::string out;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      return std::unexpected(common::errnoMessage(errno));
    }
    if (n == 0) {
      return out;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Syncs a directory, so that a file made or removed in it stays so after a crash.
void syncDirectory(const fs::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    (void)::fsync(fd);
    ::close(fd);
  }
}

// A journal found in the directory and locked by this process.
struct Found {
  // Holds the file's lock as long as it is open. Found does not close it: closeAll does on a
  // failure, and the Journal made from the first one takes that descriptor over.
  int fd = -1;
  fs::path path;
  std::string owner;
  std::vector<JournalEntry> entries;
  std::uint64_t wholeBytes = 0;  // up to the end of the last whole line
  bool tornTail = false;         // bytes after it: an entry whose write was cut off
};

void closeAll(std::vector<Found>& found) {
  for (auto& f : found) {
    ::close(f.fd);
  }
}

// Reads and checks a whole journal; the failure names it and what is wrong.
std::expected<void, std::string> readJournal(Found& f) {
  auto text = readAll(f.fd);
  if (!text) {
    return std::unexpected("journal " + f.path.string() + ": " + text.error());
  }
  std::string_view rest = *text;
  int lineNumber = 0;
  while (!rest.empty()) {
    auto end = rest.find('\n');
    // Each entry ends in a newline, so a rest without one is an unfinished write. With whole lines
    // of 120 and 130 bytes and 40 bytes behind them, wholeBytes stays 250 and open cuts the file
    // there.
    if (end == std::string_view::npos) {
      f.tornTail = true;  // cut off mid-write by a crash: never acknowledged
      break;
    }
    ++lineNumber;
    auto entry = parseJournalLine(rest.substr(0, end));
    // Unlike a torn tail, a whole line that fails its check stops the opening, so no entry is
    // dropped silently.
    if (!entry) {
      return std::unexpected("journal " + f.path.string() + " is damaged at line " +
                             std::to_string(lineNumber) + " (" + entry.error() +
                             "); it was left as it is");
    }
    f.entries.push_back(std::move(*entry));
    f.wholeBytes += end + 1;
    rest.remove_prefix(end + 1);
  }
  return {};
}

}  // namespace

std::string journalFileName(std::string_view owner) {
  return std::string(kPrefix) + std::string(owner) + std::string(kSuffix);
}

std::string journalLine(const JournalEntry& e) {
  std::string line;
  if (e.kind == JournalEntry::Kind::kSessionEnd) {
    line = "e";
    addField(line, e.sessionKey);
  } else {
    // Any kind but a session end needs a purchase here; a null one would be dereferenced.
    const Purchase& p = *e.purchase;
    line = "o";
    addField(line, p.Reference);
    addField(line, stateName(p.State));
    addField(line, p.Email);
    addField(line, p.Plan);
    addField(line, p.Token);
    addNumber(line, toMicros(p.StartedAt));
    addNumber(line, toMicros(p.CreatedAt));
    addField(line, p.ConfigRaw);
    addField(line, p.FailureKind);
    addField(line, p.FailureText);
    addField(line, e.owner);
    addNumber(line, p.Seq);
  }
  // The space goes in before the sum is taken, so the checksum covers it too. parseJournalLine has
  // to hash the same bytes, up to and including that space.
  line += ' ';
  line += checksum(line);
  line += '\n';
  return line;
}

std::expected<JournalEntry, std::string> parseJournalLine(std::string_view line) {
  auto sumAt = line.rfind(' ');
  if (sumAt == std::string_view::npos || line.size() - sumAt - 1 != kSumDigits) {
    return std::unexpected("no checksum");
  }
  if (checksum(line.substr(0, sumAt + 1)) != line.substr(sumAt + 1)) {
    return std::unexpected("checksum mismatch");
  }
  // The space before the checksum is left out here, so that it does not count as a separator with
  // an empty field behind it.
  auto f = spaceFields(line.substr(0, sumAt));
  JournalEntry e;
  if (f[0] == "e" && f.size() == 2) {
    auto key = fieldBytes(f[1]);
    if (!key || key->empty()) {
      return std::unexpected("bad session key");
    }
    e.kind = JournalEntry::Kind::kSessionEnd;
    e.sessionKey = std::move(*key);
    return e;
  }
  // o reference state email plan token started created config kind text owner seq
  if (f[0] != "o" || f.size() != 13) {
    return std::unexpected("unknown entry");
  }
  // Field i lands in bytes[i - 1]: the reference, field 1, in bytes[0] and the owner, field 11, in
  // bytes[10]. Slots 5 and 6 stay unset because fields 6 and 7 are numbers, read below. A field
  // added to journalLine shifts these indexes and the count of 13.
  std::optional<std::string> bytes[11];
  for (std::size_t i : {1, 2, 3, 4, 5, 8, 9, 10, 11}) {
    bytes[i - 1] = fieldBytes(f[i]);
    if (!bytes[i - 1]) {
      return std::unexpected("bad field " + std::to_string(i));
    }
  }
  auto started = decimal(f[6]);
  auto created = decimal(f[7]);
  auto seq = decimal(f[12]);
  if (!started || !created || !seq || bytes[0]->empty()) {
    return std::unexpected("bad field");
  }
  const PurchaseState state = stateFromName(*bytes[1]);
  // Turning the state back into its name catches a text that stateFromName does not know but maps
  // to some state. Of the known ones, just bought and failed purchases are accepted.
  if (stateName(state) != *bytes[1] ||
      (state != PurchaseState::kBought && state != PurchaseState::kFailed)) {
    return std::unexpected("bad state");
  }
  auto p = std::make_shared<Purchase>();
  p->Reference = std::move(*bytes[0]);
  p->State = state;
  p->Email = std::move(*bytes[2]);
  p->Plan = std::move(*bytes[3]);
  p->Token = std::move(*bytes[4]);
  p->StartedAt = fromMicros(*started);
  p->CreatedAt = fromMicros(*created);
  p->ConfigRaw = std::move(*bytes[7]);
  p->FailureKind = std::move(*bytes[8]);
  p->FailureText = std::move(*bytes[9]);
  p->Seq = *seq;
  p->Where = Held::kJournal;
  e.purchase = std::move(p);
  e.owner = std::move(*bytes[10]);
  return e;
}

Journal::Journal(int fd, fs::path path, std::string owner)
    : fd_(fd), path_(std::move(path)), owner_(std::move(owner)) {}

// Closing the descriptor also gives up the lock, after which another process may take the journal
// over.
Journal::~Journal() { ::close(fd_); }

std::expected<std::unique_ptr<Journal>, std::string> Journal::open(const fs::path& where,
                                                                   const Logger& log) {
  std::error_code ec;
  // Named in full in every message, wherever the process was started.
  const fs::path dir = fs::absolute(where, ec).lexically_normal();
  if (ec) {
    return std::unexpected("journal directory " + where.string() + ": " + ec.message());
  }
  fs::directory_iterator it(dir, ec);
  if (ec) {
    return std::unexpected("journal directory " + dir.string() + ": " + ec.message());
  }
  std::vector<fs::path> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    const std::string name = it->path().filename().string();
    // Exactly 16 lower-case hex digits must stand between prefix and suffix. Files still being
    // made start with a dot and end in ".new", so they do not match.
    if (name.starts_with(kPrefix) && name.ends_with(kSuffix) &&
        isOwner(std::string_view(name).substr(kPrefix.size(),
                                              name.size() - kPrefix.size() - kSuffix.size()))) {
      names.push_back(it->path());
    }
  }
  // A failing increment turns the iterator into the end iterator, so the loop stops as if done;
  // only this check tells a partial listing from a full one.
  if (ec) {
    return std::unexpected("journal directory " + dir.string() + ": " + ec.message());
  }
  // The order of a directory listing is not fixed; sorting settles which journal is kept and in
  // what order the others are appended.
  std::sort(names.begin(), names.end());

  // Every file is read and checked before any is changed.
  std::vector<Found> found;
  for (const auto& path : names) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
      closeAll(found);
      return std::unexpected(sysError("journal " + path.string()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);  // held by a running instance
      continue;
    }
    const std::string name = path.filename().string();
    found.push_back(
        Found{fd,
              path,
              name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size()),
              {},
              0,
              false});
    if (auto read = readJournal(found.back()); !read) {
      closeAll(found);
      return std::unexpected(read.error());
    }
  }

  if (found.empty()) {
    // Made and locked under a name no other process takes over, then given its own: a
    // process starting meanwhile never finds it unlocked.
    const std::string owner = newOwner();
    const fs::path path = dir / journalFileName(owner);
    const fs::path made = dir / ("." + journalFileName(owner) + ".new");
    // O_EXCL makes an existing file of that name an error, and 0600 keeps the entries readable by
    // the owning user alone.
    int fd = ::open(made.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      return std::unexpected(sysError("journal " + made.string()));
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::rename(made.c_str(), path.c_str()) != 0) {
      // The message is built before unlink and close, which could overwrite errno.
      std::string why = sysError("journal " + path.string());
      ::unlink(made.c_str());
      ::close(fd);
      return std::unexpected(why);
    }
    syncDirectory(dir);
    return std::unique_ptr<Journal>(new Journal(fd, path, owner));
  }

  Found& first = found.front();
  // From here the Journal owns the first descriptor and closes it on every return, so the failure
  // path below closes only those from index 1 on.
  std::unique_ptr<Journal> j(new Journal(first.fd, first.path, first.owner));
  if (first.tornTail) {
    // Appending behind the unfinished entry would glue the next one to it.
    if (::ftruncate(first.fd, static_cast<off_t>(first.wholeBytes)) != 0 ||
        ::fdatasync(first.fd) != 0) {
      std::string why = sysError("journal " + first.path.string());
      for (std::size_t i = 1; i < found.size(); ++i) {
        ::close(found[i].fd);
      }
      return std::unexpected(why);
    }
  }
  // Must be set before the first append, which writes at this offset.
  j->size_ = first.wholeBytes;
  j->entries_ = std::move(first.entries);
  for (const auto& f : found) {
    j->adopted_.push_back(f.owner);
    if (f.tornTail) {
      log("journal " + f.path.string() +
          ": an entry cut off by a crash before it was acknowledged was left out");
    }
  }
  // The others are moved into this one, then removed.
  for (std::size_t i = 1; i < found.size(); ++i) {
    Found& other = found[i];
    bool moved = true;
    for (auto& e : other.entries) {
      if (!j->append(std::move(e))) {
        moved = false;
        break;
      }
    }
    // A file goes only after each of its entries has been written and synced in the kept journal.
    // A crash in between leaves entries in both files rather than in neither.
    if (moved) {
      ::unlink(other.path.c_str());
    }
    ::close(other.fd);
  }
  if (found.size() > 1) {
    syncDirectory(dir);
  }
  return j;
}

std::expected<void, std::string> Journal::append(JournalEntry e) {
  const std::string line = journalLine(e);
  std::lock_guard lock(mu_);
  if (broken_) {
    return std::unexpected("journal " + path_.string() + ": an earlier write could not be undone");
  }
  // The descriptor's offset may lie past the end, after a torn tail or a failed write was cut off.
  // Writing there would leave a gap of zero bytes in the file.
  if (::lseek(fd_, static_cast<off_t>(size_), SEEK_SET) < 0) {
    return std::unexpected(sysError("journal " + path_.string()));
  }
  auto written = writeAll(fd_, line);
  if (written && ::fdatasync(fd_) != 0) {
    written = std::unexpected(common::errnoMessage(errno));
  }
  if (!written) {
    // Nothing half written may stay: the next entry would be glued to it.
    if (::ftruncate(fd_, static_cast<off_t>(size_)) != 0) {
      broken_ = true;
    }
    return std::unexpected("journal " + path_.string() + ": " + written.error());
  }
  size_ += line.size();
  // Added last, so a failed write leaves neither an entry in the list nor a change in size_.
  entries_.push_back(std::move(e));
  return {};
}

bool Journal::holdsEntries() const {
  std::lock_guard lock(mu_);
  return !entries_.empty();
}

// Hands out a copy, so the caller can replay without holding the lock while other threads append.
std::vector<JournalEntry> Journal::entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

std::expected<void, std::string> Journal::replayed(std::size_t count) {
  std::lock_guard lock(mu_);
  // count refers to the oldest entries, and later ones stay. If 3 were copied out and a fourth was
  // appended meanwhile, replayed(3) leaves one entry, and the file keeps all four lines until that
  // one is done as well. A restart before then reads all four again, so replaying has to bear
  // repeats.
  count = std::min(count, entries_.size());
  entries_.erase(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(count));
  if (!entries_.empty() || size_ == 0) {
    return {};
  }
  if (::ftruncate(fd_, 0) != 0 || ::fdatasync(fd_) != 0) {
    return std::unexpected(sysError("journal " + path_.string()));
  }
  size_ = 0;
  // An empty file has no half-written rest for the next entry to be glued to, so appending may go
  // on.
  broken_ = false;
  return {};
}

}  // namespace store
