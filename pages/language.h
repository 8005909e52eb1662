// The languages the pages are offered in, and which one a request asks for: its language
// cookie, else its Accept-Language, else none stated.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

#include "http/request.h"

namespace pages {

enum class Lang : unsigned char { kEn, kRu, kFa, kZh, kTr };

struct LangInfo {
  Lang lang;
  std::string_view tag;      // the BCP 47 tag: <html lang>, the cookie's value
  std::string_view catalog;  // the catalog's folder under locale/
  std::string_view name;     // the language's own name, for the switcher
  bool rtl;
};

inline constexpr std::array<LangInfo, 5> kLangs = {{
    {Lang::kEn, "en", "en", "English", false},
    {Lang::kRu, "ru", "ru", "Русский", false},
    {Lang::kFa, "fa", "fa", "فارسی", true},
    {Lang::kZh, "zh-CN", "zh_CN", "简体中文", false},
    {Lang::kTr, "tr", "tr", "Türkçe", false},
}};

inline const LangInfo& info(Lang l) { return kLangs[static_cast<std::size_t>(l)]; }

// Name of the cookie the language switcher sets.
inline constexpr std::string_view kLangCookie = "lang";

// The language a cookie value names (a tag of kLangs, any letter case).
std::optional<Lang> langOfTag(std::string_view tag);

// The best of our languages for an Accept-Language value: ranges by quality (q=0
// refuses), ties in the order written; English when none matches.
Lang negotiate(std::string_view acceptLanguage);

// The language the request states: a valid language cookie, else its Accept-Language;
// nothing when it states neither (the pages then keep their long-standing English form).
std::optional<Lang> statedLanguage(const http::Request& r);

}  // namespace pages
