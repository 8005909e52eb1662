// One hop of the purchase client over libcurl: the RAII handles, the request a hop sends,
// what libcurl's callbacks record of the reply, and the callbacks themselves.
#include "remote/curl_hop.h"

#include <openssl/ssl.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "common/ascii.h"
#include "remote/json_reply.h"
#include "remote/url_rules.h"

namespace remote {

namespace {

constexpr std::string_view kUserAgentHttp1 = "User-Agent: storefront-config-client/1.1";
constexpr std::string_view kUserAgentHttp2 = "User-Agent: storefront-config-client/2.0";

}  // namespace

void initCurlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool isFollowedRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Slist requestHeaders(const HopRequest& hop, const boost::urls::url& target, Transfer& t) {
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
  return headers;
}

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
    t.contentEncoding.clear();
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
      // Only a body coded exactly as gzip is inflated; any other coding is read as sent.
      if (common::equalsIgnoreCase(t.contentEncoding, "gzip")) {
        t.gunzip = std::make_unique<GzipStream>();
      }
    }
    return n;
  }
  const auto colon = line.find(':');
  if (colon == std::string_view::npos) {
    return n;
  }
  const std::string_view name = line.substr(0, colon);
  if (t.location.empty() && common::equalsIgnoreCase(name, "location")) {
    t.location.assign(common::trimOwsAndLineEnd(line.substr(colon + 1)));
  } else if (common::equalsIgnoreCase(name, "content-encoding")) {
    if (!t.contentEncoding.empty()) {
      t.contentEncoding += ", ";
    }
    t.contentEncoding += common::trimOwsAndLineEnd(line.substr(colon + 1));
  }
  return n;
}

std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user) {
  auto& t = *static_cast<Transfer*>(user);
  const std::size_t n = size * count;
  if (!t.readBody || t.stop) {
    return 0;  // nothing more is read: ends the transfer
  }
  ReplyReader& reader = *t.reader;
  if (t.gunzip) {
    const auto fed = t.gunzip->feed(std::string_view(data, n), [&](std::string_view out) {
      return reader.feed(out) == ReplyReader::State::kNeedMore;
    });
    if (!fed) {
      reader.failReading(fed.error());
    }
  } else {
    reader.feed(std::string_view(data, n));
  }
  if (reader.state() != ReplyReader::State::kNeedMore) {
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

}  // namespace remote
