// Stores in one process sharing PostgreSQL: exact bytes, order, sessions, joint migrations.
#include "store/store.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "store/postgres_backend.h"
#include "store/pq.h"
#include "store/schema.h"
#include "support/postgres.h"
#include "support/server_process.h"

namespace {

using namespace std::chrono_literals;

class SharedStores : public ::testing::Test {
 protected:
  void SetUp() override {
    pg = std::make_unique<support::Postgres>();
    journals = support::makeTempDir("sf-journals");
  }
  void TearDown() override { std::filesystem::remove_all(journals); }

  std::unique_ptr<store::Store> open(const std::string& url = {}) {
    store::StoreOptions options;
    options.journalDir = journals.string();
    options.unknownAfter = unknownAfter;
    auto s = store::Store::open(
        url.empty() ? pg->url() : url,
        [this](std::string_view line) {
          std::lock_guard lock(logMu);
          log.emplace_back(line);
        },
        options);
    if (!s) {
      ADD_FAILURE() << s.error();
      return nullptr;
    }
    return std::move(*s);
  }

  // Polls `done` for at most `limit`.
  static bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 2s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  std::unique_ptr<support::Postgres> pg;
  std::filesystem::path journals;  // one directory, as the instances of one machine share
  std::chrono::milliseconds unknownAfter = 30s;
  std::mutex logMu;
  std::vector<std::string> log;
};

// Begins a purchase on `s`; null when its token was spent.
store::PurchasePtr begin(store::Store& s, const std::string& email, const std::string& plan,
                         const std::string& token = {}) {
  auto begun = s.beginPurchase(email, plan, token);
  EXPECT_TRUE(begun.has_value()) << begun.error();
  return begun ? begun->purchase : nullptr;
}

// Buys on `s` as the purchase handler does: begun, then bought with `config`.
store::PurchasePtr buy(store::Store& s, const std::string& email, const std::string& plan,
                       const std::string& config, const std::string& token = {}) {
  auto begun = begin(s, email, plan, token);
  if (!begun) {
    return nullptr;
  }
  store::Outcome bought;
  bought.bought = true;
  bought.config = config;
  return s.finishPurchase(begun, bought);
}

std::string allBytes(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) {
    s[i] = static_cast<char>(i * 7 % 256);
  }
  return s;
}

TEST_F(SharedStores, KeepEveryByteAndTheOrderOfPurchasesOfAnySize) {
  auto s1 = open(), s2 = open();
  ASSERT_TRUE(s1 && s2);
  const std::string email("a\0b\xff\xfe@x", 7);
  ASSERT_EQ(s1->addUser(email, "$argon2id$hash"), store::Insert::kCreated);
  EXPECT_EQ(s2->addUser(email, "$argon2id$other"), store::Insert::kExists);
  EXPECT_EQ(s2->passwordHashOf(email), "$argon2id$hash");

  // Small purchases travel in their notice; a large one is fetched by its number.
  struct Case {
    store::Store* via;
    std::string plan, config;
  } cases[] = {{s1.get(), std::string("pl\0an\xc3", 6), "small config"},
               {s2.get(), "big", allBytes(20000)},
               {s1.get(), "month", std::string("nul\0inside", 10)},
               {s2.get(), std::string("\xff", 1), allBytes(3000)}};
  for (const auto& c : cases) {
    ASSERT_NE(buy(*c.via, email, c.plan, c.config), nullptr);
  }
  auto s3 = open();  // loads what is stored
  for (auto* s : {s1.get(), s2.get(), s3.get()}) {
    ASSERT_TRUE(eventually([&] { return s->purchasesOf(email).size() == 4; }))
        << s->purchasesOf(email).size();
    auto list = s->purchasesOf(email);
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i]->Plan, cases[i].plan) << i;
      EXPECT_EQ(list[i]->ConfigRaw, cases[i].config) << i;
      EXPECT_EQ(list[i]->Email, email);
      EXPECT_EQ(list[i]->State, store::PurchaseState::kBought);
      EXPECT_EQ(list[i]->Reference, s1->purchasesOf(email)[i]->Reference);
      if (i > 0) {
        EXPECT_LT(list[i - 1]->Seq, list[i]->Seq);
      }
    }
  }

  // A purchase token is spent once across every instance.
  EXPECT_NE(buy(*s1, email, "year", "c", "tok-1"), nullptr);
  EXPECT_EQ(begin(*s2, email, "year", "tok-1"), nullptr);
  EXPECT_TRUE(eventually([&] { return s2->purchaseTokenUsed("tok-1"); }));
  EXPECT_EQ(s1->tokenKey(), s2->tokenKey());
  EXPECT_EQ(s1->tokenKey().size(), 32u);
}

