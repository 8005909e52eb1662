// Loading the page templates into one ctemplate cache and filling them with page data.
#include "pages/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>

#include <algorithm>
#include <ctime>
#include <fstream>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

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

std::string formatLocal(std::chrono::system_clock::time_point t, const char* format) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// A download name made of the plan's letters and digits only.
std::string confFileName(const server::Purchase& p, std::size_t number) {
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

void setText(ctemplate::TemplateDictionary& dict, std::string_view key,
             const std::optional<std::string>& value) {
  if (value) {
    dict.SetValue(ctemplate::TemplateString(key.data(), key.size()),
                  ctemplate::TemplateString(value->data(), value->size()));
  }
  std::string section = (value && !value->empty()) ? std::string(key) : "No" + std::string(key);
  dict.ShowSection(ctemplate::TemplateString(section.data(), section.size()));
}

}  // namespace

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

void fill(ctemplate::TemplateDictionary& dict, const PageData& data) {
  setText(dict, "Title", data.Title);
  setText(dict, "Email", data.Email);
  setText(dict, "Error", data.Error);
  if (!data.Purchases || data.Purchases->empty()) {
    dict.ShowSection("NoPurchases");
    return;
  }
  std::size_t number = 0;
  for (const auto& p : *data.Purchases) {
    ++number;
    ctemplate::TemplateDictionary* row = dict.AddSectionDictionary("Purchases");
    row->SetValue("Email", ctemplate::TemplateString(p->Email.data(), p->Email.size()));
    row->SetValue("Plan", ctemplate::TemplateString(p->Plan.data(), p->Plan.size()));
    row->SetValue("ConfigRaw", ctemplate::TemplateString(p->ConfigRaw.data(), p->ConfigRaw.size()));
    row->SetValue("CreatedAt", formatLocal(p->CreatedAt, "%Y-%m-%d %H:%M"));
    row->SetValue("CreatedAtISO", formatLocal(p->CreatedAt, "%Y-%m-%dT%H:%M:%S%z"));
    row->SetIntValue("Number", static_cast<long>(number));
    row->SetValue("FileName", confFileName(*p, number));
    std::string svg = qrSvg(p->Qr);
    if (!svg.empty()) {
      row->SetValueAndShowSection("QR", svg, "HasQR");
    }
  }
}

}  // namespace

std::expected<std::string, std::string> TemplateSet::execute(std::string_view name,
                                                             const PageData& data) const {
  if (!expandable_.contains(name)) {
    return std::unexpected("no such template, or one it includes is missing: " + std::string(name));
  }
  ctemplate::TemplateDictionary dict("page");
  fill(dict, data);
  // Includes do not see their parent's values: give each the same page data.
  auto addIncludes = [&](auto& self, ctemplate::TemplateDictionary& parent,
                         const std::string& tpl, int depth) -> void {
    auto it = includes_.find(tpl);
    if (it == includes_.end() || depth > 8) {
      return;
    }
    for (const auto& inc : it->second) {
      ctemplate::TemplateDictionary* sub = parent.AddIncludeDictionary(inc);
      std::string file = inc + ".html";
      sub->SetFilename(file);
      fill(*sub, data);
      self(self, *sub, file, depth + 1);
    }
  };
  addIncludes(addIncludes, dict, std::string(name), 0);

  std::string out;
  if (!cache_->ExpandNoLoad(ctemplate::TemplateString(name.data(), name.size()),
                            ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    return std::unexpected("expanding " + std::string(name) + " failed");
  }
  return out;
}

}  // namespace pages
