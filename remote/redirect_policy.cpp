// The purchase client's redirect rules across the hops of one call: where the next hop
// goes, with which method and body, and whether it carries "Authorization" and "Referer".
#include "remote/redirect_policy.h"

#include <algorithm>
#include <utility>

#include "common/ascii.h"
#include "remote/url_rules.h"

namespace remote {

namespace {

// A header value that HTTP allows: no control character other than tab.
bool validHeaderValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7F;
  });
}

}  // namespace

std::unexpected<Failure> exchangeFailure(std::string_view shownURL, std::string_view cause) {
  return std::unexpected(
      Failure{FailureKind::kExchange, "Post " + quoteText(shownURL) + ": " + std::string(cause)});
}

RedirectPolicy::RedirectPolicy(boost::urls::url first)
    : current_(std::move(first)),
      firstHost_(comparableHost(current_)),
      firstHttps_(common::toLower(current_.scheme()) == "https") {}

std::unexpected<Failure> RedirectPolicy::failHere(std::string_view cause) const {
  return exchangeFailure(displayURL(current_), cause);
}

std::expected<HopRequest, Failure> RedirectPolicy::prepare(std::string_view body,
                                                           std::string_view apiKey) {
  const std::string scheme = common::toLower(current_.scheme());
  if (scheme != "http" && scheme != "https") {
    return failHere("unsupported protocol scheme " + quoteText(current_.scheme()));
  }
  if (!authorizationDropped_ && !isDomainOrSubdomain(comparableHost(current_), firstHost_)) {
    authorizationDropped_ = true;
  }
  // The key never travels in clear when the service was reached over HTTPS.
  const bool sendAuthorization = !authorizationDropped_ && !(firstHttps_ && scheme == "http");
  if (sendAuthorization && !validHeaderValue(apiKey)) {
    return failHere("invalid header value for \"Authorization\"");
  }
  if (!current_.has_authority() || current_.encoded_host().empty()) {
    return failHere("no host in request URL");
  }
  HopRequest hop;
  hop.url = &current_;
  hop.isPost = isPost_;
  hop.body = isPost_ ? body : std::string_view();
  if (sendAuthorization) {
    hop.authorization = "Authorization: Bearer " + std::string(apiKey);
  }
  if (previous_ && !(common::toLower(previous_->scheme()) == "https" && scheme == "http")) {
    hop.referer = refererValue(*previous_);
  }
  return hop;
}

std::expected<void, Failure> RedirectPolicy::follow(const Transfer& reply, int requests) {
  const std::string& location = reply.location;
  auto next = resolveLocation(current_, location);
  if (!next) {
    return failHere("failed to parse Location header " + quoteText(location) + ": " + next.error());
  }
  if (requests >= kMaxRequests) {
    return exchangeFailure(location,
                           "stopped after " + std::to_string(kMaxRequests) + " redirects");
  }
  if (reply.status == 301 || reply.status == 302 || reply.status == 303) {
    isPost_ = false;  // GET without body and without Content-Type from here on
  }
  previous_ = std::move(current_);
  current_ = std::move(*next);
  return {};
}

}  // namespace remote
