// The journal's file: entries kept across reopening, damage refused without a change, locked
// journals left to their process, orphaned ones taken over.
#include "store/journal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "store/schema.h"
#include "support/files.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using store::Journal;
using store::JournalEntry;

using support::readFile;

// Sorted because directory_iterator gives its entries in no fixed order, so a result can be
// compared with an expected list. Nothing is filtered by name: a stray file of another kind would
// show up too and fail the comparison.
std::vector<fs::path> journalsIn(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Builds a purchase entry with fixed values, so that two entries differ only by the three
// arguments. The entry's kind stays at its default, which describe() reads as a purchase.
JournalEntry outcome(const std::string& reference, store::PurchaseState state,
                     const std::string& config) {
  auto p = std::make_shared<store::Purchase>();
  p->Reference = reference;
  p->State = state;
  // The length has to be given: taken as a C string, the text would end at the NUL after five
  // bytes. With it, nine bytes go in, among them a newline, a NUL and 0xff, which a format made of
  // lines has to carry unharmed.
  p->Email = std::string("o dd\n\0\xff@x", 9);  // any bytes, as the form sent them
  p->Plan = "month";
  p->Token = std::string(64, 'f');
  // Both times have an odd microsecond part (.123456 and .654321), so rounding to seconds or
  // milliseconds on the way to the file would show in describe().
  p->StartedAt = store::fromMicros(1765000000123456);
  p->CreatedAt = store::fromMicros(1765000001654321);
  p->ConfigRaw = config;
  p->Seq = 42;
  // A bought entry keeps both failure fields empty, so the two states also cover empty and filled
  // fields.
  if (state == store::PurchaseState::kFailed) {
    p->FailureKind = "remote status";
    p->FailureText = "502 Bad Gateway";
  }
  JournalEntry e;
  e.purchase = p;
  // Set here and not taken from an open journal, so a comparison shows whether the entry's own
  // owner field came back.
  e.owner = "0123456789abcdef";
  return e;
}

JournalEntry sessionEnd(const std::string& key) {
  JournalEntry e;
  e.kind = JournalEntry::Kind::kSessionEnd;
  e.sessionKey = key;
  return e;
}

// The fields an entry keeps, comparable.
std::string describe(const JournalEntry& e) {
  // A session end made by sessionEnd() has no purchase, so this return must come before the
  // pointer is followed below.
  if (e.kind == JournalEntry::Kind::kSessionEnd) {
    return "end " + e.sessionKey;
  }
  const auto& p = *e.purchase;
  // One string per entry makes a mismatch readable in the test output. Where is not part of it;
  // the reopening test checks that field by itself.
  return std::string(store::stateName(p.State)) + "|" + p.Reference + "|" + p.Email + "|" + p.Plan +
         "|" + p.Token + "|" + std::to_string(store::toMicros(p.StartedAt)) + "|" +
         std::to_string(store::toMicros(p.CreatedAt)) + "|" + p.ConfigRaw + "|" + p.FailureKind +
         "|" + p.FailureText + "|" + std::to_string(p.Seq) + "|" + e.owner;
}

std::vector<std::string> describeAll(const std::vector<JournalEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) {
    out.push_back(describe(e));
  }
  return out;
}

// Gives each test a directory of its own. Journals are locals of the test bodies, so they are
// closed before TearDown removes the files under them.
class JournalFile : public ::testing::Test {
 protected:
  void SetUp() override { dir = support::makeTempDir("sf-journal"); }
  void TearDown() override { fs::remove_all(dir); }

  // Opens a journal in the test's directory and collects its log lines in logged. A failure is
  // recorded here and gives null, so callers assert the pointer before using it. The streamed
  // j.error() is evaluated only when the expectation fails, as there is no error to read
  // otherwise.
  std::unique_ptr<Journal> open() {
    auto j = Journal::open(dir, [this](std::string_view line) { logged.emplace_back(line); });
    EXPECT_TRUE(j.has_value()) << j.error();
    return j ? std::move(*j) : nullptr;
  }

  fs::path dir;
  std::vector<std::string> logged;
};

