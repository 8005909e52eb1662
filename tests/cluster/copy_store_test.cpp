// `storefront copy-store`: SQLite to PostgreSQL and back leaves every row as it was, and a
// storefront on the copy signs its customers in and shows their cabinets.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "store/passwords.h"
#include "store/sqlite.h"
#include "store/store.h"
#include "store/tokens.h"
#include "support/cluster.h"
#include "support/http_client.h"
#include "support/postgres.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;

struct Ran {
  int status = -1;
  std::string out, err;
};

// The binary run with `args` in `dir`: its status, and its stdout and stderr apart.
Ran storefront(const std::vector<std::string>& args, const std::filesystem::path& dir) {
  const auto errFile = dir / "stderr.txt";
  std::vector<std::string> argv = {
      "/bin/sh", "-c", "exec \"$0\" \"$@\" 2>\"" + errFile.string() + "\"", STOREFRONT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  Ran r;
  std::tie(r.status, r.out) = support::runCommand(argv, 120s);
  std::ifstream in(errFile);
  r.err.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return r;
}

// Every row of every table of an SQLite store, as text, in a fixed order.
std::vector<std::string> dump(const std::filesystem::path& file) {
  auto db = store::sqlite::Db::open(file.string(), SQLITE_OPEN_READONLY);
  EXPECT_TRUE(db.has_value());
  std::vector<std::string> out;
  for (const char* sql : {
           "SELECT name, hex(value) FROM meta ORDER BY name",
           "SELECT hex(email), password_hash, created_at, hex(email_canonical), case_variant,"
           " disabled FROM users ORDER BY email",
           "SELECT token_digest, hex(email), created_at FROM sessions ORDER BY token_digest",
           "SELECT seq, hex(email), hex(plan), hex(config_raw), created_at_us, purchase_token,"
           " reference, state, started_at_us, owner, failure_kind, hex(failure_text),"
           " typeof(purchase_token), typeof(failure_kind) FROM purchases ORDER BY seq",
           "SELECT selector, verifier, hex(email), created_at, used FROM reset_tokens"
           " ORDER BY selector",
       }) {
    auto done = store::sqlite::forEachRow(
        *db, sql, [](store::sqlite::Stmt&) {},
        [&](const store::sqlite::Stmt& s) {
          std::string row = sql;
          for (int i = 0; i < 14; ++i) {
            row += "|" + s.bytes(i);
          }
          out.push_back(row);
        });
    EXPECT_TRUE(done.has_value()) << done.error().text;
  }
  return out;
}

class CopyStore : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!support::Postgres::installed()) {
      GTEST_SKIP() << "PostgreSQL is not installed";
    }
    dir = support::makeTempDir("sf-copy");
    pg = std::make_unique<support::Postgres>();
  }
  void TearDown() override {
    if (!dir.empty()) {
      std::filesystem::remove_all(dir);
    }
  }

  std::filesystem::path dir;
  std::unique_ptr<support::Postgres> pg;
};

