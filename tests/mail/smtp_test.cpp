// The reset mail's wire form, the addresses it may go to, and one real exchange with aiosmtpd.
#include "mail/smtp.h"

#include <gtest/gtest.h>

#include "mail/outbox.h"
#include "support/mail_catcher.h"

namespace {

TEST(Smtp, TheMessageHasItsHeadersAndCrlfLines) {
  mail::Message m{"anna@example.com", "Reset", "one\ntwo\r\n.three\n"};
  const std::string wire = mail::formatMessage("shop@example.com", m, 0, "id@example.com");
  EXPECT_EQ(wire,
            "Date: Thu, 01 Jan 1970 00:00:00 +0000\r\n"
            "From: <shop@example.com>\r\n"
            "To: <anna@example.com>\r\n"
            "Subject: Reset\r\n"
            "Message-ID: <id@example.com>\r\n"
            "MIME-Version: 1.0\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Transfer-Encoding: 8bit\r\n"
            "\r\n"
            "one\r\ntwo\r\n.three\r\n");
}

TEST(Smtp, OnlyAddressesAnSmtpCommandCarriesAsTheyAreGetMail) {
  for (std::string ok : {"a@b", "Anna.X+tag@Example.COM", "o'neil@example.com"}) {
    EXPECT_TRUE(mail::isPlainAddress(ok)) << ok;
  }
  for (std::string bad : {"", "@b", "a@", "ab", "a@b@c", "a b@c", "a@b\r\nRCPT TO:<x@y>", "<a@b>",
                          "a\"b@c", "caf\xc3\xa9@example.com", "a@b,c@d"}) {
    EXPECT_FALSE(mail::isPlainAddress(bad)) << bad;
  }
}

TEST(Smtp, UrlsAreCheckedAndCredentialsKeptOutOfTheLog) {
  EXPECT_TRUE(mail::checkSmtpUrl("smtp://relay.example:587"));
  EXPECT_TRUE(mail::checkSmtpUrl("smtps://user:pw@relay.example"));
  EXPECT_FALSE(mail::checkSmtpUrl("http://relay.example"));
  EXPECT_FALSE(mail::checkSmtpUrl("smtp://"));
  EXPECT_FALSE(mail::checkSmtpUrl("relay.example"));
  EXPECT_EQ(mail::redactedSmtpUrl("smtps://user:s3cret@relay.example:465"),
            "smtps://***@relay.example:465");
  EXPECT_EQ(mail::redactedSmtpUrl("smtp://relay.example"), "smtp://relay.example");
}

TEST(Smtp, TheOutboxSendsThroughARealServer) {
  support::MailCatcher catcher;
  mail::SmtpSender sender("smtp://127.0.0.1:" + std::to_string(catcher.port()),
                          "shop@storefront.test");
  std::vector<std::string> logged;
  {
    mail::Outbox outbox([&](const mail::Message& m) { return sender.send(m); },
                        [&](std::string_view line) { logged.emplace_back(line); });
    outbox.post([] {
      return std::optional<mail::Message>({"anna@example.com", "Hi", "Hello\n.\n"});
    });
    outbox.post([] { return std::optional<mail::Message>(); });  // nothing to send
    outbox.post([] { return std::optional<mail::Message>({"bad address@x", "Hi", "x"}); });
  }  // the outbox sends what it holds before it stops
  auto mails = catcher.waitForMails(1);
  ASSERT_EQ(mails.size(), 1u);
  EXPECT_NE(mails[0].find("To: <anna@example.com>"), std::string::npos);
  EXPECT_NE(mails[0].find("\nHello\n.\n"), std::string::npos) << "a lone dot survives";
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("mail could not be sent"), std::string::npos);
}

}  // namespace
