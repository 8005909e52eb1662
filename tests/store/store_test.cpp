// The Store's operations in memory and in SQLite, reopening a file, refusing bad files, expiry.
#include "store/store.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "store/database_url.h"
#include "store/sqlite_backend.h"
#include "store/unknown_purchases.h"
#include "support/files.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using store::Insert;

using support::readFile;

// The configuration the service sells for a plan, here.
std::string configFor(const std::string& plan) {
  // The plan's name is in the text, so a test can tell which purchase a configuration belongs to.
  return "[Interface]\nPrivateKey = " + plan + "\n";
}

// Buys as the purchase handler does: begun, then bought. Null when the token was spent.
store::PurchasePtr buy(store::Store& s, const std::string& email, const std::string& plan,
                       const std::string& token = "") {
  auto begun = s.beginPurchase(email, plan, token);
  EXPECT_TRUE(begun.has_value()) << begun.error();
  // A spent token is no error: beginPurchase() succeeds but holds no purchase. A real error was
  // recorded as a test failure above and ends here in null as well.
  if (!begun || !begun->purchase) {
    return nullptr;
  }
  store::Outcome bought;
  // The outcome is made up on the spot; what the test covers is how the store keeps it, not where
  // a configuration comes from.
  bought.bought = true;
  bought.config = configFor(plan);
  return s.finishPurchase(begun->purchase, bought);
}

// A failed open is recorded with the store's error text and gives null, which the fixture's
// SetUp() checks for before a test body runs.
std::unique_ptr<store::Store> openOrDie(const std::string& url) {
  std::vector<std::string> logged;
  auto s = store::Store::open(url, [](std::string_view) {});
  EXPECT_TRUE(s.has_value()) << s.error();
  return s ? std::move(*s) : nullptr;
}

// The same behaviour whatever keeps the tables.
class StoreOps : public ::testing::TestWithParam<bool> {
 protected:
  // The parameter picks what keeps the tables: true for a SQLite file in the test's directory,
  // false for memory. A fatal failure in here keeps the test body from running, so tests may use
  // s_ without a check.
  void SetUp() override {
    dir_ = support::makeTempDir("sf-store");
    url_ = GetParam() ? "sqlite:" + (dir_ / "shop.db").string() : "";
    s_ = openOrDie(url_);
    ASSERT_TRUE(s_);
  }
  void TearDown() override {
    // The store is closed before its directory goes, so it does not work on deleted files.
    s_.reset();
    fs::remove_all(dir_);
  }
  fs::path dir_;
  std::string url_;
  std::unique_ptr<store::Store> s_;
};