TEST_F(CopyStore, SqliteToPostgresAndBackKeepsEveryRowAndSignsIn) {
  const auto first = dir / "first.db";
  const std::string password = "pw-long-enough";
  std::string session;
  {
    auto s = store::Store::open("sqlite:" + first.string(), [](std::string_view) {});
    ASSERT_TRUE(s.has_value()) << s.error();
    store::Store& st = **s;
    auto hash = store::hashPassword(password);
    ASSERT_TRUE(hash.has_value());
    // Bytes that are not UTF-8, and a mailbox that canonical matching folds.
    ASSERT_TRUE(st.addUser("Ann@Example.com", *hash).has_value());
    ASSERT_TRUE(st.addUser("b\xff@example.com", *hash).has_value());
    ASSERT_TRUE(st.setDisabled("b\xff@example.com", true).has_value());
    session = *store::newToken();
    ASSERT_TRUE(st.startSession(session, "Ann@Example.com").has_value());
    auto bought = st.beginPurchase("Ann@Example.com", "basic\x01", "tok-1");
    ASSERT_TRUE(bought.has_value());
    st.finishPurchase(bought->purchase, {true, "[Interface]\nconfig-one", "", ""});
    auto failed = st.beginPurchase("Ann@Example.com", "pro", "");
    ASSERT_TRUE(failed.has_value());
    st.finishPurchase(failed->purchase, {false, "", "http", "503 \xfe"});
    ASSERT_TRUE(st.beginPurchase("Ann@Example.com", "pending-plan", "tok-3").has_value());
    ASSERT_TRUE(st.addResetToken({"sel0123", "ver4567", "Ann@Example.com", 0}).has_value());
  }
  const auto before = dump(first);
  ASSERT_EQ(before.size(), 1u + 2 + 1 + 3 + 1);

  Ran there = storefront({"copy-store", "sqlite:" + first.string(), pg->url()}, dir);
  ASSERT_EQ(there.status, 0) << there.err;
  EXPECT_EQ(there.out,
            "copied and counted: 1 meta 2 users 1 sessions 3 purchases 1 reset_tokens\n");
  EXPECT_EQ(pg->query("SELECT count(*) FROM users WHERE disabled = 1")[0][0], "1");

  // Into a store that is not empty: refused, and nothing is written.
  Ran again = storefront({"copy-store", "sqlite:" + first.string(), pg->url()}, dir);
  EXPECT_EQ(again.status, 1);
  EXPECT_NE(again.err.find("the destination is not empty (2 users, 1 sessions, 3 purchases,"
                           " 1 reset_tokens); nothing was copied"),
            std::string::npos)
      << again.err;
  EXPECT_EQ(pg->query("SELECT count(*) FROM purchases")[0][0], "3");

  const auto second = dir / "second.db";
  Ran back = storefront({"copy-store", pg->url(), "sqlite:" + second.string()}, dir);
  ASSERT_EQ(back.status, 0) << back.err;
  EXPECT_EQ(dump(second), before);

  // A purchase made on PostgreSQL after the copy is numbered after the copied ones.
  {
    store::StoreOptions options;
    options.journalDir = dir.string();
    auto s = store::Store::open(
        pg->url(), [](std::string_view) {}, options);
    ASSERT_TRUE(s.has_value()) << s.error();
    auto more = (*s)->beginPurchase("Ann@Example.com", "later", "");
    ASSERT_TRUE(more.has_value()) << more.error();
    EXPECT_EQ(more->purchase->Seq, 4);
  }

  // A storefront on the copy: the session copied still opens the cabinet, the password
  // still signs in, and the disabled account stays refused.
  support::Storefront server({{"DATABASE_URL", "sqlite:" + second.string()}});
  auto cabinet = support::get(server.port(), "/cabinet", {{"Cookie", "session_token=" + session}});
  EXPECT_EQ(cabinet.status, 200);
  EXPECT_NE(cabinet.body.find("config-one"), std::string::npos) << cabinet.body;
  auto in = support::postForm(server.port(), "/login",
                              {{"email", "ann@example.com"}, {"password", password}});
  ASSERT_EQ(in.status, 303) << in.raw;
  auto fresh = support::get(server.port(), "/cabinet",
                            {{"Cookie", "session_token=" + support::sessionTokenFrom(in)}});
  EXPECT_NE(fresh.body.find("config-one"), std::string::npos);
  auto refused = support::postForm(server.port(), "/login",
                                   {{"email", "b\xff@example.com"}, {"password", password}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_NE(refused.body.find("This account has been disabled."), std::string::npos);
}

TEST_F(CopyStore, FailuresSayWhyAndNameNoPassword) {
  const std::string wrong = "not-the-Pw-77d0";
  const std::string badUrl =
      "postgres://storefront:" + wrong + "@127.0.0.1:" + std::to_string(pg->port()) + "/storefront";
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string says;
  } cases[] = {
      {{"copy-store", "sqlite:" + (dir / "missing.db").string(), pg->url()},
       1,
       "storefront copy-store: FROM: " + (dir / "missing.db").string() + ": no such file"},
      {{"copy-store", "", pg->url()}, 1, "store in memory"},
      {{"copy-store", pg->url(), badUrl}, 1, "storefront copy-store: TO: postgres://"},
      {{"copy-store", pg->url()}, 2, "usage: storefront"},
      {{"copy-store", "a", "b", "c"}, 2, "usage: storefront"},
      {{"--verbose"}, 2, "usage: storefront"},
  };
  for (const auto& c : cases) {
    Ran r = storefront(c.args, dir);
    EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(wrong), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(CommandLine, VersionAndHelpPrintAndExit) {
  auto dir = support::makeTempDir("sf-cli");
  Ran version = storefront({"--version"}, dir);
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, "storefront " STOREFRONT_VERSION "\n");
  Ran help = storefront({"--help"}, dir);
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(help.out.starts_with("usage: storefront")) << help.out;
  EXPECT_NE(help.out.find("copy-store FROM_URL TO_URL"), std::string::npos);
  EXPECT_EQ(help.err, "");
  std::filesystem::remove_all(dir);
}

}  // namespace