TEST_F(SharedStores, APurchaseIsSeenPendingEverywhereThenSettledOnce) {
  unknownAfter = std::chrono::milliseconds(600);
  auto s1 = open(), s2 = open();
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->addUser("pat@x", "h"), store::Insert::kCreated);
  // Begun on one store: every store lists it as pending, under one reference.
  auto begun = begin(*s1, "pat@x", "month", "tok-p");
  ASSERT_NE(begun, nullptr);
  ASSERT_TRUE(eventually([&] { return s2->purchasesOf("pat@x").size() == 1; }));
  EXPECT_EQ(s2->purchasesOf("pat@x")[0]->State, store::PurchaseState::kPending);
  EXPECT_EQ(s2->purchasesOf("pat@x")[0]->Reference, begun->Reference);
  EXPECT_TRUE(s2->purchaseTokenUsed("tok-p")) << "the token is spent when the purchase begins";
  // Its outcome replaces it everywhere.
  store::Outcome bought;
  bought.bought = true;
  bought.config = "[Interface]\n";
  EXPECT_EQ(s1->finishPurchase(begun, bought)->Where, store::Held::kDatabase);
  ASSERT_TRUE(eventually(
      [&] { return s2->purchasesOf("pat@x")[0]->State == store::PurchaseState::kBought; }));
  EXPECT_EQ(s2->purchasesOf("pat@x")[0]->ConfigRaw, "[Interface]\n");
  EXPECT_EQ(s2->purchasesOf("pat@x")[0]->Reference, begun->Reference);
  // A failed one disappears from every list.
  auto failing = begin(*s2, "pat@x", "year");
  ASSERT_TRUE(eventually([&] { return s1->purchasesOf("pat@x").size() == 2; }));
  store::Outcome failed;
  failed.failureKind = "exchange";
  failed.failureText = "timed out";
  s2->finishPurchase(failing, failed);
  ASSERT_TRUE(eventually([&] { return s1->purchasesOf("pat@x").size() == 1; }));
  EXPECT_EQ(pg->query("SELECT state, failure_kind FROM purchases WHERE reference = '" +
                      failing->Reference + "'")[0],
            (std::vector<std::string>{"failed", "exchange"}));

  // One that never gets an outcome becomes unknown on every store; one line says so.
  auto left = begin(*s1, "pat@x", "quarter");
  ASSERT_NE(left, nullptr);
  for (auto* s : {s1.get(), s2.get()}) {
    EXPECT_TRUE(eventually(
        [&] {
          auto list = s->purchasesOf("pat@x");
          return list.size() == 2 && list[1]->State == store::PurchaseState::kUnknown;
        },
        std::chrono::seconds(10)));
  }
  // A store may see the change through its feed before the store that made it has logged
  // it: wait for the line, then stop both stores so that no later sweep can add another.
  auto unknownLines = [&] {
    std::lock_guard lock(logMu);
    return std::count_if(log.begin(), log.end(), [&](const std::string& l) {
      return l.find("purchase " + left->Reference + " outcome unknown") != std::string::npos;
    });
  };
  EXPECT_TRUE(eventually([&] { return unknownLines() >= 1; }, std::chrono::seconds(10)));
  s1.reset();
  s2.reset();
  EXPECT_EQ(unknownLines(), 1);
}

TEST_F(SharedStores, SessionsStartAndEndForEveryStore) {
  auto s1 = open(), s2 = open();
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->addUser("sam@x", "h"), store::Insert::kCreated);
  const std::string token(64, 'a');
  ASSERT_TRUE(s1->startSession(token, "sam@x").has_value());
  // Found at once, from the feed or the database.
  EXPECT_EQ(s2->userOfToken(token), "sam@x");
  ASSERT_TRUE(s2->endSession(token).has_value());
  EXPECT_TRUE(eventually([&] { return !s1->userOfToken(token).has_value(); }));
  EXPECT_EQ(pg->query("SELECT count(*) FROM sessions")[0][0], "0");

  // A session older than seven days is neither loaded nor honoured, and is deleted.
  const std::string old(64, 'b');
  ASSERT_TRUE(s1->startSession(old, "sam@x").has_value());
  pg->query("UPDATE sessions SET created_at = created_at - 604800");
  auto s3 = open();
  EXPECT_EQ(s3->userOfToken(old), std::nullopt);
  EXPECT_EQ(pg->query("SELECT count(*) FROM sessions")[0][0], "0");
}

