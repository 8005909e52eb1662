// Request routing: cleaning, matching, and the router's own replies.
#include "server/router.h"

#include <algorithm>
#include <boost/container/small_vector.hpp>

#include "http/replies.h"
#include "http/text.h"

namespace server {

// Turns a request into a Decision and carries it out. handle stores each pattern split by
// pathSegments; decide cleans the request's path, splits it by the same rules and lets find pick a
// route. lane and route each call decide afresh, so the answer must depend only on the request and
// the table. The table has no lock and decisions point into its vector, so all routes must be
// registered before requests are served.
std::vector<std::string> pathSegments(std::string_view escapedPath) {
  std::vector<std::string> out;
  if (!escapedPath.empty() && escapedPath.front() == '/') {
    escapedPath.remove_prefix(1);
  }
  // Yields one segment more than there are slashes left, so "/" gives {""} and "/a/" gives {"a",
  // ""}.
  while (true) {
    std::size_t slash = escapedPath.find('/');
    std::string_view seg = escapedPath.substr(0, slash);
    // Decoding comes after the split, so an escaped slash cannot start a new segment.
    auto decoded = http::percentDecode(seg, false);
    out.push_back(decoded ? std::move(*decoded) : std::string(seg));
    if (slash == std::string_view::npos) {
      break;
    }
    escapedPath.remove_prefix(slash + 1);
  }
  return out;
}

// An exact pattern wins at once, wherever it stands in the table. Otherwise the prefix with the
// most fixed segments wins: "/static/css/" (2) beats "/static/" (1) for "/static/css/a". Of equal
// prefixes the one registered first stays. `exact` is set only for an exact pattern, not for a
// prefix or the catch-all.
const Router::Route* Router::find(std::span<const std::string_view> segments, bool& exact) const {
  const Route* best = nullptr;
  std::size_t bestLen = 0;
  exact = false;
  for (const auto& route : routes_) {
    const auto& ps = route.segments;
    // Tested before the exact case, because handle leaves `prefix` false for "/", which would then
    // match only the root.
    if (route.pattern == "/") {
      if (!best) {
        best = &route;  // the catch-all, unless something better matches
      }
      continue;
    }
    if (!route.prefix) {
      // This form of std::equal compares the lengths too, so a longer path does not match on its
      // beginning.
      if (std::equal(segments.begin(), segments.end(), ps.begin(), ps.end())) {
        exact = true;
        return &route;
      }
      continue;
    }
    // Prefix pattern "/static/" has segments {"static", ""}: the path must start
    // with every segment but the last and have at least one segment more.
    std::size_t fixed = ps.size() - 1;
    // With "/static/" fixed is 1: the path "/static" has one segment and is passed over,
    // "/static/" has two and goes on.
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

namespace {

// Segment views of a path: straight into the path when it holds no escape, else into
// decoded copies. Short paths need no allocation.
class Segments {
 public:
  explicit Segments(std::string_view escapedPath) {
    // The views point into decoded_ here and into the caller's path below, so that path must
    // outlive this object, and a copy of the object would still view the first one's strings.
    if (escapedPath.find('%') != std::string_view::npos) {
      decoded_ = pathSegments(escapedPath);
      views_.assign(decoded_.begin(), decoded_.end());
      return;
    }
    if (!escapedPath.empty() && escapedPath.front() == '/') {
      escapedPath.remove_prefix(1);
    }
    while (true) {
      std::size_t slash = escapedPath.find('/');
      views_.push_back(escapedPath.substr(0, slash));
      if (slash == std::string_view::npos) {
        break;
      }
      escapedPath.remove_prefix(slash + 1);
    }
  }
  std::span<const std::string_view> views() const { return {views_.data(), views_.size()}; }

 private:
  std::vector<std::string> decoded_;
  boost::container::small_vector<std::string_view, 8> views_;
};

// True when cleaning would leave the path as it is: rooted, and no empty, "." or ".."
// segment except an empty last one (a trailing slash).
bool isClean(std::string_view path) {
  if (path.empty() || path.front() != '/') {
    return false;
  }
  std::size_t i = 1;
  while (true) {
    std::size_t slash = path.find('/', i);
    // For "/" i equals the size, which substr allows; the segment is then empty and the path
    // counts as clean.
    std::string_view seg = path.substr(i, slash == std::string_view::npos ? slash : slash - i);
    if (slash == std::string_view::npos) {
      return seg != "." && seg != "..";
    }
    if (seg.empty() || seg == "." || seg == "..") {
      return false;
    }
    i = slash + 1;
  }
}

}  // namespace

// The result views the stored pattern, so it holds only while the table is unchanged. No cleaning
// or redirect happens here.
std::string_view Router::match(std::string_view escapedPath) const {
  bool exact = false;
  Segments segments(escapedPath);
  const Route* route = find(segments.views(), exact);
  return route ? std::string_view(route->pattern) : std::string_view();
}

void Router::handle(std::string pattern, http::Handler handler, LaneFor lane) {
  Route route;
  // A lone "/" is not marked as a prefix; find treats it as the catch-all.
  route.prefix = pattern.size() > 1 && pattern.back() == '/';
  // Must come before the pattern is moved away.
  route.segments = pathSegments(pattern);
  route.pattern = std::move(pattern);
  route.handler = std::move(handler);
  route.lane = std::move(lane);
  routes_.push_back(std::move(route));
}

// Checks run in a fixed order: "*", the added slash, the cleaned path, then the route found. An
// unclean path is therefore redirected even when no route takes it.
Router::Decision Router::decide(const http::Request& r) const {
  Decision d;
  if (r.target == "*") {
    d.what = Decision::kStar;
    return d;
  }
  // CONNECT skips cleaning and its redirect, but the slash redirect below still applies to it.
  const bool connect = r.method == "CONNECT";
  // Most paths are already clean: they are used as they stand, without a copy.
  std::string cleaned;
  std::string_view path = r.rawPath;
  if (!connect && !isClean(path)) {
    cleaned = http::cleanRequestPath(r.rawPath);
    path = cleaned;
  }
  Segments segments(path);
  const auto views = segments.views();
  bool exact = false;
  d.route = find(views, exact);
  // "/static" goes to "/static/" when only the prefix is registered, even if the catch-all would
  // take it; an exact "/static" route keeps it. As this precedes the cleaning redirect, a path
  // that cleans to "/static" needs one redirect, not two.
  if (!exact && !path.empty() && path.back() != '/') {
    // A prefix pattern that is this path plus a slash redirects there.
    for (const auto& candidate : routes_) {
      const auto& cs = candidate.segments;
      if (candidate.prefix && cs.size() == views.size() + 1 && cs.back().empty() &&
          std::equal(views.begin(), views.end(), cs.begin())) {
        d.what = Decision::kRedirect;
        d.target = candidate.pattern;
        return d;
      }
    }
  }
  if (!connect && path != r.rawPath) {
    d.what = Decision::kRedirect;
    d.target = path;
    return d;
  }
  d.what = d.route == nullptr ? Decision::kNotFound : Decision::kHandler;
  return d;
}

http::Lane Router::lane(http::Request& r) const {
  const Decision d = decide(r);
  // The router's own replies have no route, so the kind is tested before the pointer is used.
  if (d.what != Decision::kHandler || !d.route->lane) {
    return {};
  }
  return d.route->lane(r);
}

void Router::busy(http::Response& w, const http::Request& r) const {
  if (!busy_) {
    Site::busy(w, r);
  } else {
    busy_(w, const_cast<http::Request&>(r));
  }
  if (finish_) {
    finish_(w, r);
  }
}

void Router::serve(http::Response& w, http::Request& r) const {
  route(w, r);
  if (finish_) {
    finish_(w, r);
  }
}

void Router::route(http::Response& w, http::Request& r) const {
  const Decision d = decide(r);
  switch (d.what) {
    case Decision::kStar:
      if (r.version >= 11) {
        w.headers.set("Connection", "close");
      }
      w.status = 400;
      return;
    case Decision::kRedirect: {
      std::string target = d.target;
      if (!r.rawQuery.empty()) {
        target.append("?").append(r.rawQuery);
      }
      // 307 makes the client repeat the same method and body at the new place.
      http::redirect(w, r, target, 307);
      return;
    }
    case Decision::kNotFound:
      http::error(w, 404, "404 page not found");
      return;
    case Decision::kHandler:
      w.servedBy = d.route->pattern;
      d.route->handler(w, r);
      return;
  }
}

}  // namespace server
