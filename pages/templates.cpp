// Loading the page templates into one ctemplate cache and filling them with page data.
#include "pages/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <array>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>
#include <tuple>
#include <utility>

#include "pages/qr.h"

namespace pages {

namespace {

constexpr std::string_view kAutoescape = "{{%AUTOESCAPE context=\"HTML\"}}";

// Collapses the engine's diagnostic lines into one line.
std::string oneLine(std::string text) {
  std::string out;
  bool space = false;
  for (char c : text) {
    if (c == '\n' || c == '\r') {
      space = !out.empty();
      continue;
    }
    if (space) {
      out += ' ';
      space = false;
    }
    out += c;
  }
  return out;
}

// `t` in local time, as shown and as in ISO 8601: one conversion for both.
std::pair<std::string, std::string> formatLocal(std::chrono::system_clock::time_point t,
                                                const char* shown, const char* iso) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::pair<std::string, std::string> out;
  out.first.assign(buf, std::strftime(buf, sizeof buf, shown, &tm));
  out.second.assign(buf, std::strftime(buf, sizeof buf, iso, &tm));
  return out;
}

const Plan* planOnSale(std::string_view value) {
  for (const Plan& plan : kPlans) {
    if (plan.value == value) {
      return &plan;
    }
  }
  return nullptr;
}

// A download name made of the plan's letters and digits only.
std::string confFileName(const store::Purchase& p, std::size_t number) {
  std::string name = "vpn";
  for (char c : p.Plan) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep && name.size() < 40) {
      if (name.size() == 3) {
        name += '-';
      }
      name += c;
    }
  }
  return name + "-" + std::to_string(number) + ".conf";
}

// Keys are hashed and registered with the engine once, at start: a key made at
// run time costs a lookup in the engine's global name table, under its lock, per use.
namespace keys {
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
}  // namespace keys

ctemplate::TemplateString view(std::string_view s) {
  return ctemplate::TemplateString(s.data(), s.size());
}

// The names a template's markers use.
using Names = std::set<std::string, std::less<>>;

std::string_view nameOf(const ctemplate::StaticTemplateString& key) {
  const ctemplate::TemplateString name(key);
  return std::string_view(name.data(), name.size());
}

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
  const bool shown = value && !value->empty();
  if (!uses(names, key)) {
    if (!shown && uses(names, noKey)) {
      dict.ShowSection(noKey);
    }
    return;
  }
  if (value) {
    dict.SetValueWithoutCopy(key, view(*value));
  }
  if (shown || uses(names, noKey)) {
    dict.ShowSection(shown ? key : noKey);
  }
}

}  // namespace

std::chrono::system_clock::time_point addMonths(std::chrono::system_clock::time_point t,
                                                int months) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  const int day = tm.tm_mday;
  // The first of the target month, to learn its length.
  std::tm first = tm;
  first.tm_mday = 1;
  first.tm_mon += months;
  first.tm_isdst = -1;
  std::mktime(&first);
  std::tm next = first;
  next.tm_mon += 1;
  next.tm_mday = 0;  // the day before the next month's first: the target month's last day
  next.tm_isdst = -1;
  std::mktime(&next);
  std::tm out = first;
  out.tm_mday = std::min(day, next.tm_mday);
  out.tm_isdst = -1;
  std::time_t result = std::mktime(&out);
  auto sub = t - std::chrono::system_clock::from_time_t(tt);  // keep the seconds' fraction
  return std::chrono::system_clock::from_time_t(result) + sub;
}

std::string dataUrlEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static const std::array<bool, 256> kKept = [] {
    std::array<bool, 256> kept{};
    for (int c = 0; c < 256; ++c) {
      kept[static_cast<std::size_t>(c)] =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("-._~/+=:,@").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return kept;
  }();
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kKept[c]) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

TemplateSet::TemplateSet() : cache_(std::make_unique<ctemplate::TemplateCache>()) {}
TemplateSet::TemplateSet(TemplateSet&&) noexcept = default;
TemplateSet& TemplateSet::operator=(TemplateSet&&) noexcept = default;
TemplateSet::~TemplateSet() = default;

