// The purchase client's transport: libcurl with our own redirect loop, one deadline per call,
// connections kept between calls and shared safely by many threads.
#include "remote/http_client.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "common/ascii.h"
#include "remote/curl_hop.h"
#include "remote/failure.h"
#include "remote/idna.h"
#include "remote/json_reply.h"
#include "remote/proxy_choice.h"
#include "remote/redirect_policy.h"
#include "remote/url_rules.h"

namespace remote {

namespace {

using Clock = std::chrono::steady_clock;

// Idle transfer slots kept, each with its open connection. A durable store's group commit
// releases the buyers of one batch together, so calls arrive in bursts of up to the number
// of connections; a smaller pool would close and reopen connections at every burst.
constexpr std::size_t kMaxIdleSlots = 64;
constexpr auto kTlsHandshakeLimit = std::chrono::milliseconds(10000);
// libcurl's own timers fire a little after ours so that our loop names the cause.
constexpr auto kCurlTimerSlack = std::chrono::milliseconds(250);
constexpr std::string_view kAwaitingHeadersNote =
    " (the client's time limit ran out while awaiting headers)";
constexpr std::string_view kReadingBodyNote =
    " (the time limit or a cancellation ended the reading of the body)";

// The URL handed to libcurl: no fragment, a host outside ASCII in its ASCII form, and no
// user information, from which libcurl would make credentials of its own.
boost::urls::url curlURL(const boost::urls::url& url) {
  boost::urls::url out(url);
  out.remove_fragment();
  out.remove_userinfo();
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

// What a hop's options point at besides the request, kept alive for the whole transfer.
struct HopOptions {
  Slist headers;
  Slist proxyHeaders;
  std::string proxy;
  std::array<char, CURL_ERROR_SIZE> errorText{};
};

// How libcurl's run of one hop ended.
struct HopRun {
  bool done = false;      // libcurl finished the transfer, with `result`
  bool timedOut = false;  // our deadline passed first
  CURLcode result = CURLE_OK;
  curl_off_t connectMicros = 0;  // 0 while no connection was made
};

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

  // The outcome of one hop: the reply's head, or the failure.
  std::expected<Transfer, Failure> runHop(Slot& slot, const HopRequest& hop,
                                          Clock::time_point deadline, ReplyReader& reader) const;

  // Sets every option of `easy` for one hop; the pointers given must outlive the transfer.
  void configureHop(CURL* easy, const HopRequest& hop, const boost::urls::url& target,
                    const HopOptions& options, Transfer& t, Clock::time_point deadline) const;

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

void HttpClient::Impl::configureHop(CURL* easy, const HopRequest& hop,
                                    const boost::urls::url& target, const HopOptions& options,
                                    Transfer& t, Clock::time_point deadline) const {
  curl_easy_reset(easy);
  curl_easy_setopt(easy, CURLOPT_URL, target.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // The header goes out as libcurl writes it; the body arrives as sent (see onBody).
  curl_easy_setopt(easy, CURLOPT_ACCEPT_ENCODING, "gzip");
  curl_easy_setopt(easy, CURLOPT_HTTP_CONTENT_DECODING, 0L);
  curl_easy_setopt(easy, CURLOPT_HTTPHEADER, options.headers.get());
  curl_easy_setopt(easy, CURLOPT_PROXYHEADER, options.proxyHeaders.get());
  curl_easy_setopt(easy, CURLOPT_PROXY, options.proxy.c_str());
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
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, options.errorText.data());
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
}

namespace {

// Drives the transfer of `slot`'s easy handle until libcurl finishes it, the callbacks
// stop it, or the deadline passes. The failure is libcurl's multi-interface error.
std::expected<HopRun, std::string> performHop(Slot& slot, const Transfer& t,
                                              Clock::time_point deadline) {
  CURL* easy = slot.easy.get();
  CURLM* multi = slot.multi.get();
  if (curl_multi_add_handle(multi, easy) != CURLM_OK) {
    return std::unexpected("cannot start the transfer");
  }
  HopRun run;
  for (;;) {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi, &running);
    if (mc != CURLM_OK) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_reset(easy);
      return std::unexpected(curl_multi_strerror(mc));
    }
    int queued = 0;
    for (CURLMsg* msg = curl_multi_info_read(multi, &queued); msg != nullptr;
         msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        run.done = true;
        run.result = msg->data.result;
      }
    }
    if (run.done || t.stop) {
      break;
    }
    if (Clock::now() >= deadline) {
      run.timedOut = true;
      break;
    }
    const int wait = static_cast<int>(std::min<long>(millisUntil(deadline), 1000));
    curl_multi_poll(multi, nullptr, 0, wait, nullptr);
  }
  curl_easy_getinfo(easy, CURLINFO_CONNECT_TIME_T, &run.connectMicros);
  curl_multi_remove_handle(multi, easy);
  // The handle keeps no pointer into this hop's state while it waits in the pool.
  curl_easy_reset(easy);
  return run;
}

// What a finished run means: the reply's head (its body, if read, completed in `reader`),
// or the failure, named after the stage the run reached.
std::expected<Transfer, Failure> hopOutcome(Transfer t, const HopRun& run, std::string_view error,
                                            std::string_view shownURL, ReplyReader& reader,
                                            Clock::time_point deadline) {
  // Once the head said the body is not read, or the reader has decided, whatever the
  // transfer met afterwards (our own stop, an early end of stream) does not matter.
  if (t.stop || (run.done && run.result == CURLE_OK)) {
    if (!t.finalHeaders || t.status == 0) {
      return exchangeFailure(shownURL, "malformed HTTP response");
    }
    if (t.readBody && reader.state() == ReplyReader::State::kNeedMore) {
      reader.finish();
    }
    return t;
  }
  const bool timedOut = run.timedOut || (run.done && run.result == CURLE_OPERATION_TIMEDOUT &&
                                         Clock::now() >= deadline);
  const bool inBody = t.finalHeaders && t.readBody;
  if (timedOut) {
    if (inBody) {
      return std::unexpected(
          Failure{FailureKind::kBadReply, "time limit reached" + std::string(kReadingBodyNote)});
    }
    return exchangeFailure(shownURL, "time limit reached" + std::string(kAwaitingHeadersNote));
  }
  std::string cause =
      !error.empty() ? std::string(error) : std::string(curl_easy_strerror(run.result));
  while (!cause.empty() && (cause.back() == '\n' || cause.back() == '\r')) {
    cause.pop_back();
  }
  if (run.result == CURLE_OPERATION_TIMEDOUT && t.https && run.connectMicros > 0 &&
      !t.finalHeaders) {
    cause = "TLS handshake timeout";
  }
  if (inBody) {
    if (run.result == CURLE_PARTIAL_FILE) {
      return std::unexpected(Failure{FailureKind::kBadReply, "unexpected EOF"});
    }
    return std::unexpected(Failure{FailureKind::kBadReply, "reading the reply body: " + cause});
  }
  return exchangeFailure(shownURL, cause);
}

}  // namespace

