// The purchase client's transport: libcurl with our own redirect loop, one deadline per call,
// connections kept between calls and shared safely by many threads.
#include "remote/http_client.h"

#include <curl/curl.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <vector>

#include "common/ascii.h"
#include "remote/failure.h"
#include "remote/idna.h"
#include "remote/json_reply.h"
#include "remote/proxy_choice.h"
#include "remote/url_rules.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kMaxRequests = 10;
constexpr std::size_t kMaxIdleSlots = 16;
constexpr auto kTlsHandshakeLimit = std::chrono::milliseconds(10000);
// libcurl's own timers fire a little after ours so that our loop names the cause.
constexpr auto kCurlTimerSlack = std::chrono::milliseconds(250);
constexpr std::string_view kUserAgentHttp1 = "User-Agent: storefront-config-client/1.1";
constexpr std::string_view kUserAgentHttp2 = "User-Agent: storefront-config-client/2.0";
constexpr std::string_view kAwaitingHeadersNote =
    " (the client's time limit ran out while awaiting headers)";
constexpr std::string_view kReadingBodyNote =
    " (the time limit or a cancellation ended the reading of the body)";

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ShareDeleter {
  void operator()(CURLSH* share) const { curl_share_cleanup(share); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, EasyDeleter>;
using MultiHandle = std::unique_ptr<CURLM, MultiDeleter>;
using ShareHandle = std::unique_ptr<CURLSH, ShareDeleter>;
using Slist = std::unique_ptr<curl_slist, SlistDeleter>;

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A transfer handle with its own connection cache; idle slots are pooled between calls so
// that a later call finds the connections an earlier one left open.
struct Slot {
  MultiHandle multi;
  EasyHandle easy;
  // Declared after `multi`: the easy handle goes first when a slot is destroyed.
};

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// What one hop's callbacks see and record.
struct Transfer {
  CURL* easy = nullptr;
  bool https = false;
  curl_slist* userAgentNode = nullptr;  // the node of the header list holding User-Agent
  ReplyReader* reader = nullptr;

  std::string statusLine;
  int status = 0;
  bool http2 = false;
  std::string location;
  bool finalHeaders = false;  // the final reply's header block is complete
  bool readBody = false;      // its body goes to the reader
  bool stop = false;          // we have what we need; end the transfer
};

std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (t.finalHeaders) {
    return n;  // trailers
  }
  std::string_view line(data, n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) {
    line.remove_suffix(1);
  }
  if (line.starts_with("HTTP/")) {
    t.statusLine.assign(line);
    t.http2 = line.starts_with("HTTP/2");
    t.location.clear();
    t.status = 0;
    const auto space = line.find(' ');
    if (space != std::string_view::npos) {
      std::string_view code = line.substr(space + 1);
      while (code.starts_with(' ')) {
        code.remove_prefix(1);
      }
      if (code.size() >= 3 && std::isdigit(static_cast<unsigned char>(code[0])) &&
          std::isdigit(static_cast<unsigned char>(code[1])) &&
          std::isdigit(static_cast<unsigned char>(code[2]))) {
        t.status = (code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0');
      }
    }
    return n;
  }
  if (line.empty()) {
    if (t.status >= 100 && t.status < 200 && t.status != 101) {
      return n;  // an interim reply; the real one follows
    }
    t.finalHeaders = true;
    if ((isFollowedRedirect(t.status) && !t.location.empty()) || t.status >= 400) {
      t.stop = true;  // the body is not read
    } else {
      t.readBody = true;
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon != std::string_view::npos && t.location.empty() &&
      common::equalsIgnoreCase(line.substr(0, colon), "location")) {
    t.location.assign(common::trimOwsAndLineEnd(line.substr(colon + 1)));
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.readBody || t.stop) {
    return 0;  // nothing more is read: ends the transfer
  }
  if (t.reader->feed(std::string_view(data, n)) != ReplyReader::State::NeedMore) {
    t.stop = true;
  }
  return n;
}

// Runs once the connection is ready and before the request is written: names the HTTP
// version in use in the User-Agent header.
int onConnected(void* user, char*, char*, int, int) {
  auto& t = *static_cast<Transfer*>(user);
  bool http2 = false;
  if (t.https) {
    curl_tlssessioninfo* info = nullptr;
    if (curl_easy_getinfo(t.easy, CURLINFO_TLS_SSL_PTR, &info) == CURLE_OK && info != nullptr &&
        info->backend == CURLSSLBACKEND_OPENSSL && info->internals != nullptr) {
      const unsigned char* proto = nullptr;
      unsigned int len = 0;
      SSL_get0_alpn_selected(static_cast<const SSL*>(info->internals), &proto, &len);
      http2 = len == 2 && std::memcmp(proto, "h2", 2) == 0;
    }
  }
  const std::string_view wanted = http2 ? kUserAgentHttp2 : kUserAgentHttp1;
  if (t.userAgentNode != nullptr && wanted != t.userAgentNode->data) {
    char* copy = strdup(std::string(wanted).c_str());
    if (copy != nullptr) {
      std::free(t.userAgentNode->data);
      t.userAgentNode->data = copy;
    }
  }
  return CURL_PREREQFUNC_OK;
}

// A header value that HTTP allows: no control character other than tab.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

// The URL handed to libcurl: no fragment, a host outside ASCII in its ASCII form.
boost::urls::url curlURL(const boost::urls::url& url) {
  boost::urls::url out(url);
  out.remove_fragment();
  if (out.host_type() == boost::urls::host_type::name) {
    const std::string host = out.host();
    const std::string ascii = idnaToAscii(host);
    if (ascii != host) {
      out.set_encoded_host(ascii);
    }
  }
  return out;
}

long millisUntil(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  return std::max<long>(1, static_cast<long>(left.count()));
}

}  // namespace

struct HttpClient::Impl {
  explicit Impl(std::chrono::milliseconds limit) : timeout(limit) {
    initCurlOnce();
    share.reset(curl_share_init());
    if (share) {
      curl_share_setopt(share.get(), CURLSHOPT_LOCKFUNC, &Impl::lockShare);
      curl_share_setopt(share.get(), CURLSHOPT_UNLOCKFUNC, &Impl::unlockShare);
      curl_share_setopt(share.get(), CURLSHOPT_USERDATA, this);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
      curl_share_setopt(share.get(), CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }
  }

  ~Impl() {
    idle.clear();  // every slot leaves the share before the share goes
  }

  static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data) % kShareLocks].lock();
  }
  static void unlockShare(CURL*, curl_lock_data data, void* user) {
    static_cast<Impl*>(user)->shareLocks[static_cast<std::size_t>(data) % kShareLocks].unlock();
  }

  std::unique_ptr<Slot> acquire() {
    {
      std::lock_guard lock(poolMu);
      if (!idle.empty()) {
        auto slot = std::move(idle.back());
        idle.pop_back();
        return slot;
      }
    }
    auto slot = std::make_unique<Slot>();
    slot->multi.reset(curl_multi_init());
    slot->easy.reset(curl_easy_init());
    if (!slot->multi || !slot->easy) {
      return nullptr;
    }
    return slot;
  }

  void release(std::unique_ptr<Slot> slot) {
    std::lock_guard lock(poolMu);
    if (idle.size() < kMaxIdleSlots) {
      idle.push_back(std::move(slot));
    }
  }

  // Reads the proxy and trust-store variables at the first call.
  void readEnvironmentOnce() {
    std::call_once(envOnce, [this] {
      proxies = ProxyEnv::fromEnvironment();
      if (const char* file = std::getenv("SSL_CERT_FILE"); file != nullptr && *file != '\0') {
        caFile = file;
      }
      if (const char* dir = std::getenv("SSL_CERT_DIR"); dir != nullptr && *dir != '\0') {
        caDir = dir;
      }
    });
  }

  struct HopRequest {
    const boost::urls::url* url = nullptr;
    bool isPost = true;
    std::string_view body;
    std::optional<std::string> authorization;  // the whole header line
    std::optional<std::string> referer;
  };

  // The outcome of one hop: the reply's head, or the failure text.
  std::expected<Transfer, Failure> runHop(Slot& slot, const HopRequest& hop,
                                          Clock::time_point deadline, ReplyReader& reader) const;

  static constexpr std::size_t kShareLocks = 8;

  std::chrono::milliseconds timeout;
  ShareHandle share;
  mutable std::array<std::mutex, kShareLocks> shareLocks;
  // Guards `idle`: taken only to lend or return a slot.
  std::mutex poolMu;
  std::vector<std::unique_ptr<Slot>> idle;

  std::once_flag envOnce;
  ProxyEnv proxies;
  std::string caFile;
  std::string caDir;
};

