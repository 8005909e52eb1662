// Filling the page templates with page data: the engine's keys, the section rule for
// present and absent values, and the includes.
#include "pages/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <iterator>

#include "pages/catalog.h"
#include "pages/purchase_rows.h"
#include "pages/qr.h"

namespace pages {

namespace {

// Keys are hashed and registered with the engine once, at start: a key made at
// run time costs a lookup in the engine's global name table, under its lock, per use.
namespace keys {
// The string in quotes must match the template marker byte for byte, since it is compared with the
// collected marker names and handed to the engine under the same spelling. The first macro
// argument has to be the variable being defined, because the macro registers that very object. A
// key used with setText needs a partner whose text is "No" plus its own, as with "Email" and
// "NoEmail".
const ctemplate::StaticTemplateString kPlanName = STS_INIT(kPlanName, "PlanName");
const ctemplate::StaticTemplateString kPlanPrice = STS_INIT(kPlanPrice, "PlanPrice");
const ctemplate::StaticTemplateString kNoPlanPrice = STS_INIT(kNoPlanPrice, "NoPlanPrice");
const ctemplate::StaticTemplateString kConfigURL = STS_INIT(kConfigURL, "ConfigURL");
const ctemplate::StaticTemplateString kValidUntil = STS_INIT(kValidUntil, "ValidUntil");
const ctemplate::StaticTemplateString kValidUntilISO = STS_INIT(kValidUntilISO, "ValidUntilISO");
const ctemplate::StaticTemplateString kQRSize = STS_INIT(kQRSize, "QRSize");
const ctemplate::StaticTemplateString kIsNew = STS_INIT(kIsNew, "IsNew");
const ctemplate::StaticTemplateString kPlans = STS_INIT(kPlans, "Plans");
const ctemplate::StaticTemplateString kValue = STS_INIT(kValue, "Value");
const ctemplate::StaticTemplateString kName = STS_INIT(kName, "Name");
const ctemplate::StaticTemplateString kPrice = STS_INIT(kPrice, "Price");
const ctemplate::StaticTemplateString kChecked = STS_INIT(kChecked, "Checked");
const ctemplate::StaticTemplateString kPurchaseToken = STS_INIT(kPurchaseToken, "PurchaseToken");
const ctemplate::StaticTemplateString kNoPurchaseToken =
    STS_INIT(kNoPurchaseToken, "NoPurchaseToken");
const ctemplate::StaticTemplateString kJustBought = STS_INIT(kJustBought, "JustBought");
const ctemplate::StaticTemplateString kJustBoughtName = STS_INIT(kJustBoughtName, "JustBoughtName");
const ctemplate::StaticTemplateString kJustBoughtNumber =
    STS_INIT(kJustBoughtNumber, "JustBoughtNumber");
const ctemplate::StaticTemplateString kTitle = STS_INIT(kTitle, "Title");
const ctemplate::StaticTemplateString kNoTitle = STS_INIT(kNoTitle, "NoTitle");
const ctemplate::StaticTemplateString kEmail = STS_INIT(kEmail, "Email");
const ctemplate::StaticTemplateString kNoEmail = STS_INIT(kNoEmail, "NoEmail");
const ctemplate::StaticTemplateString kError = STS_INIT(kError, "Error");
const ctemplate::StaticTemplateString kNoError = STS_INIT(kNoError, "NoError");
const ctemplate::StaticTemplateString kPurchases = STS_INIT(kPurchases, "Purchases");
const ctemplate::StaticTemplateString kNoPurchases = STS_INIT(kNoPurchases, "NoPurchases");
const ctemplate::StaticTemplateString kPlan = STS_INIT(kPlan, "Plan");
const ctemplate::StaticTemplateString kConfigRaw = STS_INIT(kConfigRaw, "ConfigRaw");
const ctemplate::StaticTemplateString kCreatedAt = STS_INIT(kCreatedAt, "CreatedAt");
const ctemplate::StaticTemplateString kCreatedAtISO = STS_INIT(kCreatedAtISO, "CreatedAtISO");
const ctemplate::StaticTemplateString kNumber = STS_INIT(kNumber, "Number");
const ctemplate::StaticTemplateString kFileName = STS_INIT(kFileName, "FileName");
const ctemplate::StaticTemplateString kQR = STS_INIT(kQR, "QR");
const ctemplate::StaticTemplateString kHasQR = STS_INIT(kHasQR, "HasQR");
const ctemplate::StaticTemplateString kUnsaved = STS_INIT(kUnsaved, "Unsaved");
const ctemplate::StaticTemplateString kNotice = STS_INIT(kNotice, "Notice");
const ctemplate::StaticTemplateString kNoNotice = STS_INIT(kNoNotice, "NoNotice");
const ctemplate::StaticTemplateString kPasswordRule = STS_INIT(kPasswordRule, "PasswordRule");
const ctemplate::StaticTemplateString kNoPasswordRule = STS_INIT(kNoPasswordRule, "NoPasswordRule");
const ctemplate::StaticTemplateString kResetOn = STS_INIT(kResetOn, "ResetOn");
const ctemplate::StaticTemplateString kNoResetOn = STS_INIT(kNoResetOn, "NoResetOn");
const ctemplate::StaticTemplateString kResetToken = STS_INIT(kResetToken, "ResetToken");
const ctemplate::StaticTemplateString kNoResetToken = STS_INIT(kNoResetToken, "NoResetToken");
const ctemplate::StaticTemplateString kSessionCount = STS_INIT(kSessionCount, "SessionCount");
const ctemplate::StaticTemplateString kNoSessionCount = STS_INIT(kNoSessionCount, "NoSessionCount");
const ctemplate::StaticTemplateString kSessions = STS_INIT(kSessions, "Sessions");
const ctemplate::StaticTemplateString kBegan = STS_INIT(kBegan, "Began");
const ctemplate::StaticTemplateString kBeganISO = STS_INIT(kBeganISO, "BeganISO");
const ctemplate::StaticTemplateString kCurrent = STS_INIT(kCurrent, "Current");
const ctemplate::StaticTemplateString kMessage = STS_INIT(kMessage, "Message");
const ctemplate::StaticTemplateString kNoMessage = STS_INIT(kNoMessage, "NoMessage");
const ctemplate::StaticTemplateString kLinkHref = STS_INIT(kLinkHref, "LinkHref");
const ctemplate::StaticTemplateString kNoLinkHref = STS_INIT(kNoLinkHref, "NoLinkHref");
const ctemplate::StaticTemplateString kLinkText = STS_INIT(kLinkText, "LinkText");
const ctemplate::StaticTemplateString kNoLinkText = STS_INIT(kNoLinkText, "NoLinkText");
const ctemplate::StaticTemplateString kBought = STS_INIT(kBought, "Bought");
const ctemplate::StaticTemplateString kPending = STS_INIT(kPending, "Pending");
const ctemplate::StaticTemplateString kUnknown = STS_INIT(kUnknown, "Unknown");
const ctemplate::StaticTemplateString kReference = STS_INIT(kReference, "Reference");
const ctemplate::StaticTemplateString kStateNote = STS_INIT(kStateNote, "StateNote");
const ctemplate::StaticTemplateString kErrorDetail = STS_INIT(kErrorDetail, "ErrorDetail");
const ctemplate::StaticTemplateString kNoErrorDetail = STS_INIT(kNoErrorDetail, "NoErrorDetail");
const ctemplate::StaticTemplateString kLead = STS_INIT(kLead, "Lead");
const ctemplate::StaticTemplateString kNoLead = STS_INIT(kNoLead, "NoLead");
const ctemplate::StaticTemplateString kTypedEmail = STS_INIT(kTypedEmail, "TypedEmail");
const ctemplate::StaticTemplateString kNoTypedEmail = STS_INIT(kNoTypedEmail, "NoTypedEmail");
const ctemplate::StaticTemplateString kExpired = STS_INIT(kExpired, "Expired");
const ctemplate::StaticTemplateString kNewestNumber = STS_INIT(kNewestNumber, "NewestNumber");
}  // namespace keys

// Wraps pointer and length without copying and without needing a terminating zero. Passed on
// through SetValueWithoutCopy, the bytes are read only when the page is expanded, so whatever `s`
// points at must still exist and be unchanged then; a temporary string here would leave a dangling
// pointer in the dictionary.
ctemplate::TemplateString view(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

// The names a template's markers use.
using Names = std::set<std::string, std::less<>>;

// The returned view points at the string literal behind the key, not into the local `name`, so it
// stays valid after the return.
std::string_view nameOf(const ctemplate::StaticTemplateString& key) {
  const ctemplate::TemplateString name(key);
  return std::string_view(name.data(), name.size());
}

// The set's transparent comparison (std::less<>) lets the string_view be looked up directly,
// without building a std::string for each test.
bool uses(const Names& names, const ctemplate::StaticTemplateString& key) {
  return names.contains(nameOf(key));
}

// Sets `key` when present (without copying: page data outlives the expansion) and
// shows the section `key` for a non-empty value, else the section `noKey`; only as far
// as the template names them.
void setText(ctemplate::TemplateDictionary& dict, const Names& names,
             const ctemplate::StaticTemplateString& key,
             const ctemplate::StaticTemplateString& noKey,
             const std::optional<std::string>& value) {
  // Present but empty counts as not shown: with "" the value is still set below, but the `noKey`
  // section appears, just as it does for nullopt.
  const bool shown = value && !value->empty();
  // A template may name just the "No" half of a pair, for example to show a hint when there is no
  // Email. That section still has to appear for an absent or empty value, so the missing `key`
  // alone is no reason to return at once.
  if (!uses(names, key)) {
    if (!shown && uses(names, noKey)) {
      dict.ShowSection(noKey);
    }
    return;
  }
  if (value) {
    dict.SetValueWithoutCopy(key, view(*value));
  }
  // At this point the template is known to name `key`, so a shown value needs no further test;
  // `noKey` is checked because it may be missing from the template.
  if (shown || uses(names, noKey)) {
    dict.ShowSection(shown ? key : noKey);
  }
}

// Runs once for the page and once more for each include, with the same data and rows but with that
// template's own `names`. The order matters: the purchase part comes last and returns early when
// there are no rows or the template does not want them, so page data unrelated to purchases has to
// be set before it.
void fill(ctemplate::TemplateDictionary& dict, const Names& names, const PageData& data,
          const std::vector<PurchaseRow>& rows) {
  setText(dict, names, keys::kTitle, keys::kNoTitle, data.Title);
  setText(dict, names, keys::kEmail, keys::kNoEmail, data.Email);
  setText(dict, names, keys::kError, keys::kNoError, data.Error);
  setText(dict, names, keys::kPurchaseToken, keys::kNoPurchaseToken, data.PurchaseToken);
  setText(dict, names, keys::kNotice, keys::kNoNotice, data.Notice);
  setText(dict, names, keys::kPasswordRule, keys::kNoPasswordRule, data.PasswordRule);
  setText(dict, names, keys::kResetOn, keys::kNoResetOn, data.ResetOn);
  setText(dict, names, keys::kResetToken, keys::kNoResetToken, data.ResetToken);
  setText(dict, names, keys::kSessionCount, keys::kNoSessionCount, data.SessionCount);
  setText(dict, names, keys::kMessage, keys::kNoMessage, data.Message);
  setText(dict, names, keys::kLinkHref, keys::kNoLinkHref, data.LinkHref);
  setText(dict, names, keys::kLinkText, keys::kNoLinkText, data.LinkText);
  setText(dict, names, keys::kErrorDetail, keys::kNoErrorDetail, data.ErrorDetail);
  setText(dict, names, keys::kLead, keys::kNoLead, data.Lead);
  setText(dict, names, keys::kTypedEmail, keys::kNoTypedEmail, data.TypedEmail);
  // Plan names and prices in the page's language (English without one).
  const Lang lang = data.Language.value_or(Lang::kEn);
  // AddSectionDictionary adds one repetition of the section per call, while ShowSection just makes
  // a section appear once. An empty list therefore prints nothing for "Sessions".
  if (uses(names, keys::kSessions)) {
    for (const auto& line : data.Sessions) {
      ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(keys::kSessions);
      entry->SetValueWithoutCopy(keys::kBegan, view(line.Began));
      entry->SetValueWithoutCopy(keys::kBeganISO, view(line.BeganISO));
      if (line.Current) {
        entry->ShowSection(keys::kCurrent);
      }
    }
  }
  // Exactly one plan ends up checked. With SelectedPlan "year" the value is found and the third
  // entry is checked; with "week", or with none given, `known` is false and the first entry,
  // "month", is checked. Testing `known` beforehand keeps a value that matches no plan from
  // leaving the form without a choice.
  if (uses(names, keys::kPlans)) {
    // The plan asked for stays checked (a failed purchase's), else the first.
    const bool known = data.SelectedPlan &&
                       std::any_of(std::begin(kPlans), std::end(kPlans),
                                   [&](const Plan& p) { return p.value == *data.SelectedPlan; });
    bool first = true;
    for (const Plan& plan : kPlans) {
      ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(keys::kPlans);
      entry->SetValueWithoutCopy(keys::kValue, view(plan.value));
      // The translated text is stored without a copy, here and for the purchases below, so what tr
      // returns must outlive the expansion.
      entry->SetValueWithoutCopy(keys::kName, view(tr(lang, plan.name)));
      entry->SetValueWithoutCopy(keys::kPrice, view(tr(lang, plan.price)));
      if (known ? plan.value == *data.SelectedPlan : first) {
        entry->ShowSection(keys::kChecked);
      }
      first = false;
    }
  }
  if (rows.empty()) {
    if (uses(names, keys::kNoPurchases)) {
      dict.ShowSection(keys::kNoPurchases);
    }
    return;
  }
  // JustBought needs the rows too, because the loop below is where the new purchase's number and
  // name are found. NewestNumber is set after this test, so it reaches only templates that name
  // one of these two.
  if (!uses(names, keys::kPurchases) && !uses(names, keys::kJustBought)) {
    return;
  }
  // Rows are numbered from 1 in list order, so the count equals the last row's number: three rows
  // get 1, 2 and 3, and this is 3. Calling it the newest relies on the rows coming oldest first.
  dict.SetIntValue(keys::kNewestNumber, static_cast<long>(rows.size()));
  if (uses(names, keys::kNewestNumber)) {
    dict.ShowSection(keys::kNewestNumber);
  }
  long number = 0;
  for (const auto& r : rows) {
    ++number;
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary(keys::kPurchases);
    if (r.expired) {
      row->ShowSection(keys::kExpired);
    }
    row->SetValueWithoutCopy(keys::kEmail, view(r.p->Email));
    row->SetValueWithoutCopy(keys::kPlan, view(r.p->Plan));
    row->SetIntValue(keys::kNumber, number);
    // A purchase that is not in the bought state gets its reference, note and creation time, but
    // no price, end of term, configuration or QR code. The `continue` also skips the IsNew and
    // JustBought marks. The row has already been counted, so the numbers of later rows do not
    // shift.
    if (r.p->State != store::PurchaseState::kBought) {
      row->SetValueWithoutCopy(
          keys::kPlanName,
          view(r.plan != nullptr ? tr(lang, r.plan->name) : std::string_view(r.p->Plan)));
      row->SetValueWithoutCopy(keys::kReference, view(r.p->Reference));
      row->SetValueWithoutCopy(keys::kStateNote, view(r.note));
      row->SetValueWithoutCopy(keys::kCreatedAt, view(r.createdAt));
      row->SetValueWithoutCopy(keys::kCreatedAtISO, view(r.createdAtISO));
      // Any state other than bought and pending falls into "Unknown", including one added to the
      // enum later.
      row->ShowSection(r.p->State == store::PurchaseState::kPending ? keys::kPending
                                                                    : keys::kUnknown);
      continue;
    }
    row->ShowSection(keys::kBought);
    // Price and end of term come from the plans on sale, so both depend on a matching plan.
    // Without one the stored plan value serves as the name and NoPlanPrice is shown. The
    // ValidUntil section stays hidden, so a template should keep its date markup inside it.
    if (r.plan != nullptr) {
      row->SetValueWithoutCopy(keys::kPlanName, view(tr(lang, r.plan->name)));
      row->SetValueWithoutCopy(keys::kPlanPrice, view(tr(lang, r.plan->price)));
      row->ShowSection(keys::kPlanPrice);
      row->SetValueWithoutCopy(keys::kValidUntil, view(r.validUntil));
      row->SetValueWithoutCopy(keys::kValidUntilISO, view(r.validUntilISO));
      row->ShowSection(keys::kValidUntil);
    } else {
      row->SetValueWithoutCopy(keys::kPlanName, view(r.p->Plan));
      row->ShowSection(keys::kNoPlanPrice);
    }
    row->SetValueWithoutCopy(keys::kConfigRaw, view(r.p->ConfigRaw));
    row->SetValueWithoutCopy(keys::kConfigURL, view(r.configURL));
    row->SetValueWithoutCopy(keys::kCreatedAt, view(r.createdAt));
    row->SetValueWithoutCopy(keys::kCreatedAtISO, view(r.createdAtISO));
    row->SetValueWithoutCopy(keys::kFileName, view(r.fileName));
    // An empty image leaves HasQR hidden and QR and QRSize unset. Otherwise the quiet zone counts
    // twice, once for each side: a code 29 modules wide with a zone of 4 gives 3 * (29 + 8) = 111
    // pixels.
    if (!r.png.empty()) {
      row->SetValueWithoutCopy(keys::kQR, view(r.png));
      // Three pixels per module, so the image scales by a whole number and stays sharp.
      row->SetIntValue(keys::kQRSize, 3L * (qrOf(*r.p).size + 2 * kQuietZone));
      row->ShowSection(keys::kHasQR);
    }
    if (r.p->Where == store::Held::kMemory) {
      row->ShowSection(keys::kUnsaved);
    }
    // The match is by object address, not by content, so JustBought has to be the same object that
    // the list holds; an equal copy would mark nothing. The number and name go on the page's
    // dictionary rather than the row's, so the template can read them outside the purchase list.
    if (data.JustBought && r.p == data.JustBought.get()) {
      row->ShowSection(keys::kIsNew);
      dict.SetIntValue(keys::kJustBoughtNumber, number);
      dict.SetValueWithoutCopy(
          keys::kJustBoughtName,
          view(r.plan != nullptr ? tr(lang, r.plan->name) : std::string_view(r.p->Plan)));
      dict.ShowSection(keys::kJustBought);
    }
  }
}

}  // namespace

// `plain_` is set from the start, which execute relies on, while the entries of `byLang_` begin
// null, meaning no localized templates.
TemplateSet::TemplateSet() : plain_(std::make_unique<Loaded>()) {}
// Moving hands over the loaded sets and leaves the source with a null `plain_`, so execute must
// not be called on a moved-from set.
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;
TemplateSet::~TemplateSet() = default;

// Picks the template set, refuses names that cannot be expanded, fills one dictionary per template
// in the include tree, then expands everything into one string. Failures come back as text in the
// unexpected value.
std::expected<std::string, std::string> TemplateSet::execute(std::string_view name,
                                                             const PageData& data) const {
  const Loaded* set = plain_.get();
  // The enum's value is used directly as an index, so the languages must be numbered from 0
  // without gaps, up to the size of kLangs. A language whose set was not loaded falls back to the
  // plain templates.
  if (data.Language && byLang_[static_cast<std::size_t>(*data.Language)]) {
    set = byLang_[static_cast<std::size_t>(*data.Language)].get();
  }
  // This has to come before the lookups in `names` below, which dereference the result of find
  // without testing it. They depend on each expandable template, and each file it includes, having
  // an entry there.
  if (!set->expandable.contains(name)) {
    return std::unexpected("no such template, or one it includes is missing: " + std::string(name));
  }
  // Built once and shared by every fill. The dictionaries keep pointers into these strings, so
  // `rows` must stay alive and unmodified until ExpandNoLoad returns.
  const std::vector<PurchaseRow> rows = makeRows(data);
  ctemplate::TemplateDictionary dict("page");
  fill(dict, set->names.find(name)->second, data, rows);
  // Includes do not see their parent's values: give each the same page data.
  auto addIncludes = [&](auto& self, ctemplate::TemplateDictionary& parent, const std::string& tpl,
                         int depth) -> void {
    // The lambda receives itself as `self` because it cannot refer to its own name. The depth
    // limit ends the recursion for templates that include themselves: the page is handled at depth
    // 0 and the last call that still adds includes is at depth 8, which gives nine nested levels.
    // Deeper includes get no dictionary, and the engine prints nothing for them.
    auto it = set->includes.find(tpl);
    if (it == set->includes.end() || depth > 8) {
      return;
    }
    // The list must hold each name once: the engine expands an include marker once per dictionary
    // added under its name, so a duplicate would print the included template twice.
    for (const auto& inc : it->second) {
      // The dictionary is attached under the marker's name, while the file name selects the
      // template: {{>header}} is filled as "header" and expanded from "header.html". The
      // `includes` and `names` maps are keyed by the file name, hence `file` in the calls below.
      ctemplate::TemplateDictionary* sub = parent.AddIncludeDictionary(inc);
      std::string file = inc + ".html";
      sub->SetFilename(file);
      fill(*sub, set->names.find(file)->second, data, rows);
      self(self, *sub, file, depth + 1);
    }
  };
  addIncludes(addIncludes, dict, std::string(name), 0);

  // Room for the whole page up front, so the output grows without being copied.
  std::size_t estimate = 4096;
  // Just a capacity hint; a low guess costs a reallocation, not a wrong page. One row with a
  // 2000-byte image, a 400-byte URL, a 320-byte configuration and 20 bytes of plan and e-mail adds
  // 1536 + 2000 + 400 + 320 + 80 + 40 = 4376, for 8472 in total.
  for (const auto& r : rows) {
    estimate += 1536 + r.png.size() + r.configURL.size() + r.p->ConfigRaw.size() +
                r.p->ConfigRaw.size() / 4 + 2 * (r.p->Plan.size() + r.p->Email.size());
  }
  std::string out;
  out.reserve(estimate);
  // Works from templates already in the cache and does not read files, so a missing one makes it
  // return false. The strip mode is part of the cache's lookup key and must equal the one used at
  // loading. On failure whatever was written to `out` is dropped.
  if (!set->cache->ExpandNoLoad(ctemplate::TemplateString(name.data(), name.size()),
                                ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return std::unexpected("expanding " + std::string(name) + " failed");
  }
  return out;
}

}  // namespace pages
