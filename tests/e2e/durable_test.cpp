// State kept in SQLite across kill -9 and restarts, bad database files, and writes that fail.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "store/store.h"
#include "support/files.h"
#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stand_in.h"

namespace {

namespace fs = std::filesystem;
using support::Reply;

using support::readFile;

std::string cookie(const std::string& token) { return "session_token=" + token; }

// The configurations listed on a cabinet page, in order.
std::vector<std::string> configsOn(const std::string& page) {
  std::vector<std::string> out;
  const std::string open = "<pre class=\"config\"";
  for (auto at = page.find(open); at != std::string::npos; at = page.find(open, at + 1)) {
    auto start = page.find('>', at) + 1;
    out.push_back(page.substr(start, page.find("</pre>", start) - start));
  }
  return out;
}

// The cabinet's list of purchases (the page around it carries a fresh buy-form token).
std::string listOn(const std::string& page) {
  auto start = page.find("<section aria-labelledby=\"configs-title\">");
  return start == std::string::npos ? std::string()
                                    : page.substr(start, page.find("</section>", start) - start);
}

class Durable : public ::testing::Test {
 protected:
  void SetUp() override {
    tree_ = support::copyOfProjectTree();
    env_ = service_.storefrontEnv();
    env_["DATABASE_URL"] = "sqlite:shop.db";
  }
  void TearDown() override { fs::remove_all(tree_); }

  std::unique_ptr<support::Storefront> start() {
    return std::make_unique<support::Storefront>(env_, tree_);
  }

