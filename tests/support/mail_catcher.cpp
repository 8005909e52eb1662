// aiosmtpd with its Maildir handler, run as a child process.
#include "mail_catcher.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>

#include "support/wait.h"

namespace support {

// Runs a mail server as a child process for as long as the object lives and reads the mails back
// from the files it writes. The constructor puts a launch script into a fresh temporary directory,
// starts it and waits for the port; the destructor kills the child before removing that directory.
// mails() rereads the stored files on each call, and waitForMails() polls it.
MailCatcher::MailCatcher() {
  dir_ = makeTempDir("sf-mail");
  port_ = freePort();
  // Process starts a binary without arguments, so a small script names the module and its
  // arguments.
  const auto script = dir_ / "catcher.sh";
  {
    std::ofstream out(script);
    // `exec` makes Python take over the shell's process, so the pid that Process holds and kills
    // is the server's own.
    out << "#!/bin/sh\nexec /usr/bin/python3 -m aiosmtpd -n -l 127.0.0.1:" << port_
        << " -c aiosmtpd.handlers.Mailbox " << (dir_ / "Maildir").string() << "\n";
  }
  std::filesystem::permissions(script, std::filesystem::perms::owner_all);
  proc_.start(script.string(), dir_, {});
  if (!proc_.waitForPort(port_)) {
    ADD_FAILURE() << "aiosmtpd did not start (install python3-aiosmtpd): " << proc_.stderrText();
  }
}

MailCatcher::~MailCatcher() {
  proc_.kill();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::map<std::string, std::string> MailCatcher::storefrontEnv(const std::string& publicUrl) const {
  return {{"SMTP_URL", "smtp://127.0.0.1:" + std::to_string(port_)},
          {"MAIL_FROM", "shop@storefront.test"},
          {"PUBLIC_URL", publicUrl}};
}

std::vector<std::string> MailCatcher::mails() const {
  std::vector<std::pair<std::filesystem::file_time_type, std::string>> found;
  std::error_code ec;
  // With `ec` given, a directory that does not exist yet ends the loop at once, which reads as no
  // mails.
  for (const auto& entry : std::filesystem::directory_iterator(dir_ / "Maildir" / "new", ec)) {
    std::ifstream in(entry.path(), std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    found.emplace_back(entry.last_write_time(), ss.str());
  }
  // Pairs compare by time first, then by text, so mails with the same time come in text order.
  std::sort(found.begin(), found.end());
  std::vector<std::string> out;
  for (auto& [when, text] : found) {
    out.push_back(std::move(text));
  }
  return out;
}

std::vector<std::string> MailCatcher::waitForMails(std::size_t n, std::chrono::milliseconds limit) {
  std::vector<std::string> got;
  waitUntil(
      [&] {
        got = mails();
        return got.size() >= n;
      },
      limit);
  // This is the last poll's result; after a timeout it can hold fewer than `n` mails, so the
  // caller must check the size.
  return got;
}

std::string resetTokenIn(const std::string& mail) {
  std::smatch m;
  static const std::regex link("/reset\\?token=([0-9a-f]{64})");
  return std::regex_search(mail, m, link) ? m[1].str() : std::string();
}

}  // namespace support
