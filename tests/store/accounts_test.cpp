// One account per mailbox, and the operations on one account: its sessions, a new password,
// deletion and reset tokens, in memory and in SQLite; the migration that keeps case variants.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>

#include "store/emails.h"
#include "store/schema.h"
#include "store/store.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using store::Insert;

// Folding covers the whole address, the part before the @ as well as the domain, and goes beyond
// ASCII. A capital sigma at the end of a word folds to σ, not to the final form ς, so one word
// cannot fold two ways. Malformed bytes pass through unchanged while the ASCII letters around them
// are still folded.
TEST(CanonicalEmail, WholeAddressCaseFolded) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"Anna.X@Example.COM", "anna.x@example.com"},
      {"anna.x@example.com", "anna.x@example.com"},
      {"STRASSE@Beispiel.DE", "strasse@beispiel.de"},
      {"Straße@beispiel.de", "strasse@beispiel.de"},  // full folding: ß is ss
      {"ΣΊΣΥΦΟΣ@Παράδειγμα.gr", "σίσυφοσ@παράδειγμα.gr"},
      {"\xe2\x84\xaa@x", "k@x"},  // KELVIN SIGN
      {"\xff"
       "ABC@X",
       "\xff"
       "abc@x"},               // bytes that are not UTF-8 stay
      {"A\xc3@X", "a\xc3@x"},  // a cut-off sequence too
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(store::canonicalEmail(c.in), c.want) << c.in;
  }
  // A row is a variant when another row in the list folds to the same address. "a@x" and "A@x"
  // both become "a@x", so both are flagged, the first as well as the later one. "B@x" and "b@y"
  // differ in the domain and stay unflagged.
  auto rows = store::canonicalRows({"a@x", "B@x", "A@x", "b@y"});
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_TRUE(rows[0].caseVariant);
  EXPECT_FALSE(rows[1].caseVariant);
  EXPECT_TRUE(rows[2].caseVariant);
  EXPECT_FALSE(rows[3].caseVariant);
  EXPECT_EQ(rows[2].canonical, "a@x");
}

// Finishes a begun purchase as bought.
store::PurchasePtr bought(store::Store& s, const store::PurchasePtr& begun) {
  store::Outcome outcome;
  outcome.bought = true;
  outcome.config = "[Interface]\n";
  return s.finishPurchase(begun, outcome);
}

// Begins a purchase of a month; null when it could not begin.
store::PurchasePtr begin(store::Store& s, const std::string& email) {
  auto begun = s.beginPurchase(email, "month", "");
  return begun ? begun->purchase : nullptr;
}

// The verifier is built from the selector, so a lookup can be checked to return the matching row:
// "s2" must come back with "verifier-s2".
store::ResetRow resetRow(const std::string& selector, const std::string& email) {
  return store::ResetRow{selector, "verifier-" + selector, email, 0};
}

// Each TEST_P below runs twice, with false for the store in memory and true for SQLite on a file
// in a fresh directory. Steps that reopen the store sit behind GetParam(), because only the file
// carries accounts over to a new Store.
class StoreAccounts : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    dir_ = support::makeTempDir("sf-accounts");
    url_ = GetParam() ? "sqlite:" + (dir_ / "shop.db").string() : "";
    reopen();
  }
  void TearDown() override {
    // The store goes first, so that it no longer uses the database file when the directory is
    // removed.
    s_.reset();
    fs::remove_all(dir_);
  }
  void reopen() {
    // The old store is destroyed before the new one opens, so what is read afterwards comes from
    // the file and not from state left in memory. On the call from SetUp the pointer is still null
    // and this does nothing.
    s_.reset();
    auto opened = store::Store::open(url_, [](std::string_view) {});
    ASSERT_TRUE(opened) << opened.error();
    s_ = std::move(*opened);
  }
  fs::path dir_;
  std::string url_;
  std::unique_ptr<store::Store> s_;
};

TEST_P(StoreAccounts, OneAccountPerMailbox) {
  ASSERT_EQ(s_->addUser("Anna.X@Example.COM", "h1"), Insert::kCreated);
  EXPECT_EQ(s_->addUser("anna.x@example.com", "h2"), Insert::kExists);
  EXPECT_EQ(s_->addUser("ANNA.x@example.com", "h2"), Insert::kExists);
  for (const char* typed : {"anna.x@example.com", "Anna.X@Example.COM", "ANNA.X@EXAMPLE.COM"}) {
    auto found = s_->findAccount(typed);
    ASSERT_TRUE(found) << typed;
    // The account keeps the spelling it was created with, whatever spelling was typed to find it.
    EXPECT_EQ(found->email, "Anna.X@Example.COM");
    // Still "h1": the refused calls to addUser with "h2" must not overwrite the password.
    EXPECT_EQ(found->passwordHash, "h1");
  }
  EXPECT_FALSE(s_->findAccount("anna.y@example.com"));
  EXPECT_TRUE(s_->caseVariants().empty());
  if (GetParam()) {
    reopen();
    EXPECT_EQ(s_->findAccount("anna.x@EXAMPLE.com")->email, "Anna.X@Example.COM");
    EXPECT_EQ(s_->addUser("anna.X@example.com", "h3"), Insert::kExists);
  }
}

