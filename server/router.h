// The route table and what the router answers itself: the "*" target, path
// cleaning and its redirects, and matching of exact and prefix patterns.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace server {

// Where a route's request runs: on its loop at once (no lane) or on an executor.
using LaneFor = std::function<http::Lane(http::Request& r)>;

class Router final : public http::Site {
 public:
  // Registers `handler` for `pattern`: one ending in "/" takes its path and every
  // path below it, any other exactly its path. `lane` says where its requests run,
  // on the loop when empty.
  void handle(std::string pattern, http::Handler handler, LaneFor lane = {});
  // The reply to a request whose lane is full; the server's plain one when unset.
  void setBusy(http::Handler busy) { busy_ = std::move(busy); }
  // Run on every reply the router makes (handlers', its own, busy), last.
  void setFinish(std::function<void(http::Response&)> finish) { finish_ = std::move(finish); }

  // Routes one request.
  void serve(http::Response& w, http::Request& r) const override;
  // Where the request's route runs it; the router's own replies run on the loop.
  http::Lane lane(http::Request& r) const override;
  void busy(http::Response& w, const http::Request& r) const override;
  // Told of every request's outcome (the request log, metrics); it runs on the event loop,
  // so it must be quick. Set before serving.
  void setObserver(std::function<void(const http::Exchanged&)> observer) {
    observer_ = std::move(observer);
  }
  bool observes() const override { return static_cast<bool>(observer_); }
  void exchanged(const http::Exchanged& e) const override { observer_(e); }

  // The pattern that takes an (escaped, cleaned) path, or empty when none does.
  // Escapes inside each segment are decoded before comparing.
  std::string_view match(std::string_view escapedPath) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // of the pattern, "" last for a prefix pattern
    bool prefix = false;
    http::Handler handler;
    LaneFor lane;
  };
  const Route* find(std::span<const std::string_view> segments, bool& exact) const;
  // What the router does with a request: run a route's handler, or answer itself.
  struct Decision {
    enum What { kHandler, kStar, kRedirect, kNotFound } what = kNotFound;
    const Route* route = nullptr;
    std::string target;  // of a redirect, before the query
  };
  Decision decide(const http::Request& r) const;
  void route(http::Response& w, http::Request& r) const;
  std::vector<Route> routes_;
  http::Handler busy_;
  std::function<void(http::Response&)> finish_;
  std::function<void(const http::Exchanged&)> observer_;
};

// The decoded segments of an escaped path ("/a/b%2Fc/" -> {"a", "b/c", ""});
// an undecodable segment is kept as sent.
std::vector<std::string> pathSegments(std::string_view escapedPath);

}  // namespace server
