// The message catalogs (GNU gettext, compiled from locale/*/LC_MESSAGES/storefront.po and
// built into the binary): the translations of the texts pages show.
#pragma once

#include <string>
#include <string_view>

#include "pages/language.h"

namespace pages {

// The translation of `english` into `lang`: the catalog's text, or `english` itself for
// English and for a text the catalog lacks. The view stays valid for the process's life.
std::string_view tr(Lang lang, std::string_view english);

// True when the catalog of `lang` holds a translation of `english`.
bool translated(Lang lang, std::string_view english);

// `text` with each "{name}" replaced by `value`.
std::string fill(std::string_view text, std::string_view name, std::string_view value);

}  // namespace pages