TEST_F(SharedStores, AccountChangesReachEveryStore) {
  auto s1 = open(), s2 = open();
  ASSERT_TRUE(s1 && s2);
  ASSERT_EQ(s1->addUser("Pat@x", "old"), store::Insert::kCreated);
  EXPECT_EQ(s2->addUser("pat@X", "h"), store::Insert::kExists) << "one account per mailbox";
  EXPECT_EQ(s2->findAccount("PAT@x")->email, "Pat@x");
  const std::string keep(64, 'k'), other(64, 'o');
  ASSERT_TRUE(s1->startSession(keep, "Pat@x"));
  ASSERT_TRUE(s1->startSession(other, "Pat@x"));
  EXPECT_TRUE(eventually([&] { return s2->sessionsOf("Pat@x", keep).size() == 2; }));

  // A new password on one store ends the other session on every store.
  ASSERT_TRUE(s2->changePassword("Pat@x", "new", keep));
  EXPECT_TRUE(eventually([&] { return s1->passwordHashOf("Pat@x") == "new"; }));
  EXPECT_TRUE(eventually([&] { return !s1->userOfToken(other).has_value(); }));
  EXPECT_EQ(s1->userOfToken(keep), "Pat@x");

  // Reset tokens live in the database: made on one store, spent once on another.
  ASSERT_TRUE(s1->startSession(other, "Pat@x"));
  ASSERT_EQ(s1->addResetToken(store::ResetRow{"sel", "ver", "Pat@x", 0}), store::Insert::kCreated);
  auto found = s2->findResetToken("sel");
  ASSERT_TRUE(found && *found);
  EXPECT_EQ(s2->resetPassword(**found, "reset"), true);
  EXPECT_EQ(s1->resetPassword(**found, "again"), false);
  EXPECT_TRUE(eventually([&] { return s1->passwordHashOf("Pat@x") == "reset"; }));
  EXPECT_TRUE(eventually([&] { return !s1->userOfToken(keep) && !s1->userOfToken(other); }));

  // Disabling on one store ends the account's sessions and refuses new ones on every store;
  // a store opened afterwards loads it disabled; enabling undoes it everywhere.
  ASSERT_TRUE(s1->startSession(keep, "Pat@x"));
  ASSERT_TRUE(s2->setDisabled("Pat@x", true));
  EXPECT_TRUE(eventually([&] { return s1->findAccount("Pat@x")->disabled; }));
  EXPECT_TRUE(eventually([&] { return !s1->userOfToken(keep).has_value(); }));
  EXPECT_FALSE(s1->startSession(other, "Pat@x").has_value());
  EXPECT_TRUE(open()->findAccount("pat@x")->disabled);
  ASSERT_TRUE(s1->setDisabled("Pat@x", false));
  EXPECT_TRUE(eventually([&] { return !s2->findAccount("Pat@x")->disabled; }));
  EXPECT_EQ(s2->customer("Pat@x")->sessions, 0u);

  // Deleting the account takes every row of it, on every store.
  ASSERT_TRUE(s1->startSession(keep, "Pat@x"));
  ASSERT_NE(buy(*s1, "Pat@x", "month", "[Interface]"), nullptr);
  ASSERT_TRUE(s2->deleteAccount("Pat@x"));
  EXPECT_TRUE(eventually([&] { return !s1->findAccount("pat@x").has_value(); }));
  EXPECT_FALSE(s1->userOfToken(keep));
  EXPECT_TRUE(s1->purchasesOf("Pat@x").empty());
  for (const char* table : {"users", "sessions", "purchases", "reset_tokens"}) {
    EXPECT_EQ(pg->query(std::string("SELECT count(*) FROM ") + table)[0][0], "0") << table;
  }
  EXPECT_EQ(s2->addUser("pat@x", "h"), store::Insert::kCreated);
}

