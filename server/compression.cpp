// Compressing HTML replies: once per fixed page, at a modest level for large per-user ones.
#include "server/compression.h"

#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>

#include "common/ascii.h"
#include "http/gzip.h"

namespace server {

namespace {

// Bodies shorter than this gain too little to be worth the work.
constexpr std::size_t kMinBytes = 256;
// Bodies up to this size are kept compressed (the fixed pages: home, sign-in, register,
// busy, each in every language); larger ones, and a signed-in visitor's own pages (200 with
// no-store: they carry the visitor's e-mail or a fresh buy-form token, so no two are alike),
// are compressed each time.
constexpr std::size_t kKeptBodyBytes = 16 * 1024;
constexpr std::size_t kKeptEntries = 256;
// zlib levels: the kept pages are compressed once, so as small as it gets; a cabinet at a
// level that costs little time for most of the gain.
constexpr int kKeptLevel = 9;
constexpr int kLargeLevel = 4;

class Kept {
 public:
  std::shared_ptr<const std::string> find(const std::string& body, std::size_t hash) const {
    std::shared_lock lock(mu_);
    auto it = entries_.find(hash);
    if (it == entries_.end() || it->second.body != body) {
      return nullptr;
    }
    return it->second.gzipped;
  }
  void keep(const std::string& body, std::size_t hash, std::shared_ptr<const std::string> gz) {
    std::unique_lock lock(mu_);
    if (entries_.size() >= kKeptEntries) {
      entries_.clear();  // pages that vary this much are not the fixed ones: start over
    }
    entries_[hash] = Entry{body, std::move(gz)};
  }

 private:
  struct Entry {
    std::string body;
    std::shared_ptr<const std::string> gzipped;
  };
  mutable std::shared_mutex mu_;  // guards entries_
  std::unordered_map<std::size_t, Entry> entries_;
};

Kept& kept() {
  static Kept k;
  return k;
}

// Adds Accept-Encoding to the reply's Vary; the pages' usual value without building a string.
void varyByEncoding(http::Response& w) {
  std::string_view vary = w.headers.get("Vary");
  if (vary.empty()) {
    w.headers.set("Vary", "Accept-Encoding");
  } else if (vary == "Accept-Language, Cookie") {
    w.headers.set("Vary", "Accept-Language, Cookie, Accept-Encoding");
  } else {
    w.headers.set("Vary", std::string(vary) + ", Accept-Encoding");
  }
}

}  // namespace

void compressHtml(http::Response& w, const http::Request& r) {
  std::string_view type = w.headers.get("Content-Type");
  if (w.file || !common::equalsIgnoreCase(type.substr(0, 9), "text/html")) {
    return;
  }
  varyByEncoding(w);
  if (w.body.size() < kMinBytes || !w.headers.get("Content-Encoding").empty() ||
      !http::acceptsGzip(r.headers.get("Accept-Encoding"))) {
    return;
  }
  std::string compressed;
  const bool visitorsOwn =
      w.status == 200 && w.headers.get("Cache-Control").find("no-store") != std::string_view::npos;
  if (w.body.size() <= kKeptBodyBytes && !visitorsOwn) {
    const std::size_t hash = std::hash<std::string_view>{}(w.body);
    if (auto found = kept().find(w.body, hash)) {
      compressed = *found;
    } else {
      auto made = std::make_shared<const std::string>(http::gzip(w.body, kKeptLevel));
      compressed = *made;
      if (!made->empty()) {
        kept().keep(w.body, hash, std::move(made));
      }
    }
  } else {
    compressed = http::gzip(w.body, kLargeLevel);
  }
  if (compressed.empty()) {
    return;  // not compressed: sent as it is
  }
  w.body = std::move(compressed);
  w.headers.set("Content-Encoding", "gzip");
}

}  // namespace server
