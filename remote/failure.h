// How the purchase client reports a failure: its kind, its one-line text, and how values
// are quoted in that text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace remote {

// What went wrong in a purchase call, for callers that act on a failure rather than show
// it: they never need to match on its text.
enum class FailureKind {
  kNoApiKey,      // API_KEY is empty; nothing was sent
  kBadUrl,        // BaseURL + BuyPath cannot be parsed; nothing was sent
  kExchange,      // no final reply: name lookup, connection, proxy, TLS, a header value,
                  // the scheme, no host, the time limit, a bad Location, too many redirects
  kRemoteStatus,  // the final reply's status is 400 or more
  kBadReply,      // the body cannot be read, is not JSON, or holds the wrong kind of value
  kEmptyConfig,   // "config" is absent, null or empty
};

// A short name of the kind, for log lines ("remote status").
std::string_view kindName(FailureKind kind);

// A failed call: its kind, and the one-line text shown after "API error: ".
struct Failure {
  FailureKind kind = FailureKind::kExchange;
  std::string text;
};

// `text` in double quotes; quotation mark and backslash escaped, unprintable characters
// and bytes outside well-formed UTF-8 written as escapes.
std::string quoteText(std::string_view text);

// `prefix` and `value` in `digits` lower-case hexadecimal digits ("\\x1b").
std::string hexEscape(std::string_view prefix, std::uint32_t value, int digits);

// The status text of a final reply: for HTTP/1.x everything after the status line's first
// space, leading spaces removed ("404 Not Found"); for HTTP/2, which has no reason phrase,
// the code, a space and the standard phrase for it.
std::string statusText(int status, bool http2, std::string_view statusLine);

// The status text of an HTTP/1.x status line: everything after its first space, leading
// spaces removed.
std::string statusTextFromLine(std::string_view statusLine);

}  // namespace remote