TEST_F(SharedStores, CaseVariantsFromBeforeAreKeptByTheMigration) {
  // A database as the first schema left it (made by the storefront's role, which owns what
  // it migrates), with two spellings of one mailbox.
  std::string first =
      "SET ROLE storefront;"
      " CREATE TABLE schema_version (version INTEGER NOT NULL);"
      " INSERT INTO schema_version VALUES (1);";
  for (const auto& statement : store::migration(1, store::Dialect::kPostgres)) {
    first += " " + statement + ";";
  }
  first +=
      " INSERT INTO meta VALUES ('purchase_token_key', '\\x00');"
      " INSERT INTO users VALUES ('\\x436173654078', 'h-upper', 1);"   // Case@x
      " INSERT INTO users VALUES ('\\x636173654078', 'h-lower', 2);";  // case@x
  pg->query(first);
  auto s = open();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->findAccount("Case@x")->passwordHash, "h-upper");
  EXPECT_EQ(s->findAccount("case@x")->passwordHash, "h-lower");
  EXPECT_FALSE(s->findAccount("CASE@x"));
  EXPECT_EQ(s->addUser("CASE@x", "h"), store::Insert::kExists);
  EXPECT_EQ(pg->query("SELECT count(*) FROM users WHERE case_variant = 1")[0][0], "2");
}

TEST_F(SharedStores, InstancesStartingTogetherMigrateOnce) {
  pg->query("CREATE DATABASE fresh OWNER storefront", "postgres");
  std::string url = pg->url();
  url.replace(url.rfind('/'), std::string::npos, "/fresh");
  std::vector<std::unique_ptr<store::Store>> stores(4);
  std::vector<std::thread> threads;
  for (auto& s : stores) {
    threads.emplace_back([&] { s = open(url); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& s : stores) {
    ASSERT_TRUE(s);
    EXPECT_EQ(s->tokenKey(), stores[0]->tokenKey());
  }
  EXPECT_EQ(pg->query("SELECT count(*), max(version) FROM schema_version", "fresh")[0],
            (std::vector<std::string>{"1", std::to_string(store::kSchemaVersion)}));
  EXPECT_EQ(pg->query("SELECT count(*) FROM meta", "fresh")[0][0], "1");
}

// What a caller branches on comes from the SQLSTATE and the connection's state; a change
// asked for once the database is known to be gone is refused as an outage, without asking.
TEST_F(SharedStores, AFailureSaysWhatKindItIs) {
  using Kind = store::Failure::Kind;
  using Outcome = std::expected<void, store::Failure>;
  auto conn = store::pq::Conn::connect(pg->url(), "failure kinds");
  ASSERT_TRUE(conn) << conn.error().text;
  ASSERT_TRUE(conn->exec("CREATE TABLE kinds (k INTEGER PRIMARY KEY)"));
  ASSERT_TRUE(conn->exec("INSERT INTO kinds VALUES (1)"));
  struct Case {
    std::string name;
    std::function<Outcome()> run;
    Kind want;
  } cases[] = {
      {"a key taken already", [&] { return conn->exec("INSERT INTO kinds VALUES (1)"); },
       Kind::kConflict},
      {"a write in a read-only transaction",
       [&]() -> Outcome {
         if (auto set = conn->exec("SET default_transaction_read_only = on"); !set) {
           return set;
         }
         auto done = conn->exec("INSERT INTO kinds VALUES (2)");
         (void)conn->exec("SET default_transaction_read_only = off");
         return done;
       },
       Kind::kReadOnly},
      {"a statement the server cannot parse", [&] { return conn->exec("SELEKT 1"); }, Kind::kOther},
      {"a connection the server ended",
       [&] {
         pg->query(
             "SELECT pg_terminate_backend(pid, 10000) FROM pg_stat_activity"
             " WHERE application_name = 'failure kinds'");
         return conn->exec("SELECT 1");
       },
       Kind::kConnection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind, c.want) << r.error().text;
  }

  auto backend = store::PostgresBackend::open(pg->url(), [](std::string_view) {});
  ASSERT_TRUE(backend) << backend.error().text;
  ASSERT_TRUE((*backend)->checkWrites());
  pg->stop();
  auto first = (*backend)->checkWrites();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error().kind, Kind::kConnection) << first.error().text;
  auto next = (*backend)->checkWrites();
  ASSERT_FALSE(next.has_value());
  EXPECT_EQ(next.error().kind, Kind::kOutage) << next.error().text;
  EXPECT_EQ(next.error().text, "the database is unreachable");
}

}  // namespace