TEST_P(StoreOps, UsersSessionsAndPurchases) {
  EXPECT_EQ(s_->durable(), GetParam());
  EXPECT_EQ(s_->addUser("a@x", "hash-a"), Insert::kCreated);
  // The refused call brings another hash; the lookup two lines on shows that the first one was not
  // overwritten.
  EXPECT_EQ(s_->addUser("a@x", "other"), Insert::kExists);
  EXPECT_EQ(s_->addUser("A@x", "hash-A"), Insert::kExists) << "one account per mailbox";
  EXPECT_EQ(s_->passwordHashOf("a@x"), "hash-a");
  EXPECT_EQ(s_->passwordHashOf("nobody"), std::nullopt);

  const std::string t1(64, '1'), t2(64, '2');
  ASSERT_TRUE(s_->startSession(t1, "a@x"));
  ASSERT_TRUE(s_->startSession(t2, "a@x"));
  EXPECT_EQ(s_->userOfToken(t1), "a@x");
  // Ending one session must leave the same user's other session alone, which the check of t2
  // shows.
  ASSERT_TRUE(s_->endSession(t1));
  EXPECT_EQ(s_->userOfToken(t1), std::nullopt);
  EXPECT_EQ(s_->userOfToken(t2), "a@x") << "other sessions stay";
  ASSERT_TRUE(s_->endSession(t1)) << "ending an unknown session is no failure";

  EXPECT_TRUE(s_->purchasesOf("a@x").empty());
  EXPECT_NE(buy(*s_, "a@x", "month", "tok-1"), nullptr);
  // Without a token a purchase is not tied to an earlier one, so the same plan can be bought
  // again.
  EXPECT_NE(buy(*s_, "a@x", "month"), nullptr);
  EXPECT_EQ(buy(*s_, "a@x", "year", "tok-1"), nullptr) << "a purchase token buys once";
  // A failed purchase is not listed.
  auto begun = s_->beginPurchase("a@x", "quarter", "tok-3");
  // Checks both layers: that the call worked, and that the token was free, so that there is a
  // purchase to finish.
  ASSERT_TRUE(begun && begun->purchase);
  // bought is not set, and the purchase comes out as kFailed below: an outcome counts as failed
  // unless it says otherwise.
  store::Outcome failed;
  failed.failureKind = "remote status";
  failed.failureText = "502 Bad Gateway";
  EXPECT_EQ(s_->finishPurchase(begun->purchase, failed)->State, store::PurchaseState::kFailed);
  EXPECT_NE(buy(*s_, "a@x", "year"), nullptr);
  auto list = s_->purchasesOf("a@x");
  // Three remain, oldest first: month, month, year. The failed quarter and the year refused for
  // its spent token are absent, so list[2] is the year bought last.
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0]->Plan, "month");
  EXPECT_EQ(list[0]->ConfigRaw, configFor("month"));
  EXPECT_EQ(list[2]->Plan, "year");
  for (const auto& p : list) {
    EXPECT_EQ(p->State, store::PurchaseState::kBought);
    // Reads as: the reference is empty exactly when the store is in memory.
    EXPECT_EQ(p->Reference.empty(), !GetParam()) << "references only with a database";
  }
  EXPECT_TRUE(s_->purchaseTokenUsed("tok-1"));
  EXPECT_FALSE(s_->purchaseTokenUsed("tok-2"));
  // Registration above refused A@x because a@x was taken, yet looking up purchases under that
  // spelling finds nothing: the lookup goes by the address as registered.
  EXPECT_TRUE(s_->purchasesOf("A@x").empty());
}

TEST_P(StoreOps, OneOfManyRacingRegistrationsWins) {
  // Counted by eight threads at once, hence atomic.
  std::atomic<int> created{0}, exists{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      auto r = s_->addUser("race@x", "hash-" + std::to_string(i));
      // Inside a thread's lambda this assertion ends only that lambda. The counts below would then
      // not add up to eight and fail the test.
      ASSERT_TRUE(r);
      (*r == Insert::kCreated ? created : exists)++;
    });
  }
  for (auto& t : threads) {
    t.join();
  }
  // One winner and seven refusals account for all eight calls, so no call failed in some other
  // way.
  EXPECT_EQ(created, 1);
  EXPECT_EQ(exists, 7);
}

