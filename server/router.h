// The route table and what the router answers itself: the "*" target, path
// cleaning and its redirects, and matching of exact and prefix patterns.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"

namespace server {

class Router {
 public:
  // Registers `handler` for `pattern`: one ending in "/" takes its path and every
  // path below it, any other exactly its path.
  void handle(std::string pattern, http::Handler handler);

  // Routes one request.
  void serve(http::Response& w, http::Request& r) const;

  // The pattern that takes an (escaped, cleaned) path, or empty when none does.
  // Escapes inside each segment are decoded before comparing.
  std::string_view match(std::string_view escapedPath) const;

 private:
  struct Route {
    std::string pattern;
    std::vector<std::string> segments;  // of the pattern, "" last for a prefix pattern
    bool prefix = false;
    http::Handler handler;
  };
  const Route* find(std::span<const std::string_view> segments, bool& exact) const;
  std::vector<Route> routes_;
};

// The decoded segments of an escaped path ("/a/b%2Fc/" -> {"a", "b/c", ""});
// an undecodable segment is kept as sent.
std::vector<std::string> pathSegments(std::string_view escapedPath);

}  // namespace server
