// Sending one mail through the operator's SMTP relay with libcurl: smtp:// (STARTTLS when
// offered, and required when the URL carries credentials) or smtps://.
#pragma once

#include <chrono>
#include <ctime>
#include <expected>
#include <string>
#include <string_view>

namespace mail {

// One plain-text mail.
struct Message {
  std::string to;
  std::string subject;  // ASCII
  std::string body;     // UTF-8, lines separated by "\n"
};

// True for an address SMTP can carry as it is: printable ASCII without spaces, quotes,
// angle brackets or other separators, and a non-empty part on each side of one "@".
bool isPlainAddress(std::string_view address);

// The message as it goes on the wire: Date, From, To, Subject, Message-ID and MIME headers,
// a blank line, then the body with every line ending in CRLF.
std::string formatMessage(std::string_view from, const Message& m, std::time_t now,
                          std::string_view messageId);

// A checked SMTP_URL: the scheme is smtp or smtps and a host is named.
std::expected<void, std::string> checkSmtpUrl(std::string_view url);

// The URL with its user information (credentials) replaced by "***", for the log.
std::string redactedSmtpUrl(std::string_view url);

class SmtpSender {
 public:
  // `url` as checkSmtpUrl accepts it; `from` a plain address.
  SmtpSender(std::string url, std::string from,
             std::chrono::seconds timeout = std::chrono::seconds(30));
  // Sends `m`; the failure is libcurl's text. Blocks for the exchange (up to the timeout).
  std::expected<void, std::string> send(const Message& m) const;

 private:
  std::string url_;
  std::string from_;
  std::chrono::seconds timeout_;
};

}  // namespace mail
