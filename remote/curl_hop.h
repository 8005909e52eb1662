// One hop of the purchase client over libcurl: the RAII handles, the request a hop sends,
// what libcurl's callbacks record of the reply, and the callbacks themselves.
#pragma once

#include <curl/curl.h>

#include <boost/url/url.hpp>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "remote/gzip_stream.h"

namespace remote {

class ReplyReader;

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

// Calls curl_global_init once for the process.
void initCurlOnce();

// A transfer handle with its own connection cache; idle slots are pooled between calls so
// that a later call finds the connections an earlier one left open.
struct Slot {
  MultiHandle multi;
  EasyHandle easy;
  // Declared after `multi`: the easy handle goes first when a slot is destroyed.
};

// The redirect statuses that are followed when they carry a Location.
bool isFollowedRedirect(int status);

// What one hop sends.
struct HopRequest {
  const boost::urls::url* url = nullptr;
  bool isPost = true;
  std::string_view body;
  std::optional<std::string> authorization;  // the whole header line
  std::optional<std::string> referer;
};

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
  bool finalHeaders = false;           // the final reply's header block is complete
  bool readBody = false;               // its body goes to the reader
  bool stop = false;                   // we have what we need; end the transfer
  std::string contentEncoding;         // the reply's Content-Encoding values, joined
  std::unique_ptr<GzipStream> gunzip;  // set when that is gzip: the body is inflated
};

// The header lines of a hop to `target` (the URL as libcurl gets it), ending with the
// User-Agent line, whose node `t` keeps so that onConnected can name the HTTP version.
Slist requestHeaders(const HopRequest& hop, const boost::urls::url& target, Transfer& t);

// libcurl's header, body and pre-request callbacks; their user data is a Transfer.
std::size_t onHeader(char* data, std::size_t size, std::size_t count, void* user);
std::size_t onBody(char* data, std::size_t size, std::size_t count, void* user);
int onConnected(void* user, char*, char*, int, int);

}  // namespace remote