  support::StandIn service_;
  fs::path tree_;
  std::map<std::string, std::string> env_;
};

TEST_F(Durable, EverythingAcknowledgedSurvivesKillNine) {
  auto sf = start();
  EXPECT_NE(sf->process().stderrText().find("state kept in sqlite:shop.db"), std::string::npos);
  const std::string token = support::signUpAndIn(sf->port(), "keeper@example.com", "s3cret pw");
  // Bought with the form's single-use token, which stays spent across the restart.
  const std::string form = support::get(sf->port(), "/cabinet", {{"Cookie", cookie(token)}}).body;
  const std::string marker = "name=\"purchase_token\" value=\"";
  const auto at = form.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string formToken = form.substr(at + marker.size(), 64);
  Reply buy =
      support::postForm(sf->port(), "/buy", {{"plan", "month"}, {"purchase_token", formToken}},
                        {{"Cookie", cookie(token)}});
  ASSERT_EQ(buy.status, 303) << buy.raw;
  (void)support::get(sf->port(), "/cabinet",
                     {{"Cookie", cookie(token)}});  // shows the new-purchase note
  const std::string before =
      listOn(support::get(sf->port(), "/cabinet", {{"Cookie", cookie(token)}}).body);
  auto configs = configsOn(before);
  ASSERT_EQ(configs.size(), 1u);
  ASSERT_NE(before.find("<img class=\"qr\""), std::string::npos);
  ASSERT_NE(configs[0].find("PrivateKey"), std::string::npos);
  sf->process().kill();  // SIGKILL

  sf = start();
  Reply cab = support::get(sf->port(), "/cabinet", {{"Cookie", cookie(token)}});
  ASSERT_EQ(cab.status, 200) << "the old cookie still signs in";
  EXPECT_EQ(configsOn(cab.body), configs) << "the configuration is listed unchanged";
  EXPECT_EQ(listOn(cab.body), before) << "same time, same QR code, same list";
  Reply again =
      support::postForm(sf->port(), "/buy", {{"plan", "month"}, {"purchase_token", formToken}},
                        {{"Cookie", cookie(token)}});
  EXPECT_EQ(again.status, 303);
  EXPECT_EQ(
      configsOn(support::get(sf->port(), "/cabinet", {{"Cookie", cookie(token)}}).body).size(), 1u)
      << "a spent buy form buys nothing after a restart";
  Reply login = support::postForm(sf->port(), "/login",
                                  {{"email", "keeper@example.com"}, {"password", "s3cret pw"}});
  EXPECT_EQ(login.status, 303) << "the password still works";
  Reply taken = support::postForm(
      sf->port(), "/register", {{"email", "keeper@example.com"}, {"password", "other-password"}});
  EXPECT_EQ(taken.status, 200);
  EXPECT_NE(taken.body.find("User already exists."), std::string::npos);

  // A sign-out is durable too.
  Reply out = support::get(sf->port(), "/logout", {{"Cookie", cookie(token)}});
  EXPECT_EQ(out.status, 303);
  sf->process().kill();
  sf = start();
  EXPECT_EQ(support::get(sf->port(), "/cabinet", {{"Cookie", cookie(token)}}).status, 303);
}

// True when something accepts connections on the port.
bool listening(int port) {
  try {
    support::Connection c(port, std::chrono::milliseconds(300));
    return true;
  } catch (...) {
    return false;
  }
}

// The bytes of a sound database of ours with a few users, standing alone (no log file).
std::string soundDatabase(const fs::path& dir) {
  const fs::path p = dir / "sound.db";
  {
    auto s = store::Store::open("sqlite:" + p.string(), [](std::string_view) {});
    EXPECT_TRUE(s) << s.error();
    for (int i = 0; i < 200; ++i) {
      (void)(*s)->addUser("user" + std::to_string(i) + "@example.com", std::string(90, 'h'));
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(p.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode=DELETE", nullptr, nullptr, nullptr);
  sqlite3_close(db);
  std::string bytes = readFile(p);
  fs::remove(p);
  return bytes;
}

TEST_F(Durable, AStoreThatCannotBeOpenedStopsStartUp) {
  fs::create_directory(tree_ / "dir.db");
  const std::string sound = soundDatabase(tree_);
  std::string newer = sound;
  newer[63] = 42;  // PRAGMA user_version, the last byte of its big-endian field
  struct Case {
    std::string url;
    std::string file;  // relative to the tree; written first when `bytes` is set
    std::string bytes;
    std::string message;
  } cases[] = {
      {"sqlite:junk.db", "junk.db", "GIF89a not a database, just some bytes\n", "not a database"},
      {"sqlite:cut.db", "cut.db", sound.substr(0, sound.size() / 2), "cut.db"},
      {"sqlite:newer.db", "newer.db", newer, "schema version 42 is newer"},
      {"sqlite:missing/shop.db", "", "", "missing/shop.db"},
      {"sqlite:dir.db", "", "", "dir.db"},
      {"mysql://admin:hunter2@db.example/shop", "", "", "unsupported"},
      {"postgres://admin:hunter2@127.0.0.1:1/shop", "", "", ""},
  };
  for (const auto& c : cases) {
    if (!c.bytes.empty()) {
      std::ofstream(tree_ / c.file, std::ios::binary) << c.bytes;
    }
    auto env = env_;
    env["DATABASE_URL"] = "  " + c.url + " ";
    int port = support::freePort();
    env["APP_ADDR"] = "127.0.0.1:" + std::to_string(port);
    support::Process p;
    p.start(STOREFRONT_BIN, tree_, env);
    auto status = p.waitExit(std::chrono::seconds(20));
    ASSERT_EQ(status, 1) << c.url << "\n" << p.stderrText();
    std::string err = p.stderrText();
    EXPECT_NE(err.find(" open store: "), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(err.find("server started at"), std::string::npos) << err;
    EXPECT_EQ(err.find("hunter2"), std::string::npos) << "no password in the log: " << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    EXPECT_FALSE(listening(port));
    if (!c.bytes.empty()) {
      EXPECT_EQ(readFile(tree_ / c.file), c.bytes) << c.url << ": the file was changed";
    }
  }
  EXPECT_FALSE(fs::exists(tree_ / "missing"));
}

TEST_F(Durable, AnUnreadableFileStopsStartUp) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "root reads every file";
  }
  const fs::path p = tree_ / "locked.db";
  std::ofstream(p) << "";
  fs::permissions(p, fs::perms::none);
  auto env = env_;
  env["DATABASE_URL"] = "sqlite:locked.db";
  support::Process proc;
  proc.start(STOREFRONT_BIN, tree_, env);
  EXPECT_EQ(proc.waitExit(std::chrono::seconds(20)), 1);
  EXPECT_NE(proc.stderrText().find(" open store: locked.db"), std::string::npos)
      << proc.stderrText();
  fs::permissions(p, fs::perms::owner_all);
}

TEST_F(Durable, WritesThatFailAreNeverReportedAsSaved) {
  // A buyer signed in while the disk still takes writes.
  std::string token;
  {
    auto sf = start();
    token = support::signUpAndIn(sf->port(), "buyer@example.com");
    ASSERT_EQ(
        support::postForm(sf->port(), "/buy", {{"plan", "month"}}, {{"Cookie", cookie(token)}})
            .status,
        303);
  }
  // Then files may grow no further than a little past their size now: the database's
  // log soon cannot take another commit, as on a full disk.
  std::uintmax_t largest = 0;
  for (const auto& e : fs::directory_iterator(tree_)) {
    if (e.path().filename().string().starts_with("shop.db")) {
      largest = std::max(largest, fs::file_size(e.path()));
    }
  }
  int port = support::freePort();
  auto env = env_;
  env["APP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  support::Process p;
  p.setFileSizeLimit(largest + 64 * 1024);
  p.start(STOREFRONT_BIN, tree_, env);
  ASSERT_TRUE(p.waitForPort(port)) << p.stderrText();

  // Registrations until one cannot be saved.
  Reply refused;
  std::string refusedEmail;
  for (int i = 0; i < 200 && refused.status == 0; ++i) {
    std::string email = "filler" + std::to_string(i) + "@example.com";
    Reply r =
        support::postForm(port, "/register", {{"email", email}, {"password", "pw-long-enough"}});
    if (r.status != 303) {
      refused = r;
      refusedEmail = email;
    }
  }
  ASSERT_EQ(refused.status, 503) << refused.raw;
  EXPECT_NE(refused.body.find("could not be saved"), std::string::npos);
  EXPECT_FALSE(refused.has("Location"));

  // A session row is smaller than an account's rows with their indexes: sign-ins may still
  // fit for a while; the first that does not is refused.
  Reply login;
  for (int i = 0; i < 200 && (login.status == 0 || login.status == 303); ++i) {
    login = support::postForm(port, "/login",
                              {{"email", "buyer@example.com"}, {"password", "pw-long-enough"}});
  }
  EXPECT_EQ(login.status, 503);
  EXPECT_FALSE(login.has("Set-Cookie")) << "no cookie for a session that was not saved";

  // A purchase that cannot be recorded first is not made at all.
  Reply buy = support::postForm(port, "/buy", {{"plan", "year"}}, {{"Cookie", cookie(token)}});
  EXPECT_EQ(buy.status, 503) << buy.raw;
  EXPECT_NE(buy.body.find("<p class=\"error\" role=\"alert\">Nothing was bought: the shop "
                          "cannot record purchases right now. Please try again in a minute.</p>"),
            std::string::npos);
  EXPECT_EQ(configsOn(buy.body).size(), 1u);
  EXPECT_NE(p.stderrText().find("could not record a purchase"), std::string::npos)
      << p.stderrText();

  // A sign-out is journaled when the database refuses it: ended at once, cookie cleared.
  Reply out = support::get(port, "/logout", {{"Cookie", cookie(token)}});
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Set-Cookie"), "session_token=; Path=/; Max-Age=0; HttpOnly");
  EXPECT_EQ(support::get(port, "/cabinet", {{"Cookie", cookie(token)}}).status, 303);
  p.kill();

  // After a restart with room again: only what was acknowledged is there, and the
  // journaled sign-out is replayed.
  auto sf = start();
  EXPECT_EQ(support::get(sf->port(), "/cabinet", {{"Cookie", cookie(token)}}).status, 303);
  Reply relogin = support::postForm(
      sf->port(), "/login", {{"email", "buyer@example.com"}, {"password", "pw-long-enough"}});
  ASSERT_EQ(relogin.status, 303);
  EXPECT_EQ(configsOn(support::get(sf->port(), "/cabinet",
                                   {{"Cookie", cookie(support::sessionTokenFrom(relogin))}})
                          .body)
                .size(),
            1u);
  Reply ghost = support::postForm(sf->port(), "/login",
                                  {{"email", refusedEmail}, {"password", "pw-long-enough"}});
  EXPECT_NE(ghost.body.find("Invalid credentials."), std::string::npos)
      << "the refused registration left nothing behind";
  EXPECT_EQ(support::postForm(sf->port(), "/register",
                              {{"email", "late@example.com"}, {"password", "pw-long-enough"}})
                .status,
            303);
}

}  // namespace
