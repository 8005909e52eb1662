// Loading the page templates into one ctemplate cache: HTML auto-escaping forced on,
// the engine's diagnostics captured, and the names and includes each template uses.
#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <iostream>
#include <regex>
#include <set>
#include <sstream>

#include "common/ascii.h"
#include "pages/catalog.h"
#include "pages/templates.h"

namespace pages {

namespace {

constexpr std::string_view kAutoescape = "{{%AUTOESCAPE context=\"HTML\"}}";

// Every "*.html" directly inside `dir`, sorted by name.
std::expected<std::vector<std::filesystem::path>, std::string> templateFiles(
    const std::filesystem::path& dir) {
  const std::string pattern = (dir / "*.html").string();
  std::vector<std::filesystem::path> files;
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    // Every entry whose name ends in ".html", ".html" itself and directories included: an
    // entry that cannot be read as a template fails the load rather than being skipped.
    const auto& p = it->path();
    if (p.filename().string().ends_with(".html")) {
      files.push_back(p);
    }
  }
  if (files.empty()) {
    return std::unexpected("pattern matches no files: `" + pattern + "`");
  }
  std::sort(files.begin(), files.end());
  return files;
}

// The file's text with HTML auto-escaping forced on, unless it chooses its own.
std::expected<std::string, std::string> readTemplate(const std::filesystem::path& file) {
  std::error_code ec;
  if (std::filesystem::is_directory(file, ec)) {
    return std::unexpected("read " + file.string() + ": is a directory");
  }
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
  return body;
}

// Parses `body` into `cache` under `name`; the engine reports parse errors on
// std::cerr, so they are captured for the message.
std::expected<void, std::string> parseInto(ctemplate::TemplateCache& cache,
                                           const std::filesystem::path& file,
                                           const std::string& name, const std::string& body) {
  std::stringstream diag;
  std::streambuf* saved = std::cerr.rdbuf(diag.rdbuf());
  bool ok = cache.StringToTemplateCache(name, body, ctemplate::DO_NOT_STRIP);
  std::cerr.rdbuf(saved);
  if (!ok) {
    std::string message = common::collapseRuns(diag.str(), "\r\n");
    return std::unexpected(file.string() + ": " +
                           (message.empty() ? std::string("cannot be parsed") : message));
  }
  return {};
}

// Whether every template `incs` includes, at any depth, is loaded.
bool includesComplete(const std::map<std::string, std::vector<std::string>, std::less<>>& includes,
                      const std::vector<std::string>& incs) {
  std::vector<std::string> todo(incs.begin(), incs.end());
  std::set<std::string> seen;
  bool complete = true;
  while (!todo.empty() && complete) {
    std::string inc = todo.back() + ".html";
    todo.pop_back();
    if (!seen.insert(inc).second) {
      continue;
    }
    auto it = includes.find(inc);
    complete = it != includes.end();
    if (complete) {
      todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
  }
  return complete;
}

// `text` escaped for HTML element text and quoted attributes; braces too, so that no
// setting can open a template marker.
std::string escapeHtml(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      case '{':
        out += "&#123;";
        break;
      case '}':
        out += "&#125;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The footer's links to support, terms and privacy in `lang`; nothing when none is set.
std::string footerLinks(Lang lang, const SiteLinks& links) {
  std::string out;
  auto link = [&](std::string_view href, std::string_view text) {
    out += "<a href=\"" + escapeHtml(href) + "\">" + std::string(tr(lang, text)) + "</a> ";
  };
  if (!links.supportEmail.empty()) {
    link("mailto:" + links.supportEmail, "Support");
  }
  if (!links.termsUrl.empty()) {
    link(links.termsUrl, "Terms of service");
  }
  if (!links.privacyUrl.empty()) {
    link(links.privacyUrl, "Privacy policy");
  }
  if (out.empty()) {
    return out;
  }
  out.pop_back();
  return "<nav class=\"footer-links\" aria-label=\"" + std::string(tr(lang, "Help and policies")) +
         "\">" + out + "</nav>";
}

// A localized template's text for `lang`: each "[[text]]" replaced by its translation, and
// the "[[=name]]" markers by the language's values.
std::string localize(std::string_view body, Lang lang, const SiteLinks& links) {
  std::string out;
  out.reserve(body.size() + body.size() / 2);
  while (true) {
    auto open = body.find("[[");
    auto close = open == std::string_view::npos ? open : body.find("]]", open + 2);
    if (close == std::string_view::npos) {
      out.append(body);
      return out;
    }
    out.append(body.substr(0, open));
    std::string_view text = body.substr(open + 2, close - open - 2);
    if (text == "=lang") {
      out.append(info(lang).tag);
    } else if (text == "=dir") {
      out.append(info(lang).rtl ? "rtl" : "ltr");
    } else if (text == "=footer") {
      out.append(footerLinks(lang, links));
    } else if (text.starts_with("=current:")) {
      // The switcher's link to the page's own language.
      if (text.substr(9) == info(lang).tag) {
        out.append(" aria-current=\"true\"");
      }
    } else {
      out.append(tr(lang, text));
    }
    body.remove_prefix(close + 2);
  }
}

using Transform = std::function<std::string(std::string)>;

// Loads the templates of `dir` into `set`, each text passed through `transform` first.
std::expected<void, std::string> loadFolder(TemplateSet::Loaded& set,
                                            const std::filesystem::path& dir,
                                            const Transform& transform) {
  auto files = templateFiles(dir);
  if (!files) {
    return std::unexpected(files.error());
  }
  static const std::regex includeMarker(R"(\{\{>\s*([A-Za-z0-9_]+)[^}]*\}\})");
  static const std::regex anyMarker(R"(\{\{\s*[#/>]?\s*([A-Za-z0-9_]+))");
  for (const auto& file : *files) {
    auto body = readTemplate(file);
    if (!body) {
      return std::unexpected(body.error());
    }
    if (transform) {
      *body = transform(std::move(*body));
    }
    const std::string name = file.filename().string();
    if (auto parsed = parseInto(*set.cache, file, name, *body); !parsed) {
      return std::unexpected(parsed.error());
    }
    auto& names = set.names[name];
    for (std::sregex_iterator it(body->begin(), body->end(), anyMarker), end; it != end; ++it) {
      names.insert((*it)[1].str());
    }
    auto& incs = set.includes[name];
    for (std::sregex_iterator it(body->begin(), body->end(), includeMarker), end; it != end; ++it) {
      std::string inc = (*it)[1].str();
      if (std::find(incs.begin(), incs.end(), inc) == incs.end()) {
        incs.push_back(inc);
      }
    }
  }
  // A template whose includes (at any depth) are all loaded can be expanded; the
  // engine would otherwise report a missing one on standard error at every request.
  for (const auto& [name, incs] : set.includes) {
    if (includesComplete(set.includes, incs)) {
      set.expandable.insert(name);
    }
  }
  set.cache->Freeze();
  return {};
}

}  // namespace

TemplateSet::Loaded::Loaded() : cache(std::make_unique<ctemplate::TemplateCache>()) {}
TemplateSet::Loaded::~Loaded() = default;

std::expected<TemplateSet, std::string> TemplateSet::load(const std::filesystem::path& dir,
                                                          const SiteLinks& links) {
  TemplateSet set;
  if (auto loaded = loadFolder(*set.plain_, dir, {}); !loaded) {
    return std::unexpected(loaded.error());
  }
  const std::filesystem::path localizedDir = dir / "localized";
  std::error_code ec;
  if (!std::filesystem::is_directory(localizedDir, ec)) {
    return set;
  }
  for (const LangInfo& l : kLangs) {
    auto loaded = std::make_unique<Loaded>();
    auto done = loadFolder(*loaded, localizedDir,
                           [&](std::string body) { return localize(body, l.lang, links); });
    if (!done) {
      return std::unexpected(done.error());
    }
    set.byLang_[static_cast<std::size_t>(l.lang)] = std::move(loaded);
  }
  return set;
}

}  // namespace pages
