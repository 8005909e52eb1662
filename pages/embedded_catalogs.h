// The compiled message catalogs built into the binary (the build generates their definition
// from locale/*/LC_MESSAGES/storefront.po with msgfmt).
#pragma once

#include <span>
#include <string_view>

namespace pages {

struct EmbeddedCatalog {
  std::string_view folder;  // "ru", "zh_CN"
  std::string_view mo;      // the .mo file's bytes
};

std::span<const EmbeddedCatalog> embeddedCatalogs();

}  // namespace pages
