// Reading the built-in gettext catalogs through Boost.Locale's message facets.
#include "pages/catalog.h"

#include <boost/locale/gnu_gettext.hpp>
#include <boost/locale/message.hpp>
#include <locale>
#include <vector>

#include "pages/embedded_catalogs.h"

namespace pages {

namespace {

// The compiled catalog for a file Boost.Locale asks for ("built-in/ru/LC_MESSAGES/storefront.mo").
std::vector<char> builtInFile(const std::string& path, const std::string&) {
  for (const EmbeddedCatalog& c : embeddedCatalogs()) {
    const std::string want = "built-in/" + std::string(c.folder) + "/LC_MESSAGES/storefront.mo";
    if (path == want) {
      return std::vector<char>(c.mo.begin(), c.mo.end());
    }
  }
  // An empty result tells Boost.Locale that there is no such file.
  return {};
}

// One locale per language whose only facet of ours is its message catalog; made once.
const std::array<std::locale, kLangs.size()>& locales() {
  // A function-local static is built on first use, even with several threads, and lives until
  // exit, so pointers into its catalogs outlast each call.
  static const std::array<std::locale, kLangs.size()> made = [] {
    std::array<std::locale, kLangs.size()> out;
    for (const LangInfo& l : kLangs) {
      boost::locale::gnu_gettext::messages_info messages;
      std::string_view folder = l.catalog;
      // "zh_CN" splits into language "zh" and country "CN"; "ru" has no underscore, so it is all
      // language.
      auto underscore = folder.find('_');
      messages.language = std::string(folder.substr(0, underscore));
      if (underscore != std::string_view::npos) {
        messages.country = std::string(folder.substr(underscore + 1));
      }
      messages.encoding = "UTF-8";
      // The first domain gets id 0, the id lookUp() passes.
      messages.domains.emplace_back("storefront");
      messages.paths.emplace_back("built-in");
      messages.callback = builtInFile;
      // Stored by enum value, because lookUp() indexes with the Lang itself.
      out[static_cast<std::size_t>(l.lang)] =
          std::locale(std::locale::classic(),
                      boost::locale::gnu_gettext::create_messages_facet<char>(messages));
    }
    return out;
  }();
  return made;
}

const char* lookUp(Lang lang, std::string_view english) {
  // The facet needs a null-terminated id, which a string_view does not promise.
  const std::string id(english);
  const auto& facet = std::use_facet<boost::locale::message_format<char>>(
      locales()[static_cast<std::size_t>(lang)]);
  // Null when the catalog lacks the text; otherwise a pointer into the catalog, not into `id`.
  return facet.get(0, nullptr, id.c_str());
}

}  // namespace

std::string_view tr(Lang lang, std::string_view english) {
  if (lang == Lang::kEn) {
    return english;
  }
  const char* found = lookUp(lang, english);
  // The fallback is the caller's own view, so translate() in localize.cpp can compare data
  // pointers and skip the copy.
  return found != nullptr && *found != '\0' ? std::string_view(found) : english;
}

bool translated(Lang lang, std::string_view english) {
  // Unlike tr(), English gets no shortcut here and is looked up too.
  const char* found = lookUp(lang, english);
  return found != nullptr && *found != '\0';
}

std::string fill(std::string_view text, std::string_view name, std::string_view value) {
  std::string out(text);
  const std::string mark = "{" + std::string(name) + "}";
  // The search resumes after the inserted value, so a value containing the mark cannot loop
  // forever: with "Hi {a}!" and value "{a}", the match at 3 continues from 6.
  for (auto at = out.find(mark); at != std::string::npos; at = out.find(mark, at + value.size())) {
    out.replace(at, mark.size(), value);
  }
  return out;
}

}  // namespace pages
