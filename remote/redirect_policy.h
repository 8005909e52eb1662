// The purchase client's redirect rules across the hops of one call: where the next hop
// goes, with which method and body, and whether it carries "Authorization" and "Referer".
#pragma once

#include <boost/url/url.hpp>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "remote/curl_hop.h"
#include "remote/failure.h"

namespace remote {

// At most this many requests go out in one call.
inline constexpr int kMaxRequests = 10;

// "Post \"URL\": cause", the failure of an exchange that got no final reply.
std::unexpected<Failure> exchangeFailure(std::string_view shownURL, std::string_view cause);

// The rules of one call, from its first URL on.
class RedirectPolicy {
 public:
  explicit RedirectPolicy(boost::urls::url first);

  const boost::urls::url& current() const { return current_; }

  // A failure of the exchange at the current URL.
  std::unexpected<Failure> failHere(std::string_view cause) const;

  // The request for the current URL, or the failure that stops the call before sending.
  // `body` and `apiKey` must outlive the request.
  std::expected<HopRequest, Failure> prepare(std::string_view body, std::string_view apiKey);

  // Moves on to the Location of redirect reply number `requests`, or fails: a Location
  // that cannot be resolved, or the last redirect allowed.
  std::expected<void, Failure> follow(const Transfer& reply, int requests);

 private:
  boost::urls::url current_;
  std::optional<boost::urls::url> previous_;
  std::string firstHost_;
  bool firstHttps_;
  bool isPost_ = true;
  bool authorizationDropped_ = false;
};

}  // namespace remote
