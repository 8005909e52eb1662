// Choosing a page language: the cookie, then Accept-Language by quality values.
#include "pages/language.h"

#include "common/ascii.h"
#include "http/cookies.h"

namespace pages {

namespace {

bool isSpace(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) {
    s.remove_prefix(1);
  }
  while (!s.empty() && isSpace(s.back())) {
    s.remove_suffix(1);
  }
  return s;
}

// The quality of a range's parameters ("q=0.5"); 1 without one, -1 when malformed.
int qualityOf(std::string_view params) {
  while (!params.empty()) {
    auto semi = params.find(';');
    std::string_view p = trim(params.substr(0, semi));
    params = semi == std::string_view::npos ? std::string_view() : params.substr(semi + 1);
    if (p.size() < 2 || (p[0] != 'q' && p[0] != 'Q') || p[1] != '=') {
      continue;
    }
    std::string_view v = p.substr(2);
    // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] ), in thousandths.
    if (v.empty() || (v[0] != '0' && v[0] != '1')) {
      return -1;
    }
    int q = (v[0] - '0') * 1000;
    if (v.size() > 1) {
      if (v[1] != '.' || v.size() > 5) {
        return -1;
      }
      int scale = 100;
      for (char c : v.substr(2)) {
        if (c < '0' || c > '9') {
          return -1;
        }
        q += (c - '0') * scale;
        scale /= 10;
      }
    }
    return q > 1000 ? -1 : q;
  }
  return 1000;
}

bool startsWithTag(std::string_view range, std::string_view primary) {
  return range.size() >= primary.size() &&
         common::equalsIgnoreCase(range.substr(0, primary.size()), primary) &&
         (range.size() == primary.size() || range[primary.size()] == '-');
}

// Which of our languages a language range asks for, if any. Chinese is offered in
// Simplified script only: ranges naming Traditional script or its regions do not match.
std::optional<Lang> langOfRange(std::string_view range) {
  for (Lang l : {Lang::En, Lang::Ru, Lang::Fa, Lang::Tr}) {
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
  return Lang::Zh;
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
  Lang best = Lang::En;
  int bestQ = 0;
  int wildcardQ = -1;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view item = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view() : header.substr(comma + 1);
    auto semi = item.find(';');
    std::string_view range = trim(item.substr(0, semi));
    const int q = semi == std::string_view::npos ? 1000 : qualityOf(item.substr(semi + 1));
    if (range.empty() || q <= 0) {
      continue;
    }
    if (range == "*") {
      wildcardQ = std::max(wildcardQ, q);
      continue;
    }
    auto lang = langOfRange(range);
    if (lang && q > bestQ) {
      best = *lang;
      bestQ = q;
    }
  }
  // "*" stands for any language not named: English, our default, when it ranks higher.
  if (wildcardQ > bestQ) {
    return Lang::En;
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