std::expected<TemplateSet, std::string> TemplateSet::load(const std::filesystem::path& dir) {
  const std::string pattern = (dir / "*.html").string();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const auto& p = it->path();
    if (p.extension() == ".html") {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    return std::unexpected("pattern matches no files: `" + pattern + "`");
  }
  std::sort(files.begin(), files.end());

  TemplateSet set;
  static const std::regex includeMarker(R"(\{\{>\s*([A-Za-z0-9_]+)[^}]*\}\})");
  static const std::regex anyMarker(R"(\{\{\s*[#/>]?\s*([A-Za-z0-9_]+))");
  for (const auto& file : files) {
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    if (!in || in.bad()) {
      return std::unexpected("read " + file.string() + ": cannot read file");
    }
    std::string body = text.str();
    if (body.find("{{%AUTOESCAPE") == std::string::npos) {
      body.insert(0, kAutoescape);
    }
    const std::string name = file.filename().string();

    // The engine reports parse errors on std::cerr; capture them for the message.
    std::stringstream diag;
    std::streambuf* saved = std::cerr.rdbuf(diag.rdbuf());
    bool ok = set.cache_->StringToTemplateCache(name, body, ctemplate::DO_NOT_STRIP);
    std::cerr.rdbuf(saved);
    if (!ok) {
      std::string message = oneLine(diag.str());
      return std::unexpected(file.string() + ": " +
                             (message.empty() ? std::string("cannot be parsed") : message));
    }
    auto& names = set.names_[name];
    for (std::sregex_iterator it(body.begin(), body.end(), anyMarker), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
    auto& incs = set.includes_[name];
    for (std::sregex_iterator it(body.begin(), body.end(), includeMarker), end; it != end; ++it) {
      std::string inc = (*it)[1].str();
      if (std::find(incs.begin(), incs.end(), inc) == incs.end()) {
        incs.push_back(inc);
      }
    }
  }
  // A template whose includes (at any depth) are all loaded can be expanded; the
  // engine would otherwise report a missing one on standard error at every request.
  for (const auto& [name, incs] : set.includes_) {
    std::vector<std::string> todo(incs.begin(), incs.end());
    std::set<std::string> seen;
    bool complete = true;
    while (!todo.empty() && complete) {
      std::string inc = todo.back() + ".html";
      todo.pop_back();
      if (!seen.insert(inc).second) {
        continue;
      }
      auto it = set.includes_.find(inc);
      complete = it != set.includes_.end();
      if (complete) {
        todo.insert(todo.end(), it->second.begin(), it->second.end());
      }
    }
    if (complete) {
      set.expandable_.insert(name);
    }
  }
  set.cache_->Freeze();
  return set;
}

namespace {

// What one purchase shows, made once per page and shared by every dictionary of it.
struct Row {
  const store::Purchase* p;
  const Plan* plan;  // null for a plan not on sale
  std::string createdAt;
  std::string createdAtISO;
  std::string validUntil;
  std::string validUntilISO;
  std::string fileName;
  std::string configURL;
  std::string png;
};

constexpr const char* kShownTime = "%Y-%m-%d %H:%M %Z";
constexpr const char* kISOTime = "%Y-%m-%dT%H:%M:%S%z";

std::vector<Row> makeRows(const PageData& data) {
  std::vector<Row> rows;
  if (!data.Purchases) {
    return rows;
  }
  rows.reserve(data.Purchases->size());
  std::size_t number = 0;
  for (const auto& p : *data.Purchases) {
    ++number;
    auto [createdAt, createdAtISO] = formatLocal(p->CreatedAt, kShownTime, kISOTime);
    Row row{
        p.get(), planOnSale(p->Plan),      std::move(createdAt),        std::move(createdAtISO), {},
        {},      confFileName(*p, number), dataUrlEncode(p->ConfigRaw), qrPng(qrOf(*p))};
    if (row.plan != nullptr) {
      std::tie(row.validUntil, row.validUntilISO) =
          formatLocal(addMonths(p->CreatedAt, row.plan->months), kShownTime, kISOTime);
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

void fill(ctemplate::TemplateDictionary& dict, const Names& names, const PageData& data,
          const std::vector<Row>& rows) {
  setText(dict, names, keys::kTitle, keys::kNoTitle, data.Title);
  setText(dict, names, keys::kEmail, keys::kNoEmail, data.Email);
  setText(dict, names, keys::kError, keys::kNoError, data.Error);
  setText(dict, names, keys::kPurchaseToken, keys::kNoPurchaseToken, data.PurchaseToken);
  if (uses(names, keys::kPlans)) {
    bool first = true;
    for (const Plan& plan : kPlans) {
      ctemplate::TemplateDictionary* entry = dict.AddSectionDictionary(keys::kPlans);
      entry->SetValueWithoutCopy(keys::kValue, view(plan.value));
      entry->SetValueWithoutCopy(keys::kName, view(plan.name));
      entry->SetValueWithoutCopy(keys::kPrice, view(plan.price));
      if (first) {
        entry->ShowSection(keys::kChecked);
        first = false;
      }
    }
  }
  if (rows.empty()) {
    if (uses(names, keys::kNoPurchases)) {
      dict.ShowSection(keys::kNoPurchases);
    }
    return;
  }
  if (!uses(names, keys::kPurchases) && !uses(names, keys::kJustBought)) {
    return;
  }
  long number = 0;
  for (const auto& r : rows) {
    ++number;
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary(keys::kPurchases);
    row->SetValueWithoutCopy(keys::kEmail, view(r.p->Email));
    row->SetValueWithoutCopy(keys::kPlan, view(r.p->Plan));
    if (r.plan != nullptr) {
      row->SetValueWithoutCopy(keys::kPlanName, view(r.plan->name));
      row->SetValueWithoutCopy(keys::kPlanPrice, view(r.plan->price));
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
    row->SetIntValue(keys::kNumber, number);
    row->SetValueWithoutCopy(keys::kFileName, view(r.fileName));
    if (!r.png.empty()) {
      row->SetValueWithoutCopy(keys::kQR, view(r.png));
      // Three pixels per module, so the image scales by a whole number and stays sharp.
      row->SetIntValue(keys::kQRSize, 3L * (qrOf(*r.p).size + 2 * kQuietZone));
      row->ShowSection(keys::kHasQR);
    }
    if (!r.p->Saved) {
      row->ShowSection(keys::kUnsaved);
    }
    if (data.JustBought && r.p == data.JustBought.get()) {
      row->ShowSection(keys::kIsNew);
      dict.SetIntValue(keys::kJustBoughtNumber, number);
      dict.SetValueWithoutCopy(
          keys::kJustBoughtName,
          view(r.plan != nullptr ? r.plan->name : std::string_view(r.p->Plan)));
      dict.ShowSection(keys::kJustBought);
    }
  }
}

}  // namespace

std::expected<std::string, std::string> TemplateSet::execute(std::string_view name,
                                                             const PageData& data) const {
  if (!expandable_.contains(name)) {
    return std::unexpected("no such template, or one it includes is missing: " + std::string(name));
  }
  const std::vector<Row> rows = makeRows(data);
  ctemplate::TemplateDictionary dict("page");
  fill(dict, names_.find(name)->second, data, rows);
  // Includes do not see their parent's values: give each the same page data.
  auto addIncludes = [&](auto& self, ctemplate::TemplateDictionary& parent, const std::string& tpl,
                         int depth) -> void {
    auto it = includes_.find(tpl);
    if (it == includes_.end() || depth > 8) {
      return;
    }
    for (const auto& inc : it->second) {
      ctemplate::TemplateDictionary* sub = parent.AddIncludeDictionary(inc);
      std::string file = inc + ".html";
      sub->SetFilename(file);
      fill(*sub, names_.find(file)->second, data, rows);
      self(self, *sub, file, depth + 1);
    }
  };
  addIncludes(addIncludes, dict, std::string(name), 0);

  // Room for the whole page up front, so the output grows without being copied.
  std::size_t estimate = 4096;
  for (const auto& r : rows) {
    estimate += 1536 + r.png.size() + r.configURL.size() + r.p->ConfigRaw.size() +
                r.p->ConfigRaw.size() / 4 + 2 * (r.p->Plan.size() + r.p->Email.size());
  }
  std::string out;
  out.reserve(estimate);
  if (!cache_->ExpandNoLoad(ctemplate::TemplateString(name.data(), name.size()),
                            ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return std::unexpected("expanding " + std::string(name) + " failed");
  }
  return out;
}

}  // namespace pages
