// The journal: purchase outcomes and sign-outs that the database could not take, kept in an
// append-only file on local disk, each synced before its reply, until they are replayed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace store {

// One thing the journal keeps until the database takes it.
struct JournalEntry {
  enum class Kind { kOutcome, kSessionEnd };
  Kind kind = Kind::kOutcome;
  // Outcome: the purchase in its outcome state (Bought or Failed), and the journal that
  // owns its pending record.
  std::shared_ptr<const Purchase> purchase;
  std::string owner;
  // SessionEnd: the key the session is stored under.
  std::string sessionKey;
};

// The file name of the journal with this owner id.
std::string journalFileName(std::string_view owner);

// One entry as its line in the file (with the line feed), and the entry of a line (without
// it); the failure says what is wrong with the line.
std::string journalLine(const JournalEntry& e);
std::expected<JournalEntry, std::string> parseJournalLine(std::string_view line);

class Journal {
 public:
  using Logger = std::function<void(std::string_view)>;

  // Opens this instance's journal in `dir`. Every journal there that no running process
  // holds is taken over: its entries become this journal's, to be replayed. One file stays
  // open and locked for appending; a new one (mode 0600) when none was taken over. A
  // journal that is damaged, or cannot be read, is a failure naming it, and then no file
  // has been changed.
  static std::expected<std::unique_ptr<Journal>, std::string> open(const std::filesystem::path& dir,
                                                                   const Logger& log);
  ~Journal();
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;

  // This journal's id: the owner recorded with every purchase this instance starts.
  const std::string& owner() const { return owner_; }
  // The ids of the journals taken over (this one's among them when it was), whose
  // pending purchases no running process will finish.
  const std::vector<std::string>& adoptedOwners() const { return adopted_; }
  const std::filesystem::path& path() const { return path_; }

  // Appends the entry and syncs it to disk; once this succeeds the entry survives a
  // crash. Safe from any thread.
  std::expected<void, std::string> append(JournalEntry e);
  // True while some entry waits to be replayed.
  bool holdsEntries() const;
  // The entries not yet replayed, oldest first.
  std::vector<JournalEntry> entries() const;
  // The first `count` entries (as entries() gave them) are in the database: they are
  // forgotten, and the file is emptied once no entry is left.
  std::expected<void, std::string> replayed(std::size_t count);

 private:
  Journal(int fd, std::filesystem::path path, std::string owner);

  const int fd_;
  const std::filesystem::path path_;
  const std::string owner_;
  std::vector<std::string> adopted_;

  mutable std::mutex mu_;  // guards the file's end, entries_, size_ and broken_
  std::vector<JournalEntry> entries_;
  std::uint64_t size_ = 0;  // bytes of whole entries in the file
  bool broken_ = false;     // a failed write could not be undone: no more appends
};

}  // namespace store