TEST_F(JournalFile, EntriesSurviveReopeningUntilReplayed) {
  // Three shapes in a known order: a bought purchase whose 31-byte config holds a NUL and 0xff, a
  // session end, and a failed purchase with its failure texts. The order matters below, where
  // replayed(2) must drop exactly the first two.
  const std::vector<JournalEntry> written = {
      outcome("7KQ2-M9XD", store::PurchaseState::kBought,
              std::string("[Interface]\nPrivateKey = a b\n\0\xff", 31)),
      sessionEnd(std::string(64, 'd')),
      outcome("ABCD-EFGH", store::PurchaseState::kFailed, ""),
  };
  std::string owner;
  {
    // The inner scope closes this journal before the next open(). While it was still open its file
    // would be locked, and the second open would start a new journal instead.
    auto j = open();
    ASSERT_TRUE(j);
    owner = j->owner();
    EXPECT_EQ(owner.size(), 16u);
    EXPECT_TRUE(j->adoptedOwners().empty()) << "a new journal takes nothing over";
    EXPECT_EQ(j->path().filename(), store::journalFileName(owner));
    struct stat st {};
    ASSERT_EQ(::stat(j->path().c_str(), &st), 0);
    // Masked to the permission bits: only the file's owner may read or write it, as entries hold
    // purchase tokens and configurations.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    for (const auto& e : written) {
      ASSERT_TRUE(j->append(e));
    }
    // Appended entries are listed at once, in the order written, without reopening.
    EXPECT_EQ(describeAll(j->entries()), describeAll(written));
  }
  auto j = open();
  ASSERT_TRUE(j);
  EXPECT_EQ(j->owner(), owner) << "its own journal, taken over again";
  // The owner is the same as before and still counts as adopted: the file was an orphan found at
  // opening, not one made anew.
  EXPECT_EQ(j->adoptedOwners(), std::vector<std::string>{owner});
  EXPECT_EQ(describeAll(j->entries()), describeAll(written));
  EXPECT_EQ(j->entries()[0].purchase->Where, store::Held::kJournal);

  // replayed(n) drops n entries from the front. Of three, the first two go and written[2] stays.
  ASSERT_TRUE(j->replayed(2));
  EXPECT_EQ(describeAll(j->entries()), std::vector<std::string>{describe(written[2])});
  EXPECT_GT(fs::file_size(j->path()), 0u) << "emptied only once nothing is left";
  ASSERT_TRUE(j->append(sessionEnd(std::string(64, 'e'))));
  // One entry was left and one was added, so dropping two leaves none, and only now is the file
  // cut to zero bytes.
  ASSERT_TRUE(j->replayed(2));
  EXPECT_FALSE(j->holdsEntries());
  EXPECT_EQ(fs::file_size(j->path()), 0u);
  ASSERT_TRUE(j->append(written[0]));
  // Closing first frees the file for the next open(). The entry appended after the emptying must
  // then be the only one read back.
  j.reset();
  EXPECT_EQ(describeAll(open()->entries()), std::vector<std::string>{describe(written[0])});
}