std::expected<Transfer, Failure> HttpClient::Impl::runHop(Slot& slot, const HopRequest& hop,
                                                          Clock::time_point deadline,
                                                          ReplyReader& reader) const {
  const boost::urls::url& url = *hop.url;
  const std::string shownURL = displayURL(url);

  Transfer t;
  t.easy = slot.easy.get();
  t.https = common::toLower(url.scheme()) == "https";
  t.reader = &reader;

  const boost::urls::url target = curlURL(url);
  HopOptions options;
  options.headers = requestHeaders(hop, target, t);
  options.proxyHeaders.reset(curl_slist_append(nullptr, "Proxy-Connection:"));
  if (!proxies.httpsProxy.empty() || !proxies.httpProxy.empty()) {
    options.proxy = proxyFor(proxies, url.scheme(), comparableHost(url), url.port());
  }
  configureHop(t.easy, hop, target, options, t, deadline);

  auto run = performHop(slot, t, deadline);
  if (!run) {
    return exchangeFailure(shownURL, run.error());
  }
  return hopOutcome(std::move(t), *run, options.errorText.data(), shownURL, reader, deadline);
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
  RedirectPolicy redirects(std::move(*parsed));

  std::unique_ptr<Slot> slot = impl_->acquire();
  if (!slot) {
    return redirects.failHere("cannot create an HTTP handle");
  }
  struct SlotReturn {
    Impl& impl;
    std::unique_ptr<Slot>& slot;
    ~SlotReturn() { impl.release(std::move(slot)); }
  } slotReturn{*impl_, slot};

  for (int requests = 1;; ++requests) {
    auto hop = redirects.prepare(body, apiKey);
    if (!hop) {
      return std::unexpected(std::move(hop.error()));
    }
    auto reply = impl_->runHop(*slot, *hop, deadline, reader);
    if (!reply) {
      return std::unexpected(std::move(reply.error()));
    }
    if (!isFollowedRedirect(reply->status) || reply->location.empty()) {
      return FinalReply{reply->status, statusText(reply->status, reply->http2, reply->statusLine)};
    }
    if (auto moved = redirects.follow(*reply, requests); !moved) {
      return std::unexpected(std::move(moved.error()));
    }
  }
}

}  // namespace remote