// Runs each StoreOps test twice and names the runs Memory and Sqlite, so a failure says which
// store it concerns.
INSTANTIATE_TEST_SUITE_P(MemoryAndSqlite, StoreOps, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

TEST(SqliteStore, EverythingComesBackAfterReopening) {
  auto dir = support::makeTempDir("sf-store");
  const std::string url = "sqlite:" + (dir / "shop.db").string();
  const std::string token(64, 'c');
  // Bytes that are not text: the form values are stored as they came.
  const std::string email = std::string("odd\0e\xff@x", 9);
  // Kept outside the block, because the purchase it is taken from belongs to the store closed
  // there.
  std::chrono::system_clock::time_point firstBoughtAt;
  {
    auto s = openOrDie(url);
    ASSERT_EQ(s->addUser(email, "h"), Insert::kCreated);
    ASSERT_TRUE(s->startSession(token, email));
    // The length keeps the NUL inside the plan: p, l, NUL, a, n make five bytes. The checks after
    // reopening compare with the same five.
    auto first = buy(*s, email, std::string("pl\0an", 5), "t1");
    ASSERT_NE(first, nullptr);
    firstBoughtAt = first->CreatedAt;
    ASSERT_NE(buy(*s, email, "second"), nullptr);
  }
  // Readable and writable by the owner only, whatever else the process's umask would allow.
  EXPECT_EQ(fs::status(dir / "shop.db").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto s = openOrDie(url);
  EXPECT_EQ(s->passwordHashOf(email), "h");
  EXPECT_EQ(s->userOfToken(token), email);
  auto list = s->purchasesOf(email);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]->Plan, std::string("pl\0an", 5));
  EXPECT_EQ(list[0]->ConfigRaw, configFor(std::string("pl\0an", 5)));
  // The system clock may tick finer than a microsecond, and the file keeps microseconds. The time
  // noted before closing is therefore rounded down before it is compared.
  EXPECT_EQ(list[0]->CreatedAt, std::chrono::floor<std::chrono::microseconds>(firstBoughtAt))
      << "microseconds kept";
  EXPECT_EQ(list[0]->State, store::PurchaseState::kBought);
  // Nine characters: two groups of four with a dash between them.
  EXPECT_EQ(list[0]->Reference.size(), 9u);
  // Seq keeps the order in which the purchases were begun, also after they were read back.
  EXPECT_LT(list[0]->Seq, list[1]->Seq);
  EXPECT_TRUE(s->purchaseTokenUsed("t1"));
  EXPECT_EQ(s->tokenKey().size(), 32u);
  std::string key = s->tokenKey();
  // Closed first, so the next open has to get the key from the file. That store is a temporary and
  // is closed again at the end of its statement, before the files are read below.
  s.reset();
  EXPECT_EQ(openOrDie(url)->tokenKey(), key) << "the purchase-token key is kept";

  // The file holds the token's digest only.
  std::string bytes = readFile(dir / "shop.db") + readFile(dir / "shop.db-wal");
  // The write-ahead log was read along with the main file, since a row can sit there before it is
  // copied over. The token is 64 times the same letter, so it would be easy to find if it had been
  // stored as given.
  EXPECT_EQ(bytes.find(token), std::string::npos);
  fs::remove_all(dir);
}

