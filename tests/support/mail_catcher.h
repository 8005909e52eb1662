// A real SMTP server for tests: Debian's aiosmtpd on a free loopback port, storing each mail
// it receives in a Maildir.
#pragma once

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "server_process.h"

namespace support {

class MailCatcher {
 public:
  // Starts the server (fails the test when it does not start).
  MailCatcher();
  ~MailCatcher();
  int port() const { return port_; }
  // The storefront settings that send its mail here, with links to `publicUrl`.
  std::map<std::string, std::string> storefrontEnv(const std::string& publicUrl) const;
  // Every mail received so far, oldest first, as stored (headers and body).
  std::vector<std::string> mails() const;
  // Waits until at least `n` mails have come (bounded); the mails then.
  std::vector<std::string> waitForMails(std::size_t n,
                                        std::chrono::milliseconds limit = std::chrono::seconds(10));

 private:
  int port_ = 0;
  std::filesystem::path dir_;
  Process proc_;
};

// The reset token in a mail's link, or empty.
std::string resetTokenIn(const std::string& mail);

}  // namespace support
