// Choosing a page language: the cookie, then Accept-Language by quality values.
#include "pages/language.h"

#include <algorithm>

#include "common/ascii.h"
#include "http/cookies.h"
#include "http/headers.h"

namespace pages {

namespace {

bool startsWithTag(std::string_view range, std::string_view primary) {
  return range.size() >= primary.size() &&
         common::equalsIgnoreCase(range.substr(0, primary.size()), primary) &&
         (range.size() == primary.size() || range[primary.size()] == '-');
}

// Which of our languages a language range asks for, if any. Chinese is offered in
// Simplified script only: ranges naming Traditional script or its regions do not match.
std::optional<Lang> langOfRange(std::string_view range) {
  for (Lang l : {Lang::kEn, Lang::kRu, Lang::kFa, Lang::kTr}) {
    if (startsWithTag(range, info(l).tag)) {
      return l;
    }
  }
  if (!startsWithTag(range, "zh")) {
    return std::nullopt;
  }
  std::string_view rest = range.substr(2);
  for (std::string_view traditional : {"-hant", "-tw", "-hk", "-mo"}) {
    if (startsWithTag(rest, traditional)) {
      return std::nullopt;
    }
  }
  return Lang::kZh;
}

}  // namespace

std::optional<Lang> langOfTag(std::string_view tag) {
  for (const LangInfo& l : kLangs) {
    if (common::equalsIgnoreCase(tag, l.tag)) {
      return l.lang;
    }
  }
  return std::nullopt;
}

Lang negotiate(std::string_view header) {
  Lang best = Lang::kEn;
  int bestQ = 0;
  int wildcardQ = -1;
  http::forEachWeighted(header, [&](std::string_view range, int q) {
    if (range.empty() || q <= 0) {
      return;
    }
    if (range == "*") {
      wildcardQ = std::max(wildcardQ, q);
      return;
    }
    auto lang = langOfRange(range);
    if (lang && q > bestQ) {
      best = *lang;
      bestQ = q;
    }
  });
  // "*" stands for any language not named: English, our default, when it ranks higher.
  if (wildcardQ > bestQ) {
    return Lang::kEn;
  }
  return best;
}

std::optional<Lang> statedLanguage(const http::Request& r) {
  if (auto cookie = http::findCookie(r.headers, kLangCookie)) {
    if (auto lang = langOfTag(*cookie)) {
      return lang;
    }
  }
  std::string_view accept = r.headers.get("Accept-Language");
  if (accept.empty()) {
    return std::nullopt;
  }
  return negotiate(accept);
}

}  // namespace pages