TEST(SqliteStore, APurchaseLeftPendingBecomesUnknownAndAJournaledOutcomeIsReplayed) {
  auto dir = support::makeTempDir("sf-store");
  const std::string url = "sqlite:" + (dir / "shop.db").string();
  std::string leftRef;
  // Carries the second purchase out of the block, so that it can be given an outcome after its
  // store is gone.
  std::shared_ptr<store::Purchase> journaled;
  {
    auto s = openOrDie(url);
    ASSERT_EQ(s->addUser("u@x", "h"), Insert::kCreated);
    // Begun and never finished: its process died during the call.
    auto left = s->beginPurchase("u@x", "month", "");
    ASSERT_TRUE(left && left->purchase);
    // Noted down because this purchase is found again by its reference after the restart.
    leftRef = left->purchase->Reference;
    EXPECT_EQ(leftRef.size(), 9u);
    EXPECT_EQ(leftRef[4], '-');
    // Begun, bought, and its outcome only in the journal.
    auto begun = s->beginPurchase("u@x", "year", "tok-y");
    ASSERT_TRUE(begun && begun->purchase);
    // A copy, not the store's own object: the outcome set on it below must reach the database
    // through the journal alone.
    journaled = std::make_shared<store::Purchase>(*begun->purchase);
    auto shown = s->purchasesOf("u@x");
    ASSERT_EQ(shown.size(), 2u);
    // A pending purchase is listed, unlike a failed one, so a buyer can see that it was begun.
    EXPECT_EQ(shown[0]->State, store::PurchaseState::kPending);
    EXPECT_EQ(shown[0]->Reference, leftRef);
  }
  journaled->State = store::PurchaseState::kBought;
  // Only the copy changes here. For the database this purchase is still pending, just like the one
  // left behind.
  journaled->ConfigRaw = configFor("year");
  {
    // Written as the process would have when the database refused the outcome.
    auto j = store::Journal::open(dir, [](std::string_view) {});
    // The journal is made in the database's directory, where opening the store will look for it,
    // and is closed at the end of the block. Still open, it would be locked and left alone instead
    // of being replayed.
    ASSERT_TRUE(j) << j.error();
    store::JournalEntry e;
    e.purchase = journaled;
    e.owner = (*j)->owner();
    ASSERT_TRUE((*j)->append(e));
  }
  // Reads the database without opening a store. Both purchases are pending and younger than 30
  // seconds, so neither is reported, and asking must not mark them.
  auto unknown = store::unknownPurchases(url, std::chrono::seconds(30));
  ASSERT_TRUE(unknown) << unknown.error();
  EXPECT_TRUE(unknown->empty()) << "pending for less than the limit, and not marked yet";

  std::vector<std::string> logged;
  // This open does the recovery: it replays the journal and settles what is still pending, before
  // a caller gets the store. Its log lines are kept to be counted below.
  auto opened = store::Store::open(url, [&](std::string_view line) { logged.emplace_back(line); });
  ASSERT_TRUE(opened) << opened.error();
  auto& s = **opened;
  auto list = s.purchasesOf("u@x");
  ASSERT_EQ(list.size(), 2u);
  // The outcome cannot be known: the call may have gone through before the process ended. So the
  // state becomes unknown and not failed, and the purchase stays in the list.
  EXPECT_EQ(list[0]->State, store::PurchaseState::kUnknown) << "its process is gone";
  EXPECT_EQ(list[0]->Reference, leftRef);
  // Both were pending in the database. The journaled one has to be replayed before the rest is
  // marked, or it would end as unknown although its outcome was recorded.
  EXPECT_EQ(list[1]->State, store::PurchaseState::kBought) << "replayed before serving";
  EXPECT_EQ(list[1]->Reference, journaled->Reference);
  EXPECT_EQ(list[1]->ConfigRaw, configFor("year"));
  // Once replayed it is held by the database, no longer by the journal.
  EXPECT_EQ(list[1]->Where, store::Held::kDatabase);
  EXPECT_TRUE(s.purchaseTokenUsed("tok-y"));
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() == ".journal") {
      // An entry left in the file would be replayed again at the next start.
      EXPECT_EQ(fs::file_size(e.path()), 0u) << "emptied once replayed";
    }
  }
  // Counts the log lines that contain a text. Exactly one is expected for each, so a purchase that
  // is reported twice fails as well as one not reported.
  auto count = [&](const std::string& text) {
    return std::count_if(logged.begin(), logged.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  };
  EXPECT_EQ(count("purchase " + journaled->Reference + " replayed"), 1) << logged.size();
  EXPECT_EQ(count("purchase " + leftRef + " outcome unknown"), 1);
  EXPECT_EQ(count("e-mail \"u@x\", plan \"month\""), 1);

  unknown = store::unknownPurchases(url, std::chrono::seconds(30));
  ASSERT_TRUE(unknown) << unknown.error();
  // The purchase is as young as before, but now it is marked, so the 30 seconds no longer hold it
  // back. The replayed one is settled and not listed.
  ASSERT_EQ(unknown->size(), 1u);
  EXPECT_EQ((*unknown)[0]->Reference, leftRef);
  EXPECT_EQ((*unknown)[0]->Email, "u@x");
  // Closes the store before its files are removed; s refers to it and must not be used after this.
  opened->reset();
  fs::remove_all(dir);
}

