// The page template set (ctemplate, HTML auto-escaping forced on) and the data pages are filled
// with.
#pragma once

#include <array>
#include <chrono>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "pages/language.h"
#include "pages/texts.h"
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
// entry with Email, Plan, PlanName and PlanPrice (from the plans on sale; an unknown
// plan has its value as name and no price, showing NoPlanPrice), ConfigRaw, ConfigURL
// (the text percent-encoded for a data: URL), CreatedAt and ValidUntil (local time
// with zone; ValidUntil only for plans on sale) with their ...ISO forms, Number
// (1-based), FileName (a .conf download name), QR (a PNG in base64, with HasQR and its
// QRSize in CSS pixels) and
// the section IsNew on the purchase just made. "Plans" lists the plans on sale
// (Value, Name, Price, Checked on the first); "JustBought" shows with JustBoughtName
// and JustBoughtNumber when the page marks a purchase just made.
//
// Account pages: "Notice" (a success message), "PasswordRule" (shown beside a new password
// field), "ResetOn" (the sign-in page offers password reset), "ResetToken" (the reset
// form's hidden field), "SessionCount" and "Sessions" (each with Began, BeganISO and the
// section Current on the asking one), and for the one-message page "Message" with a link
// "LinkHref"/"LinkText".
//
// Pages in a chosen language ("Language" set) come from the localized templates and also
// read "ErrorDetail" (a fixed English text kept beside the translated error), "Lead" (a
// sentence before the error), "TypedEmail" (what the e-mail field keeps after a refusal),
// "SelectedPlan" (the plan checked in the buy form instead of the first), and in each
// purchase the section Expired with the row's end of term passed, and on the page
// "NewestNumber", the newest purchase's number.
struct SessionLine {
  std::string Began, BeganISO;
  bool Current = false;
};

struct PageData {
  std::optional<std::string> Title;
  std::optional<std::string> Email;
  std::optional<std::string> Error;
  std::optional<std::string> Notice;
  std::optional<std::string> PasswordRule;
  std::optional<std::string> ResetOn;
  std::optional<std::string> ResetToken;
  std::optional<std::string> SessionCount;
  std::vector<SessionLine> Sessions;
  std::optional<std::string> Message;
  std::optional<std::string> LinkHref;
  std::optional<std::string> LinkText;
  std::optional<std::vector<store::PurchasePtr>> Purchases;
  std::optional<std::string> PurchaseToken;  // the buy form's single-use token
  store::PurchasePtr JustBought;             // the purchase just made, if it is listed
  std::optional<Lang> Language;              // none: the long-standing English pages
  std::optional<std::string> ErrorDetail;
  std::optional<std::string> Lead;
  std::optional<std::string> TypedEmail;
  std::optional<std::string> SelectedPlan;
};

// The shop's own links in the footer of the localized pages; each left out when empty.
struct SiteLinks {
  std::string supportEmail;
  std::string termsUrl;
  std::string privacyUrl;
};

// A plan on sale: the value the buy form posts, its name and price, and how long it runs.
struct Plan {
  std::string_view value, name, price;
  int months;
};

// The plans on sale, in the order offered.
inline constexpr Plan kPlans[] = {
    {"month", "1 month", "$5", 1},
    {"quarter", "3 months", "$12", 3},
    {"year", "12 months", "$40", 12},
};
// Each plan's name quotes how many months it runs.
static_assert([] {
  for (const auto& plan : kPlans) {
    if (!texts::quotesNumber(plan.name, static_cast<std::size_t>(plan.months))) {
      return false;
    }
  }
  return true;
}());

// `t` moved on by whole calendar months in local time; a day past the target month's
// end becomes its last day (31 January + 1 month = 28 or 29 February).
std::chrono::system_clock::time_point addMonths(std::chrono::system_clock::time_point t,
                                                int months);

// `text` percent-encoded for the data part of a data: URL: letters, digits and "-._~/+=:,@"
// stay, every other byte becomes "%" and two upper-case hex digits.
std::string dataUrlEncode(std::string_view text);

class TemplateSet {
 public:
  TemplateSet(TemplateSet&&) noexcept;
  TemplateSet& operator=(TemplateSet&&) noexcept;
  ~TemplateSet();

  // Loads every "*.html" directly inside `dir`, each under its file name; and when `dir`
  // has a "localized" folder, its templates once per language, each "[[text]]" in them
  // replaced by the text's translation ("[[=lang]]", "[[=dir]]" and "[[=footer]]" by the
  // language's tag, its direction and the footer's links). The failure's text carries
  // the engine's own message.
  static std::expected<TemplateSet, std::string> load(const std::filesystem::path& dir,
                                                      const SiteLinks& links = {});

  // Expands the named template with `data` (from the localized templates of
  // `data.Language` when it is set and they were loaded); the failure's text when it cannot.
  std::expected<std::string, std::string> execute(std::string_view name,
                                                  const PageData& data) const;

  // True when the localized templates were loaded.
  bool localized() const { return byLang_[0] != nullptr; }

  // One folder's templates, parsed.
  struct Loaded {
    Loaded();
    ~Loaded();
    std::unique_ptr<ctemplate::TemplateCache> cache;
    // For each template, the names of the templates it includes ({{>name}}).
    std::map<std::string, std::vector<std::string>, std::less<>> includes;
    // For each template, every name its markers use: page data it does not name is not
    // handed to the engine (a section costs a dictionary of its own).
    std::map<std::string, std::set<std::string, std::less<>>, std::less<>> names;
    // Templates whose includes are all present.
    std::set<std::string, std::less<>> expandable;
  };

 private:
  TemplateSet();
  std::unique_ptr<Loaded> plain_;
  std::array<std::unique_ptr<Loaded>, kLangs.size()> byLang_;
};

}  // namespace pages