TEST_P(StoreAccounts, SessionsOfAnAccountAndANewPassword) {
  ASSERT_EQ(s_->addUser("a@x", "old"), Insert::kCreated);
  ASSERT_EQ(s_->addUser("b@x", "hb"), Insert::kCreated);
  for (const char* token : {"t1", "t2", "t3"}) {
    ASSERT_TRUE(s_->startSession(token, "a@x"));
  }
  ASSERT_TRUE(s_->startSession("tb", "b@x"));
  // The second argument is the caller's own token. It decides which of the three entries is marked
  // current, and b@x's session is not listed.
  auto listed = s_->sessionsOf("a@x", "t2");
  ASSERT_EQ(listed.size(), 3u);
  EXPECT_EQ(std::count_if(listed.begin(), listed.end(), [](auto& i) { return i.current; }), 1);
  EXPECT_GT(listed[0].createdAt, 1700000000);

  // Changing the password ends the account's other sessions, t1 and t3, but keeps t2, the one
  // passed in. The session of b@x is untouched.
  ASSERT_TRUE(s_->changePassword("a@x", "new", "t2"));
  EXPECT_EQ(s_->passwordHashOf("a@x"), "new");
  EXPECT_FALSE(s_->userOfToken("t1"));
  EXPECT_EQ(s_->userOfToken("t2"), "a@x");
  EXPECT_FALSE(s_->userOfToken("t3"));
  EXPECT_EQ(s_->userOfToken("tb"), "b@x");

  ASSERT_TRUE(s_->startSession("t4", "a@x"));
  // t2 and t4 are live at this point, so ending all but t4 leaves exactly one.
  ASSERT_TRUE(s_->endOtherSessions("a@x", "t4"));
  EXPECT_FALSE(s_->userOfToken("t2"));
  EXPECT_EQ(s_->userOfToken("t4"), "a@x");
  EXPECT_EQ(s_->sessionsOf("a@x", "t4").size(), 1u);
  if (GetParam()) {
    reopen();
    EXPECT_EQ(s_->passwordHashOf("a@x"), "new");
    EXPECT_FALSE(s_->userOfToken("t2"));
    EXPECT_EQ(s_->userOfToken("t4"), "a@x");
    EXPECT_EQ(s_->userOfToken("tb"), "b@x");
  }
}

TEST_P(StoreAccounts, ADeletedAccountLeavesNothingBehind) {
  ASSERT_EQ(s_->addUser("Gone@x", "h"), Insert::kCreated);
  ASSERT_EQ(s_->addUser("stays@x", "h"), Insert::kCreated);
  ASSERT_TRUE(s_->startSession("tg", "Gone@x"));
  ASSERT_TRUE(s_->startSession("ts", "stays@x"));
  auto gone = begin(*s_, "Gone@x");
  ASSERT_NE(gone, nullptr);
  ASSERT_NE(bought(*s_, gone), nullptr);
  ASSERT_NE(bought(*s_, begin(*s_, "stays@x")), nullptr);
  // Begun before the account goes, finished after: not brought back.
  auto late = begin(*s_, "Gone@x");
  ASSERT_NE(late, nullptr);
  ASSERT_EQ(s_->addResetToken(resetRow("sel-g", "Gone@x")), Insert::kCreated);

  ASSERT_TRUE(s_->deleteAccount("Gone@x"));
  // Finishing the late purchase still gives back a purchase, but purchasesOf must stay empty
  // below. This has to run before that check, or the check would not cover a purchase that returns
  // after the deletion.
  EXPECT_EQ(bought(*s_, late)->Where, store::Held::kDatabase);
  EXPECT_FALSE(s_->findAccount("gone@x"));
  EXPECT_FALSE(s_->userOfToken("tg"));
  EXPECT_TRUE(s_->purchasesOf("Gone@x").empty());
  // The star takes off the outer result, which tells whether the lookup worked, so the check is on
  // the row inside. Without it a successful lookup that found nothing would look like a found
  // token.
  EXPECT_FALSE(*s_->findResetToken("sel-g"));
  EXPECT_EQ(s_->userOfToken("ts"), "stays@x");
  EXPECT_EQ(s_->purchasesOf("stays@x").size(), 1u);
  // The mailbox is free again.
  EXPECT_EQ(s_->addUser("gone@x", "h2"), Insert::kCreated);
  if (GetParam()) {
    reopen();
    // The new account has its own spelling, "gone@x", and nothing of the deleted "Gone@x" shows
    // through.
    EXPECT_EQ(s_->findAccount("GONE@x")->email, "gone@x");
    EXPECT_TRUE(s_->purchasesOf("Gone@x").empty());
    EXPECT_EQ(s_->purchasesOf("stays@x").size(), 1u);
  }
}

