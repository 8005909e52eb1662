// The page template set (ctemplate, HTML auto-escaping forced on) and the data pages are filled with.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "store/records.h"

namespace ctemplate {
class TemplateCache;
}

namespace pages {

// What one page shows. Every key a template can read is here; an absent (nullopt)
// key tests false and prints as nothing.
//
// Template rule: a key with a non-empty value shows the section of its name
// ({{#Error}}...{{/Error}}); an absent or empty key shows the section "No" + key
// ({{#NoEmail}}, {{#NoPurchases}}). Each purchase of "Purchases" is a section
// entry with Email, Plan, ConfigRaw, CreatedAt (readable local time), CreatedAtISO,
// Number (1-based), FileName (a .conf download name) and QR (inline SVG).
struct PageData {
  std::optional<std::string> Title;
  std::optional<std::string> Email;
  std::optional<std::string> Error;
  std::optional<std::vector<store::PurchasePtr>> Purchases;
};

class TemplateSet {
 public:
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  ~TemplateSet();

  // Loads every "*.html" directly inside `dir`, each under its file name. The
  // failure's text carries the engine's own message.
  static std::expected<TemplateSet, std::string> load(const std::filesystem::path& dir);

  // Expands the named template with `data`; nothing is returned on failure.
  std::expected<std::string, std::string> execute(std::string_view name,
                                                  const PageData& data) const;

 private:
  TemplateSet();
  std::unique_ptr<ctemplate::TemplateCache> cache_;
  // For each template, the names of the templates it includes ({{>name}}).
  std::map<std::string, std::vector<std::string>, std::less<>> includes_;
  // Templates whose includes are all present.
  std::set<std::string, std::less<>> expandable_;
};

}  // namespace pages