std::expected<Transfer, Failure> HttpClient::Impl::runHop(Slot& slot, const HopRequest& hop,
                                                          Clock::time_point deadline,
                                                          ReplyReader& reader) const {
  const boost::urls::url& url = *hop.url;
  const std::string shownURL = displayURL(url);
  const auto exchangeFailure = [&](std::string_view cause) {
    return std::unexpected(
        Failure{FailureKind::kExchange, "Post " + quoteText(shownURL) + ": " + std::string(cause)});
  };

  Transfer t;
  CURL* easy = slot.easy.get();
  t.easy = easy;
  t.https = common::toLower(url.scheme()) == "https";
  t.reader = &reader;

  const boost::urls::url target = curlURL(url);
  curl_slist* raw = nullptr;
  const auto append = [&raw](std::string_view line) {
    curl_slist* next = curl_slist_append(raw, std::string(line).c_str());
    if (next != nullptr) {
      raw = next;
    }
  };
  // libcurl leaves out a port that is the scheme's default; the Host header keeps any port
  // the URL names. libcurl writes this value where its own would go, and as the authority
  // on HTTP/2.
  if (const std::string host = hostWithNamedPort(target); !host.empty()) {
    append("Host: " + host);
  }
  if (hop.isPost) {
    append("Content-Type: application/json");
  }
  if (hop.authorization) {
    append(*hop.authorization);
  }
  if (hop.referer) {
    append("Referer: " + *hop.referer);
  }
  append("Accept:");
  append("Expect:");
  append(kUserAgentHttp1);
  Slist headers(raw);
  for (curl_slist* node = raw; node != nullptr; node = node->next) {
    if (node->next == nullptr) {
      t.userAgentNode = node;
    }
  }
  Slist proxyHeaders(curl_slist_append(nullptr, "Proxy-Connection:"));

  const std::string proxy = proxies.httpsProxy.empty() && proxies.httpProxy.empty()
                                ? std::string()
                                : proxyFor(proxies, url.scheme(), comparableHost(url), url.port());
  std::array<char, CURL_ERROR_SIZE> errorText{};

  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(easy, CURLOPT_PROXYHEADER, proxyHeaders.get());
  curl_easy_setopt(easy, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(easy, CURLOPT_NOPROXY, "");
  curl_easy_setopt(easy, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (hop.isPost) {
    curl_easy_setopt(easy, CURLOPT_POST, 1L);
    curl_easy_setopt(easy, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(hop.body.size()));
    curl_easy_setopt(easy, CURLOPT_POSTFIELDS, hop.body.data());
  } else {
    curl_easy_setopt(easy, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &onHeader);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &onBody);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_PREREQFUNCTION, &onConnected);
  curl_easy_setopt(easy, CURLOPT_PREREQDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errorText.data());
  const long left = millisUntil(deadline);
  const long slack = static_cast<long>(kCurlTimerSlack.count());
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, left + slack);
  const long connectLimit =
      t.https ? std::min(left + slack, static_cast<long>(kTlsHandshakeLimit.count()))
              : left + slack;
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS, connectLimit);
  if (!caFile.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAINFO, caFile.c_str());
  }
  if (!caDir.empty()) {
    curl_easy_setopt(easy, CURLOPT_CAPATH, caDir.c_str());
  }
  if (share) {
    curl_easy_setopt(easy, CURLOPT_SHARE, share.get());
  }

  CURLM* multi = slot.multi.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return exchangeFailure("cannot start the transfer");
  }
  bool done = false;
  bool timedOut = false;
  CURLcode result = CURLE_OK;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_reset(easy);
      return exchangeFailure(curl_multi_strerror(mc));
    }
    int queued = 0;
    for (CURLMsg* msg = curl_multi_info_read(multi, &queued); msg != nullptr;
         msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
    if (done || t.stop) {
      break;
    }
    if (Clock::now() >= deadline) {
      timedOut = true;
      break;
    }
    const int wait = static_cast<int>(std::min<long>(millisUntil(deadline), 1000));
    curl_multi_poll(multi, nullptr, 0, wait, nullptr);
  }
  curl_off_t connectMicros = 0;
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &connectMicros);
  curl_multi_remove_handle(multi, easy);
  // The handle keeps no pointer into this hop's state while it waits in the pool.
  curl_easy_reset(easy);

  const bool ourStop = t.stop && (!done || result == CURLE_OK || result == CURLE_WRITE_ERROR);
  if (ourStop || (done && result == CURLE_OK)) {
    if (!t.finalHeaders || t.status == 0) {
      return exchangeFailure("malformed HTTP response");
    }
    if (t.readBody && reader.state() == ReplyReader::State::NeedMore) {
      reader.finish();
    }
    return t;
  }
  if (done && result == CURLE_OPERATION_TIMEDOUT && Clock::now() >= deadline) {
    timedOut = true;
  }
  const bool inBody = t.finalHeaders && t.readBody;
  if (timedOut) {
    if (inBody) {
      return std::unexpected(
          Failure{FailureKind::kBadReply, "time limit reached" + std::string(kReadingBodyNote)});
    }
    return exchangeFailure("time limit reached" + std::string(kAwaitingHeadersNote));
  }
  std::string cause = errorText[0] != '\0' ? std::string(errorText.data())
                                           : std::string(curl_easy_strerror(result));
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) {
    cause.pop_back();
  }
  if (result == CURLE_OPERATION_TIMEDOUT && t.https && connectMicros > 0 && !t.finalHeaders) {
    cause = "TLS handshake timeout";
  }
  if (inBody) {
    if (result == CURLE_PARTIAL_FILE) {
      return std::unexpected(Failure{FailureKind::kBadReply, "unexpected EOF"});
    }
    return std::unexpected(Failure{FailureKind::kBadReply, "reading the reply body: " + cause});
  }
  return exchangeFailure(cause);
}

