// Password reset by e-mail through a real SMTP server (aiosmtpd), against the real binary.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include "support/flows.h"
#include "support/http_client.h"
#include "support/mail_catcher.h"
#include "support/server_process.h"

namespace {

using support::Reply;

// Points the server's mail at a local catcher, registers accounts, asks for resets and takes the
// token out of the caught mail to use it over HTTP. The fixture serves the tests that need one
// running server; the other two start their own, one without mail settings and one twice on the
// same database. Asking for a reset returns only the page, so the tests call waitForMails before
// they read a mail. All accounts are registered with this password, and signing in with it later
// shows whether a reset took effect.
const std::string kPassword = "correct horse";

// Members are destroyed in reverse order, so the server object goes before the catcher it sends
// mail to.
class Reset : public ::testing::Test {
 protected:
  void SetUp() override {
    // The port is chosen before the environment is built, because the address used for links in
    // the mails has to contain it.
    const int port = support::freePort();
    auto env = mail_.storefrontEnv("http://127.0.0.1:" + std::to_string(port) + "/");
    env["APP_ADDR"] = "127.0.0.1:" + std::to_string(port);
    proc_.start(STOREFRONT_BIN, support::sourceDir(), env);
    ASSERT_TRUE(proc_.waitForPort(port)) << proc_.stderrText();
    port_ = port;
  }
  Reply forgot(const std::string& email) {
    return support::postForm(port_, "/forgot", {{"email", email}});
  }
  support::MailCatcher mail_;
  support::Process proc_;
  int port_ = 0;
};

TEST_F(Reset, TheWholeFlowThroughTheMailEndsEverySession) {
  EXPECT_NE(support::get(port_, "/login").body.find("href=\"/forgot\""), std::string::npos);
  // Registered in mixed case and asked for in lower case below: the account must be found either
  // way, and the mail goes to the address as it was registered.
  const std::string session = support::signUpAndIn(port_, "Reset.Me@example.com", kPassword);

  Reply known = forgot("reset.me@example.com");
  Reply unknown = forgot("nobody@example.com");
  EXPECT_EQ(known.status, 200);
  EXPECT_EQ(known.body, unknown.body) << "the same page whether the account exists or not";
  EXPECT_NE(known.body.find("If an account is registered with that e-mail"), std::string::npos);

  auto mails = mail_.waitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("To: <Reset.Me@example.com>"), std::string::npos) << mails[0];
  EXPECT_NE(mails[0].find("From: <shop@storefront.test>"), std::string::npos);
  const std::string token = support::resetTokenIn(mails[0]);
  // Fatal, because the damaged token made further down changes the character at index 40.
  ASSERT_EQ(token.size(), 64u) << mails[0];
  EXPECT_NE(mails[0].find("http://127.0.0.1:" + std::to_string(port_) + "/reset?token=" + token),
            std::string::npos);