TEST(SqliteStore, SessionsExpireAfterSevenDays) {
  auto dir = support::makeTempDir("sf-store");
  const std::string path = (dir / "shop.db").string();
  // Seconds since the epoch, the unit in which the rows below carry their start.
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const std::string oldToken(64, 'a'), youngToken(64, 'b');
  {
    auto s = openOrDie("sqlite:" + path);
    // This first open also creates the file and its tables, which the backend below writes to
    // directly.
    ASSERT_EQ(s->addUser("u@x", "h"), Insert::kCreated);
  }
  {
    // Rows written as an older process would have: one session made 7 days ago.
    auto backend = store::SqliteBackend::open(path);
    ASSERT_TRUE(backend) << backend.error().text;
    ASSERT_TRUE((*backend)->load(0));
    // Exactly kSessionSeconds old, the edge of the limit: a session of that age already counts as
    // expired. The backend is used directly because startSession() takes no start time.
    ASSERT_TRUE((*backend)->insertSession(
        {store::sessionKey(oldToken, true), "u@x", now - store::kSessionSeconds}));
    ASSERT_TRUE((*backend)->insertSession({store::sessionKey(youngToken, true), "u@x", now - 60}));
  }
  auto s = openOrDie("sqlite:" + path);
  EXPECT_EQ(s->userOfToken(oldToken), std::nullopt) << "expired sessions are not loaded";
  // A session one minute old shows that the limit, and not the way the rows were written, decides
  // what is loaded.
  EXPECT_EQ(s->userOfToken(youngToken), "u@x");
  s.reset();
  sqlite3* db = nullptr;
  // Looks at the table itself after the store is closed. A store that merely skipped the expired
  // row would pass the checks above but leave two rows here.
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions", -1, &st, nullptr);
  ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(st, 0), 1) << "the expired row is deleted";
  sqlite3_finalize(st);
  sqlite3_close(db);
  fs::remove_all(dir);
}

TEST(SqliteStore, BadFilesAreRefusedAndLeftUntouched) {
  auto dir = support::makeTempDir("sf-store");
  // A sound database to damage.
  const fs::path good = dir / "good.db";
  {
    auto s = openOrDie("sqlite:" + good.string());
    // 300 hashes of 90 bytes are 27000 bytes by themselves, so the file spans several pages and
    // cutting it in half loses real content.
    for (int i = 0; i < 300; ++i) {
      ASSERT_EQ(s->addUser("user" + std::to_string(i) + "@example.com", std::string(90, 'h')),
                Insert::kCreated);
    }
  }
  // Fold the log into the file so that it stands alone.
  {
    sqlite3* db = nullptr;
    sqlite3_open(good.c_str(), &db);
    // Leaving WAL mode also changes the file's header, so a copy of the bytes opens without a log
    // beside it. The switch needs the only connection, which is why the store above is closed by
    // its block.
    sqlite3_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA journal_mode=DELETE", nullptr,
                 nullptr, nullptr);
    sqlite3_close(db);
  }
  const std::string goodBytes = readFile(good);
  // More than two of SQLite's default 4096-byte pages, so the truncated half still holds the first
  // page with the header. What is wrong with it is the missing rest.
  ASSERT_GT(goodBytes.size(), 8192u);

  struct Case {
    std::string name;
    std::string bytes;    // written to the file first
    std::string message;  // part of the failure
  } cases[] = {
      {"text.db", "hello, this is not a database at all\n", "not a database"},
      {"truncated.db", goodBytes.substr(0, goodBytes.size() / 2), ""},
      {"newer.db",
       [&] {
         // Bytes 60 to 63 become 0, 0, 0, 99, which is 99 read big-endian. The rest of the copy
         // stays sound, so the version is the only ground for refusing it.
         std::string b = goodBytes;
         b[60] = 0, b[61] = 0, b[62] = 0, b[63] = 99;  // user_version, big-endian
         return b;
       }(),
       "schema version 99 is newer"},
  };
  for (const auto& c : cases) {
    const fs::path p = dir / c.name;
    std::ofstream(p, std::ios::binary) << c.bytes;
    auto s = store::Store::open("sqlite:" + p.string(), [](std::string_view) {});
    ASSERT_FALSE(s.has_value()) << c.name;
    // The error has to name the file, so that whoever starts the service knows which one is meant.
    EXPECT_NE(s.error().find(p.string()), std::string::npos) << s.error();
    EXPECT_NE(s.error().find(c.message), std::string::npos) << s.error();
    // Compared byte for byte: a refused file is not repaired, emptied or moved to another schema
    // version.
    EXPECT_EQ(readFile(p), c.bytes) << c.name << " was changed";
  }
  // None of these names a usable file: a parent directory that does not exist, a directory in
  // place of a file, a URL with a host, and a URL without a path.
  for (const std::string& url :
       {"sqlite:" + (dir / "missing" / "x.db").string(), "sqlite:" + dir.string(),
        std::string("sqlite://host/x.db"), std::string("sqlite:")}) {
    auto s = store::Store::open(url, [](std::string_view) {});
    EXPECT_FALSE(s.has_value()) << url;
  }
  // The refusal must not have created the missing directory on the way.
  EXPECT_FALSE(fs::exists(dir / "missing"));
  fs::remove_all(dir);
}

