// Liveness and readiness answers.
#include "server/health.h"

#include "http/replies.h"

namespace server {

namespace {

// Answers liveness and readiness probes with short replies that must not be cached. Both handlers
// first call readOnly, which sends the 405 itself, so a caller has to stop when it returns false.
// readyz then turns the first reason from notReady into a 503, with draining tested before
// templates and the store.
void plain(http::Response& w, int status, std::string_view text) {
  http::error(w, status, text);
  w.headers.set("Cache-Control", "no-store");
}

bool readOnly(http::Response& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    return true;
  }
  plain(w, 405, "GET or HEAD");
  w.headers.set("Allow", "GET, HEAD");
  return false;
}

}  // namespace

std::string Readiness::notReady() {
  if (draining_.load()) {
    return "draining";
  }
  if (!templates_.load()) {
    return "templates not loaded";
  }
  if (storeCheck_) {
    // One check at a time and at most one per period: a flood of probes costs the store
    // nothing more.
    std::lock_guard lock(checkMu_);
    const auto now = std::chrono::steady_clock::now();
    // checked_ forces the first check, whatever checkedAt_ holds.
    if (!checked_ || now - checkedAt_ >= every_) {
      auto ok = storeCheck_();
      if (!ok && !storeFailing_ && log_) {
        log_("readiness: the store does not take writes: " + ok.error());
      } else if (ok && storeFailing_ && log_) {
        log_("readiness: the store takes writes again");
      }
      storeFailing_ = !ok;
      // The clock is read again so that the period runs from the end of the check; probes that
      // waited on the lock during a slow one reuse its result.
      checkedAt_ = std::chrono::steady_clock::now();
      checked_ = true;
    }
    if (storeFailing_) {
      return "store does not take writes";
    }
  }
  return {};
}

void Readiness::healthz(http::Response& w, http::Request& r) {
  if (readOnly(w, r)) {
    plain(w, 200, "ok");
  }
}

void Readiness::readyz(http::Response& w, http::Request& r) {
  if (!readOnly(w, r)) {
    return;
  }
  const std::string problem = notReady();
  if (problem.empty()) {
    plain(w, 200, "ok");
  } else {
    plain(w, 503, problem);
  }
}

}  // namespace server