TEST_P(StoreAccounts, ResetTokensAreLimitedFoundOnceAndEndEverySession) {
  ASSERT_EQ(s_->addUser("r@x", "old"), Insert::kCreated);
  ASSERT_TRUE(s_->startSession("t1", "r@x"));
  ASSERT_TRUE(s_->startSession("t2", "r@x"));
  for (const char* sel : {"s1", "s2", "s3"}) {
    EXPECT_EQ(s_->addResetToken(resetRow(sel, "r@x")), Insert::kCreated) << sel;
  }
  // s1 to s3 use up the limit of three, so the fourth is refused and not stored. An address
  // without an account gets the same kExists below.
  EXPECT_EQ(s_->addResetToken(resetRow("s4", "r@x")), Insert::kExists);
  EXPECT_FALSE(*s_->findResetToken("s4"));
  EXPECT_EQ(s_->addResetToken(resetRow("n1", "nobody@x")), Insert::kExists);

  auto found = s_->findResetToken("s2");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->email, "r@x");
  EXPECT_EQ((*found)->verifier, "verifier-s2");
  EXPECT_EQ(s_->resetPassword(**found, "new"), true);
  // The same row works only once: the second call returns false and the password stays "new", not
  // "newer".
  EXPECT_EQ(s_->resetPassword(**found, "newer"), false);
  EXPECT_EQ(s_->passwordHashOf("r@x"), "new");
  EXPECT_FALSE(s_->userOfToken("t1"));
  EXPECT_FALSE(s_->userOfToken("t2"));
  // Every token of the account is spent with it.
  EXPECT_FALSE(*s_->findResetToken("s1"));
  EXPECT_FALSE(*s_->findResetToken("s3"));
  // Still three this hour: no fourth.
  EXPECT_EQ(s_->addResetToken(resetRow("s5", "r@x")), Insert::kExists);
}

// The last argument names the runs, so a failure shows "Memory" or "Sqlite" in place of an index.
INSTANTIATE_TEST_SUITE_P(MemoryAndSqlite, StoreAccounts, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Sqlite" : "Memory"; });

// Runs `sql` on the SQLite file at `path`, failing the test on an error.
void sqlite(const fs::path& path, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
  char* error = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error);
  // EXPECT, not ASSERT, so that the message is freed and the database closed even when the SQL
  // fails. On success the message stays null, which sqlite3_free accepts.
  EXPECT_EQ(rc, SQLITE_OK) << (error ? error : "") << "\n" << sql;
  sqlite3_free(error);
  sqlite3_close(db);
}

TEST(SqliteStore, AccountsThatDifferOnlyByCaseSurviveTheMigrationBothReachable) {
  auto dir = support::makeTempDir("sf-migrate");
  const fs::path file = dir / "shop.db";
  // A store as the first schema left it, with two case variants of one mailbox.
  std::string first;
  for (const auto& statement : store::migration(1, store::Dialect::kSqlite)) {
    first += statement + ";\n";
  }
  // The addresses go in as blobs, which SQLite compares byte by byte, so the two spellings are
  // different values. user_version marks the file as being at the first schema, the state the
  // migration starts from.
  sqlite(file, first +
                   "INSERT INTO users VALUES (CAST('Case.Test@x' AS BLOB), 'h-upper', 1);"
                   "INSERT INTO users VALUES (CAST('case.test@x' AS BLOB), 'h-lower', 2);"
                   "INSERT INTO users VALUES (CAST('Solo@x' AS BLOB), 'h-solo', 3);"
                   "PRAGMA user_version = 1;");
  auto opened = store::Store::open("sqlite:" + file.string(), [](std::string_view) {});
  ASSERT_TRUE(opened) << opened.error();
  auto& s = **opened;
  // Each variant is reached by its exact spelling only. Solo@x has no variant, so it is found in
  // any case.
  EXPECT_EQ(s.findAccount("Case.Test@x")->passwordHash, "h-upper");
  EXPECT_EQ(s.findAccount("case.test@x")->passwordHash, "h-lower");
  EXPECT_FALSE(s.findAccount("CASE.TEST@x")) << "a third spelling reaches neither";
  EXPECT_EQ(s.findAccount("solo@X")->email, "Solo@x");
  EXPECT_EQ(s.caseVariants(), (std::vector<std::string>{"Case.Test@x", "case.test@x"}));
  // A new spelling of the shared mailbox is refused, although findAccount finds nothing under it.
  EXPECT_EQ(s.addUser("CASE.test@x", "h"), Insert::kExists);
  EXPECT_EQ(s.addUser("SOLO@x", "h"), Insert::kExists);
  EXPECT_EQ(s.addUser("new@x", "h"), Insert::kCreated);
  // This destroys the store before its file is removed; the reference s must not be used after it.
  opened->reset();
  fs::remove_all(dir);
}

}  // namespace