TEST(DatabaseUrl, SchemesAndPasswordsKeptOutOfMessages) {
  // kind and target count only where ok is true. For SQLite the target is the bare path, so three
  // slashes give the absolute /var/lib/x.db, and the scheme's case does not matter. For PostgreSQL
  // the target is the whole URL, password included, as the connection needs it.
  struct Case {
    std::string url;
    bool ok;
    store::DatabaseUrl::Kind kind;
    std::string target;
  } cases[] = {
      {"", true, store::DatabaseUrl::Kind::kMemory, ""},
      {"sqlite:data/x.db", true, store::DatabaseUrl::Kind::kSqlite, "data/x.db"},
      {"SQLite:x.db", true, store::DatabaseUrl::Kind::kSqlite, "x.db"},
      {"sqlite:///var/lib/x.db", true, store::DatabaseUrl::Kind::kSqlite, "/var/lib/x.db"},
      {"postgres://u:pw@h:5432/db", true, store::DatabaseUrl::Kind::kPostgres,
       "postgres://u:pw@h:5432/db"},
      {"postgresql://h/db?sslmode=require", true, store::DatabaseUrl::Kind::kPostgres,
       "postgresql://h/db?sslmode=require"},
      {"mysql://u:secret@h/db", false, {}, ""},
      {"no-scheme", false, {}, ""},
  };
  for (const auto& c : cases) {
    auto got = store::parseDatabaseUrl(c.url);
    // Fatal, because the lines below read either the value or the error, and only one of them is
    // there.
    ASSERT_EQ(got.has_value(), c.ok) << c.url;
    if (c.ok) {
      EXPECT_EQ(got->kind, c.kind) << c.url;
      EXPECT_EQ(got->target, c.target) << c.url;
    } else {
      // The refused mysql URL carries the password "secret". The message may speak of the URL but
      // must not repeat that part.
      EXPECT_EQ(got.error().find("secret"), std::string::npos) << got.error();
    }
  }
  EXPECT_EQ(store::redactedUrl("postgres://u:pw@h:5432/db"), "postgres://u:***@h:5432/db");
  EXPECT_EQ(store::redactedUrl("postgres://u@h/db"), "postgres://u@h/db");
  // The @ here stands in a parameter, after the host, so there is no user part and nothing to
  // mask.
  EXPECT_EQ(store::redactedUrl("postgres://h/db?x=a@b"), "postgres://h/db?x=a@b");
  EXPECT_EQ(store::redactedUrl("sqlite:data/x.db"), "sqlite:data/x.db");
}

}  // namespace
