// The static route's HTTP rules for byte ranges (Range) and conditional requests
// (If-Match, If-Unmodified-Since, If-None-Match, If-Modified-Since, If-Range), RFC 9110.
#include "server/range_conditions.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

#include "common/ascii.h"
#include "http/date.h"

namespace server {
namespace {

// A non-empty run of decimal digits that fits in 64 bits.
std::optional<std::uint64_t> parseDecimal(std::string_view s) {
  if (s.empty()) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  for (char c : s) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
      return std::nullopt;
    }
    value = value * 10 + digit;
  }
  return value;
}

// Calls `f` with each trimmed, non-empty member of a comma-separated list;
// commas inside quoted strings do not split.
template <typename F>
void forEachMember(std::string_view list, F&& f) {
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= list.size(); ++i) {
    if (i < list.size()) {
      if (list[i] == '"') {
        quoted = !quoted;
      }
      if (quoted || list[i] != ',') {
        continue;
      }
    }
    std::string_view member = common::trimOws(list.substr(start, i - start));
    if (!member.empty()) {
      f(member);
    }
    start = i + 1;
  }
}

// Every line of a header field as one list; empty when the field is absent or blank.
std::string joinedField(const http::Headers& headers, std::string_view name) {
  std::string out;
  for (std::string_view value : headers.all(name)) {
    if (common::trimOws(value).empty()) {
      continue;
    }
    if (!out.empty()) {
      out += ',';
    }
    out += value;
  }
  return out;
}

// True when the list holds "*", the only entity-tag condition that a resource
// without entity tags can meet.
bool listHasStar(std::string_view list) {
  bool star = false;
  forEachMember(list, [&](std::string_view member) { star = star || member == "*"; });
  return star;
}

std::optional<std::time_t> dateField(const http::Headers& headers, std::string_view name) {
  std::string_view value = common::trimOws(headers.get(name));
  if (value.empty()) {
    return std::nullopt;
  }
  return http::parseHttpDate(value);
}

bool isGetOrHead(std::string_view method) { return method == "GET" || method == "HEAD"; }

// If-Range holds only for a date equal to the file's modification time; an entity
// tag never matches, since files carry none.
bool ifRangeHolds(std::string_view value, std::time_t modified) {
  value = common::trimOws(value);
  if (value.starts_with('"') || value.starts_with("W/")) {
    return false;
  }
  auto date = http::parseHttpDate(value);
  return date && modified != 0 && *date == modified;
}

}  // namespace

RangeRequest parseRange(std::string_view header, std::uint64_t size) {
  const RangeRequest whole;
  header = common::trimOws(header);
  std::size_t eq = header.find('=');
  if (eq == std::string_view::npos || !common::equalsIgnoreCase(header.substr(0, eq), "bytes")) {
    return whole;
  }
  std::vector<ByteRange> ranges;
  bool anySpec = false;
  bool malformed = false;
  forEachMember(header.substr(eq + 1), [&](std::string_view piece) {
    anySpec = true;
    std::size_t dash = piece.find('-');
    if (dash == std::string_view::npos) {
      malformed = true;
      return;
    }
    std::string_view first = common::trimOws(piece.substr(0, dash));
    std::string_view last = common::trimOws(piece.substr(dash + 1));
    if (first.empty()) {
      // A suffix: the last N bytes, all of them when N exceeds the size.
      auto suffix = parseDecimal(last);
      if (!suffix) {
        malformed = true;
        return;
      }
      if (*suffix == 0 || size == 0) {
        return;
      }
      std::uint64_t length = std::min(*suffix, size);
      ranges.push_back({size - length, length});
      return;
    }
    auto start = parseDecimal(first);
    std::optional<std::uint64_t> end = std::numeric_limits<std::uint64_t>::max();
    if (!last.empty()) {
      end = parseDecimal(last);
    }
    if (!start || !end || *end < *start) {
      malformed = true;
      return;
    }
    if (*start >= size) {
      return;
    }
    std::uint64_t stop = std::min(*end, size - 1);
    ranges.push_back({*start, stop - *start + 1});
  });
  if (malformed || !anySpec || size == 0) {
    return whole;
  }
  if (ranges.empty()) {
    return {RangeRequest::Kind::kUnsatisfiable, {}};
  }
  std::uint64_t total = 0;
  for (const ByteRange& range : ranges) {
    total += range.length;
    if (total > size) {
      return whole;
    }
  }
  return {RangeRequest::Kind::kPartial, std::move(ranges)};
}

std::string contentRange(const ByteRange& range, std::uint64_t size) {
  return "bytes " + std::to_string(range.start) + "-" +
         std::to_string(range.start + range.length - 1) + "/" + std::to_string(size);
}

bool notModifiedSince(const http::Headers& headers, std::string_view method, std::time_t modified) {
  if (!isGetOrHead(method) || modified == 0) {
    return false;
  }
  auto since = dateField(headers, "If-Modified-Since");
  return since && modified <= *since;
}

ConditionResult evaluateConditions(const http::Headers& headers, std::string_view method,
                                   std::time_t modified) {
  std::string ifMatch = joinedField(headers, "If-Match");
  if (!ifMatch.empty()) {
    // "*" holds only standing alone; tags never match, and a list mixing them is invalid.
    if (common::trimOws(ifMatch) != "*") {
      return {Precondition::kFailed, false};
    }
  } else if (modified != 0) {
    auto since = dateField(headers, "If-Unmodified-Since");
    if (since && modified > *since) {
      return {Precondition::kFailed, false};
    }
  }

  std::string ifNoneMatch = joinedField(headers, "If-None-Match");
  if (!ifNoneMatch.empty()) {
    if (listHasStar(ifNoneMatch)) {
      return {isGetOrHead(method) ? Precondition::kNotModified : Precondition::kFailed, false};
    }
  } else if (notModifiedSince(headers, method, modified)) {
    return {Precondition::kNotModified, false};
  }

  ConditionResult result;
  std::string_view ifRange = headers.get("If-Range");
  if (!common::trimOws(headers.get("Range")).empty() && !common::trimOws(ifRange).empty()) {
    result.rangeAllowed = ifRangeHolds(ifRange, modified);
  }
  return result;
}

}  // namespace server