TEST_F(JournalFile, ADamagedJournalIsRefusedAndLeftAsItIs) {
  const std::string good =
      store::journalLine(outcome("7KQ2-M9XD", store::PurchaseState::kBought, "[Interface]\n"));
  std::string flipped = good;
  // Writes a letter that differs from the one there, whatever it was: 'a' becomes 'b', anything
  // else becomes 'a'. The length stays the same, so the checksum has to tell.
  flipped[10] = flipped[10] == 'a' ? 'b' : 'a';
  // The checksum follows the last space of a line. Cutting from that space and putting the newline
  // back gives a complete line without a sum.
  const std::string noSum = good.substr(0, good.rfind(' ')) + "\n";
  // Borrows the checksum and newline of the good line, so only the start of the entry is foreign.
  std::string unknownKind = "x 00 ";
  unknownKind += good.substr(good.rfind(' ') + 1);
  struct Case {
    std::string name, bytes, message;
  } cases[] = {
      {"a changed byte", good + flipped, "line 2 (checksum mismatch)"},
      {"no checksum", noSum, "line 1 (no checksum)"},
      {"an unknown entry", good + good + unknownKind, "line 3"},
      {"text of another program", "hello\n", "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = dir / store::journalFileName("00000000000000aa");
    // The temporary stream is closed at the end of the statement, so the bytes are in the file
    // before open() reads it. No process holds this journal, so open() tries to take it over.
    std::ofstream(p, std::ios::binary) << c.bytes;
    auto j = Journal::open(dir, [](std::string_view) {});
    ASSERT_FALSE(j.has_value());
    EXPECT_NE(j.error().find(p.string()), std::string::npos) << j.error();
    EXPECT_NE(j.error().find(c.message), std::string::npos) << j.error();
    EXPECT_EQ(readFile(p), c.bytes) << "the file was changed";
    // The refusal must come before open() makes a journal of its own, or a second file would be
    // listed here.
    EXPECT_EQ(journalsIn(dir), std::vector<fs::path>{p}) << "no other file was made";
    fs::remove(p);
  }
}

TEST_F(JournalFile, AnEntryCutOffByACrashIsLeftOut) {
  const std::string whole =
      store::journalLine(outcome("7KQ2-M9XD", store::PurchaseState::kBought, "[Interface]\n"));
  const std::string cut = store::journalLine(sessionEnd(std::string(64, 'c')));
  const fs::path p = dir / store::journalFileName("00000000000000bb");
  // A whole entry followed by the first half of another, with no newline after it. Unlike the
  // damaged lines above, this must not stop the journal from opening.
  std::ofstream(p, std::ios::binary) << whole << cut.substr(0, cut.size() / 2);
  auto j = open();
  ASSERT_TRUE(j);
  ASSERT_EQ(j->entries().size(), 1u);
  EXPECT_EQ(j->entries()[0].purchase->Reference, "7KQ2-M9XD");
  // Leaving the tail out is reported once, so an operator can learn that an entry was lost.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("cut off by a crash"), std::string::npos) << logged[0];
  // The next entry is not glued to the cut-off one.
  ASSERT_TRUE(j->append(sessionEnd(std::string(64, 'e'))));
  j.reset();
  // Two entries: the whole one and the one appended after the cut. Had the half entry stayed in
  // front of the new one, both would form a single damaged line and this open would be refused.
  EXPECT_EQ(open()->entries().size(), 2u);
}

TEST_F(JournalFile, AJournalInUseStaysWithItsProcessAndOrphansAreTakenOver) {
  // Both journals live in this one test process, so the lock must hold between two open journals.
  // One owned by the process as a whole, as POSIX record locks are, would not keep them apart.
  auto first = open();
  ASSERT_TRUE(first);
  ASSERT_TRUE(first->append(sessionEnd(std::string(64, '1'))));
  // Another instance in the same directory: the first one's journal is locked.
  auto second = open();
  ASSERT_TRUE(second);
  EXPECT_NE(second->owner(), first->owner());
  EXPECT_TRUE(second->entries().empty());
  ASSERT_TRUE(second->append(sessionEnd(std::string(64, '2'))));
  // Copied now, because the journals are destroyed before the names are compared.
  const std::string firstOwner = first->owner(), secondOwner = second->owner();
  // Both processes gone: the next one takes both journals over, into one file.
  first.reset();
  second.reset();
  auto third = open();
  ASSERT_TRUE(third);
  auto adopted = third->adoptedOwners();
  // Both lists are sorted, since the order in which orphans are found depends on their names and
  // the directory.
  std::sort(adopted.begin(), adopted.end());
  auto expected = std::vector<std::string>{firstOwner, secondOwner};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(adopted, expected);
  EXPECT_EQ(third->entries().size(), 2u);
  // The entries of both now stand in the third's file, and no other file may be left, or a later
  // open would take the same entries over again.
  EXPECT_EQ(journalsIn(dir), std::vector<fs::path>{third->path()});
}

TEST_F(JournalFile, InstancesStartingTogetherEachGetAJournalOfTheirOwn) {
  constexpr int kInstances = 8;
  // Sized before the threads start: each thread writes only its own index, so the vectors need no
  // lock and do not move. They are read after the joins.
  std::vector<std::unique_ptr<Journal>> journals(kInstances);
  std::vector<std::string> failures(kInstances);
  std::vector<std::thread> threads;
  for (int i = 0; i < kInstances; ++i) {
    threads.emplace_back([&, i] {
      // Opened directly and not through the fixture's open(), whose callback appends to the shared
      // logged vector without a lock.
      auto j = Journal::open(dir, [](std::string_view) {});
      if (j) {
        journals[i] = std::move(*j);
      } else {
        failures[i] = j.error();
      }
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  std::set<std::string> owners;
  for (int i = 0; i < kInstances; ++i) {
    ASSERT_TRUE(journals[i]) << failures[i];
    // The vector keeps the journals open until the checks are done, so none of them is ever an
    // orphan another instance could adopt.
    EXPECT_TRUE(journals[i]->adoptedOwners().empty()) << "took over a journal in use";
    owners.insert(journals[i]->owner());
  }
  // A set drops duplicates: fewer than eight owners would mean two instances share a name.
  EXPECT_EQ(owners.size(), static_cast<std::size_t>(kInstances));
  EXPECT_EQ(journalsIn(dir).size(), static_cast<std::size_t>(kInstances));
}

}  // namespace
