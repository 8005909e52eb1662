// SMTP over libcurl: the message's wire form and one exchange with the relay.
#include "mail/smtp.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "common/hex.h"
#include "common/random.h"

namespace mail {

namespace {

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

// libcurl's global setup has to be finished before an easy handle is used, and two threads may
// construct senders at once; call_once makes the second wait until the first is done.
void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// "scheme://[userinfo@]host..." split at its parts.
struct UrlParts {
  // Views into the string given to splitUrl, valid while that string lives.
  std::string_view scheme, userinfo, rest;
};

std::optional<UrlParts> splitUrl(std::string_view url) {
  auto sep = url.find("://");
  if (sep == std::string_view::npos) {
    return std::nullopt;
  }
  UrlParts p;
  p.scheme = url.substr(0, sep);
  std::string_view after = url.substr(sep + 3);
  // The host part ends at the first "/", "?" or "#", so an "@" in the path is not taken for the
  // end of the credentials.
  std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    p.userinfo = after.substr(0, at);
    after.remove_prefix(at + 1);
  }
  p.rest = after;
  return p;
}

struct Upload {
  std::string_view data;
};

// libcurl calls this repeatedly. With a 400-byte buffer, 1000 bytes leave as 400, 400 and 200; a
// further call returns 0, which means the end of the data.
std::size_t readBody(char* buffer, std::size_t size, std::size_t count, void* user) {
  auto* up = static_cast<Upload*>(user);
  const std::size_t n = std::min(size * count, up->data.size());
  std::memcpy(buffer, up->data.data(), n);
  up->data.remove_prefix(n);
  return n;
}

}  // namespace

bool isPlainAddress(std::string_view address) {
  static constexpr std::string_view kSeparators = "<>()[],;:\\\"";
  const auto at = address.find('@');
  // The npos test must come before `at + 1`, which would wrap to 0. An empty address is refused
  // here too.
  if (at == 0 || at == std::string_view::npos || at + 1 == address.size() ||
      address.find('@', at + 1) != std::string_view::npos) {
    return false;
  }
  return std::all_of(address.begin(), address.end(), [](char c) {
    // Bytes of 0x80 and above fail whether char is signed (negative) or unsigned (above 0x7f). CR
    // and LF fail as well, so an address cannot end its header or command line early.
    return c > 0x20 && c < 0x7f && kSeparators.find(c) == std::string_view::npos;
  });
}

std::string formatMessage(std::string_view from, const Message& m, std::time_t now,
                          std::string_view messageId) {
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  char date[64];
  // gmtime_r gives UTC, which is why the offset can be a literal +0000. The day and month names
  // follow the process's C locale, and mail needs the English ones.
  const std::size_t dateLen = std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &tm);
  std::string out;
  out.reserve(m.body.size() + 512);
  out.append("Date: ").append(date, dateLen).append("\r\n");
  out.append("From: <").append(from).append(">\r\n");
  out.append("To: <").append(m.to).append(">\r\n");
  out.append("Subject: ").append(m.subject).append("\r\n");
  out.append("Message-ID: <").append(messageId).append(">\r\n");
  out.append("MIME-Version: 1.0\r\n");
  out.append("Content-Type: text/plain; charset=utf-8\r\n");
  out.append("Content-Transfer-Encoding: 8bit\r\n\r\n");
  std::string_view body = m.body;
  // Both "a\nb" and "a\r\nb" become "a\r\nb\r\n". A final newline adds no extra empty line, and an
  // empty body adds nothing.
  while (!body.empty()) {
    auto nl = body.find('\n');
    std::string_view line = body.substr(0, nl);
    if (!line.empty() && line.back() == '\r') {
      line.remove_suffix(1);
    }
    out.append(line).append("\r\n");
    if (nl == std::string_view::npos) {
      break;
    }
    body.remove_prefix(nl + 1);
  }
  return out;
}

std::expected<void, std::string> checkSmtpUrl(std::string_view url) {
  auto p = splitUrl(url);
  if (!p || (p->scheme != "smtp" && p->scheme != "smtps")) {
    return std::unexpected("the URL must begin with smtp:// or smtps://");
  }
  if (p->rest.empty() || p->rest.front() == '/' || p->rest.front() == ':') {
    return std::unexpected("the URL names no host");
  }
  return {};
}

std::string redactedSmtpUrl(std::string_view url) {
  auto p = splitUrl(url);
  if (!p || p->userinfo.empty()) {
    return std::string(url);
  }
  return std::string(p->scheme) + "://***@" + std::string(p->rest);
}

SmtpSender::SmtpSender(std::string url, std::string from, std::chrono::seconds timeout)
    : url_(std::move(url)), from_(std::move(from)), timeout_(timeout) {
  initCurlOnce();
}

std::expected<void, std::string> SmtpSender::send(const Message& m) const {
  if (!isPlainAddress(m.to)) {
    return std::unexpected("the address cannot be written in an SMTP command as it is");
  }
  std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
  if (!easy) {
    return std::unexpected("curl_easy_init failed");
  }
  unsigned char id[16];
  if (!common::randomBytes(id)) {
    return std::unexpected("no random bytes for the Message-ID");
  }
  const std::string domain = from_.substr(from_.find('@') + 1);
  const std::string wire =
      formatMessage(from_, m, std::time(nullptr), common::toLowerHex(id) + "@" + domain);
  // libcurl keeps pointers to `upload` and to the recipient list, not copies, so these and `wire`
  // must live until curl_easy_perform returns.
  Upload upload{wire};
  const std::string mailFrom = "<" + from_ + ">";
  std::unique_ptr<curl_slist, SlistDeleter> rcpt(
      curl_slist_append(nullptr, ("<" + m.to + ">").c_str()));
  auto parts = splitUrl(url_);
  // Credentials never cross the network in the clear: with them, TLS is required.
  const bool credentials = parts && !parts->userinfo.empty();
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url_.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // CURLUSESSL_ALL fails the transfer when TLS cannot be had; CURLUSESSL_TRY goes on without it.
  curl_easy_setopt(e, CURLOPT_USE_SSL, credentials ? CURLUSESSL_ALL : CURLUSESSL_TRY);
  curl_easy_setopt(e, CURLOPT_MAIL_FROM, mailFrom.c_str());
  curl_easy_setopt(e, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(e, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(e, CURLOPT_READFUNCTION, readBody);
  curl_easy_setopt(e, CURLOPT_READDATA, &upload);
  // curl_easy_setopt is variadic and converts nothing, so the argument must have exactly the type
  // the option expects: curl_off_t here, long for the flags and timeouts.
  curl_easy_setopt(e, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(wire.size()));
  // Keeps libcurl from using signals for its timeouts, which does not suit a process with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, 10L);
  // Limits the whole exchange, connecting included; libcurl takes 0 as no limit.
  curl_easy_setopt(e, CURLOPT_TIMEOUT, static_cast<long>(timeout_.count()));
  char error[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, error);
  const CURLcode rc = curl_easy_perform(e);
  // The buffer starts empty, so an empty one here means libcurl wrote no details and the general
  // text for the code is used.
  if (rc != CURLE_OK) {
    return std::unexpected(error[0] != '\0' ? std::string(error) : curl_easy_strerror(rc));
  }
  return {};
}

}  // namespace mail