HttpClient::HttpClient(std::chrono::milliseconds timeout)
    : impl_(std::make_unique<Impl>(timeout)) {}

HttpClient::~HttpClient() = default;

std::expected<FinalReply, Failure> HttpClient::post(std::string_view url, std::string_view body,
                                                    std::string_view apiKey,
                                                    ReplyReader& reader) const {
  auto parsed = parseURL(url);
  if (!parsed) {
    const std::string_view shown = url.substr(0, url.find('#'));
    return std::unexpected(
        Failure{FailureKind::kBadUrl, "parse " + quoteText(shown) + ": " + parsed.error()});
  }
  impl_->readEnvironmentOnce();
  const Clock::time_point deadline = Clock::now() + impl_->timeout;

  boost::urls::url current = std::move(*parsed);
  const std::string firstHost = comparableHost(current);
  const bool firstHttps = common::toLower(current.scheme()) == "https";
  std::optional<boost::urls::url> previous;
  bool isPost = true;
  bool authorizationDropped = false;

  std::unique_ptr<Slot> slot = impl_->acquire();
  if (!slot) {
    return std::unexpected(
        Failure{FailureKind::kExchange,
                "Post " + quoteText(displayURL(current)) + ": cannot create an HTTP handle"});
  }
  struct SlotReturn {
    Impl& impl;
    std::unique_ptr<Slot>& slot;
    ~SlotReturn() { impl.release(std::move(slot)); }
  } slotReturn{*impl_, slot};

  for (int requests = 1;; ++requests) {
    const auto failHere = [&](std::string_view cause) {
      return std::unexpected(
          Failure{FailureKind::kExchange,
                  "Post " + quoteText(displayURL(current)) + ": " + std::string(cause)});
    };
    const std::string scheme = common::toLower(current.scheme());
    if (scheme != "http" && scheme != "https") {
      return failHere("unsupported protocol scheme " + quoteText(current.scheme()));
    }
    const std::string host = comparableHost(current);
    if (!authorizationDropped && !isDomainOrSubdomain(host, firstHost)) {
      authorizationDropped = true;
    }
    // The key never travels in clear when the service was reached over HTTPS.
    const bool sendAuthorization = !authorizationDropped && !(firstHttps && scheme == "http");
    if (sendAuthorization && !validHeaderValue(apiKey)) {
      return failHere("invalid header value for \"Authorization\"");
    }
    if (!current.has_authority() || current.encoded_host().empty()) {
      return failHere("no host in request URL");
    }

    Impl::HopRequest hop;
    hop.url = &current;
    hop.isPost = isPost;
    hop.body = isPost ? body : std::string_view();
    if (sendAuthorization) {
      hop.authorization = "Authorization: Bearer " + std::string(apiKey);
    }
    if (previous && !(common::toLower(previous->scheme()) == "https" && scheme == "http")) {
      hop.referer = refererValue(*previous);
    }

    auto reply = impl_->runHop(*slot, hop, deadline, reader);
    if (!reply) {
      return std::unexpected(reply.error());
    }
    const bool redirect = isFollowedRedirect(reply->status) && !reply->location.empty();
    if (!redirect) {
      FinalReply final;
      final.status = reply->status;
      final.statusText = statusText(reply->status, reply->http2, reply->statusLine);
      return final;
    }

    const std::string& location = reply->location;
    auto next = resolveLocation(current, location);
    if (!next) {
      return failHere("failed to parse Location header " + quoteText(location) + ": " +
                      next.error());
    }
    if (requests >= kMaxRequests) {
      return std::unexpected(
          Failure{FailureKind::kExchange, "Post " + quoteText(location) + ": stopped after " +
                                              std::to_string(kMaxRequests) + " redirects"});
    }
    if (reply->status == 301 || reply->status == 302 || reply->status == 303) {
      isPost = false;  // GET without body and without Content-Type from here on
    }
    previous = std::move(current);
    current = std::move(*next);
  }
}

}  // namespace remote