  Reply form = support::get(port_, "/reset?token=" + token);
  EXPECT_EQ(form.status, 200);
  // The token is part of this page's address, so the address must not be passed to other sites as
  // a referrer, nor the page be kept in a cache.
  EXPECT_EQ(form.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(form.header("Cache-Control"), "no-store");
  EXPECT_NE(form.body.find("value=\"" + token + "\""), std::string::npos);

  // A rejected password must not use up the token: the next request succeeds with the same one.
  Reply tooShort = support::postForm(port_, "/reset", {{"token", token}, {"password", "short"}});
  EXPECT_NE(tooShort.body.find("Password is too short"), std::string::npos);
  Reply done =
      support::postForm(port_, "/reset", {{"token", token}, {"password", "a new password"}});
  EXPECT_EQ(done.status, 200);
  EXPECT_NE(done.body.find("Password changed"), std::string::npos);
  EXPECT_EQ(support::get(port_, "/cabinet", {{"Cookie", "session_token=" + session}}).status, 303)
      << "every session ended";
  // Status 200 is the sign-in page shown again, so the old password is refused; the 303 below is a
  // sign-in that worked.
  EXPECT_EQ(support::postForm(port_, "/login",
                              {{"email", "reset.me@example.com"}, {"password", kPassword}})
                .status,
            200);
  EXPECT_EQ(support::postForm(port_, "/login",
                              {{"email", "reset.me@example.com"}, {"password", "a new password"}})
                .status,
            303);

  // Single use.
  Reply again =
      support::postForm(port_, "/reset", {{"token", token}, {"password", "another password"}});
  EXPECT_NE(again.body.find("This link no longer works"), std::string::npos);
  EXPECT_NE(support::get(port_, "/reset?token=" + token).body.find("This link no longer works"),
            std::string::npos);
  // Made-up and damaged tokens.
  std::string flipped = token;
  // Changes one character to another digit, whatever it was, so the token keeps its length and
  // form and only its value is wrong.
  flipped[40] = flipped[40] == '0' ? '1' : '0';
  for (const std::string& bad : {std::string(64, '0'), flipped, token.substr(1), std::string("")}) {
    EXPECT_NE(support::get(port_, "/reset?token=" + bad).body.find("This link no longer works"),
              std::string::npos)
        << bad;
  }
}

TEST_F(Reset, AtMostThreeMailsAnHourPerAccount) {
  support::signUpAndIn(port_, "often@example.com", kPassword);
  // The fourth request is over the limit but gets the same status, so the page does not tell that
  // no mail follows.
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(forgot("often@example.com").status, 200);
  }
  // A mail to another account afterwards shows the outbox has handled all four.
  support::signUpAndIn(port_, "marker@example.com", kPassword);
  forgot("marker@example.com");
  // Three mails to the first account and the marker make 4. Had the limit failed, there would be
  // four to the first account alone.
  auto mails = mail_.waitForMails(4);
  std::size_t toOften = 0, toMarker = 0;
  for (const auto& m : mails) {
    toOften += m.find("To: <often@example.com>") != std::string::npos ? 1 : 0;
    toMarker += m.find("To: <marker@example.com>") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(toMarker, 1u);
  EXPECT_EQ(toOften, 3u) << "the fourth mail in an hour is not sent";
  EXPECT_EQ(mail_.mails().size(), 4u);
}

TEST(ResetOff, WithoutSmtpTheSignInPageOffersNoResetAndItsPathsAreTheHomePage) {
  support::Storefront sf;
  EXPECT_EQ(support::get(sf.port(), "/login").body.find("/forgot"), std::string::npos);
  Reply forgot = support::get(sf.port(), "/forgot");
  EXPECT_EQ(forgot.status, 200);
  // With reset off the path is not a 404 but is answered with the home page, recognised by its
  // title.
  EXPECT_NE(forgot.body.find("<title>Vintrosel VPN</title>"), std::string::npos);
}

TEST(ResetExpiry, ATokenOlderThanThirtyMinutesIsRefused) {
  support::MailCatcher mail;
  // The database needs a known path, since the test edits it between two runs of the server.
  auto dir = support::makeTempDir("sf-reset");
  const std::string db = (dir / "shop.db").string();
  const int port = support::freePort();
  auto env = mail.storefrontEnv("http://127.0.0.1:" + std::to_string(port));
  env["DATABASE_URL"] = "sqlite:" + db;
  env["APP_ADDR"] = "127.0.0.1:" + std::to_string(port);
  std::string token;
  {
    support::Process p;
    p.start(STOREFRONT_BIN, support::sourceDir(), env);
    ASSERT_TRUE(p.waitForPort(port)) << p.stderrText();
    support::signUpAndIn(port, "aged@example.com", kPassword);
    support::postForm(port, "/forgot", {{"email", "aged@example.com"}});
    auto mails = mail.waitForMails(1);
    ASSERT_EQ(mails.size(), 1u);
    token = support::resetTokenIn(mails[0]);
    // The token works while it is fresh, so the refusal after the change can only come from its
    // age.
    EXPECT_EQ(support::get(port, "/reset?token=" + token).body.find("no longer works"),
              std::string::npos);
  }
  // 31 minutes pass.
  sqlite3* handle = nullptr;
  ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
  // 31 × 60 = 1860 seconds, one minute past the limit of 1800. Moving the stored time back spares
  // the test the wait.
  ASSERT_EQ(sqlite3_exec(handle, "UPDATE reset_tokens SET created_at = created_at - 1860", nullptr,
                         nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(handle);
  support::Process p;
  p.start(STOREFRONT_BIN, support::sourceDir(), env);
  ASSERT_TRUE(p.waitForPort(port)) << p.stderrText();
  EXPECT_NE(support::get(port, "/reset?token=" + token).body.find("This link no longer works"),
            std::string::npos);
  // Age has to be checked when the form is posted as well, since a page opened in time may be sent
  // too late.
  Reply post = support::postForm(port, "/reset", {{"token", token}, {"password", "too late now"}});
  EXPECT_NE(post.body.find("This link no longer works"), std::string::npos);
  // The old password still signs in, so the refused reset changed nothing.
  EXPECT_EQ(
      support::postForm(port, "/login", {{"email", "aged@example.com"}, {"password", kPassword}})
          .status,
      303);
  // p lives until the end of the test, so it is killed here, before its database directory is
  // removed.
  p.kill();
  std::filesystem::remove_all(dir);
}

}  // namespace
