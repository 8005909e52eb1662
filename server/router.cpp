// Request routing: cleaning, matching, and the router's own replies.
#include "server/router.h"

#include "http/replies.h"
#include "http/text.h"

namespace server {

std::vector<std::string> pathSegments(std::string_view escapedPath) {
  std::vector<std::string> out;
  if (!escapedPath.empty() && escapedPath.front() == '/') {
    escapedPath.remove_prefix(1);
  }
  while (true) {
    std::size_t slash = escapedPath.find('/');
    std::string_view seg = escapedPath.substr(0, slash);
    auto decoded = http::percentDecode(seg, false);
    out.push_back(decoded ? std::move(*decoded) : std::string(seg));
    if (slash == std::string_view::npos) {
      break;
    }
    escapedPath.remove_prefix(slash + 1);
  }
  return out;
}

void Router::handle(std::string pattern, http::Handler handler) {
  Route route;
  route.prefix = pattern.size() > 1 && pattern.back() == '/';
  route.segments = pathSegments(pattern);
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  routes_.push_back(std::move(route));
}

const Router::Route* Router::find(const std::vector<std::string>& segments, bool& exact) const {
  const Route* best = nullptr;
  std::size_t bestLen = 0;
  exact = false;
  for (const auto& route : routes_) {
    const auto& ps = route.segments;
    if (route.pattern == "/") {
      if (!best) {
        best = &route;  // the catch-all, unless something better matches
      }
      continue;
    }
    if (!route.prefix) {
      if (segments == ps) {
        exact = true;
        return &route;
      }
      continue;
    }
    // Prefix pattern "/static/" has segments {"static", ""}: the path must start
    // with every segment but the last and have at least one segment more.
    std::size_t fixed = ps.size() - 1;
    if (segments.size() <= fixed) {
      continue;
    }
    bool ok = true;
    for (std::size_t i = 0; i < fixed && ok; ++i) {
      ok = segments[i] == ps[i];
    }
    if (ok && (best == nullptr || best->pattern == "/" || fixed > bestLen)) {
      best = &route;
      bestLen = fixed;
    }
  }
  return best;
}

std::string_view Router::match(std::string_view escapedPath) const {
  bool exact = false;
  const Route* route = find(pathSegments(escapedPath), exact);
  return route ? std::string_view(route->pattern) : std::string_view();
}

void Router::serve(http::Response& w, http::Request& r) const {
  if (r.target == "*") {
    if (r.version >= 11) {
      w.headers.set("Connection", "close");
    }
    w.status = 400;
    return;
  }
  const bool connect = r.method == "CONNECT";
  const std::string path = connect ? r.rawPath : http::cleanRequestPath(r.rawPath);
  const std::string query = r.rawQuery.empty() ? std::string() : "?" + r.rawQuery;
  auto segments = pathSegments(path);
  bool exact = false;
  const Route* route = find(segments, exact);

  if (!exact && !path.empty() && path.back() != '/') {
    auto withSlash = segments;
    withSlash.emplace_back();
    for (const auto& candidate : routes_) {
      if (candidate.prefix && candidate.segments == withSlash) {
        http::redirect(w, r, candidate.pattern + query, 307);
        return;
      }
    }
  }
  if (!connect && path != r.rawPath) {
    http::redirect(w, r, path + query, 307);
    return;
  }
  if (route == nullptr) {
    http::error(w, 404, "404 page not found");
    return;
  }
  route->handler(w, r);
}

}  // namespace server
