// Content types by file extension: a built-in table of the web's common types over /etc/mime.types.
#include "http/mime_types.h"

#include <cstddef>
#include <fstream>
#include <sstream>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "common/ascii.h"

namespace http {
namespace {

using TypeTable = std::unordered_map<std::string, std::string>;

constexpr const char* kSystemTable = "/etc/mime.types";
constexpr std::string_view kUtf8 = "; charset=utf-8";

// The types a browser needs for a site's own assets; these win over the system's.
constexpr std::pair<std::string_view, std::string_view> kBuiltIn[] = {
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ico", "image/vnd.microsoft.icon"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".map", "application/json"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".otf", "font/otf"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".ttf", "font/ttf"},
    {".txt", "text/plain; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".webm", "video/webm"},
    {".webmanifest", "application/manifest+json"},
    {".webp", "image/webp"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// A text type without a charset parameter gets UTF-8 named.
std::string withCharset(std::string type) {
  if (type.starts_with("text/") && type.find(';') == std::string::npos) {
    type += kUtf8;
  }
  return type;
}

// Reads "type ext ext ..." lines; "#" starts a comment. The first type named for an
// extension is kept. A missing file leaves the table as it is.
void loadSystemTable(TypeTable& table) {
  std::ifstream in(kSystemTable);
  std::string line;
  while (std::getline(in, line)) {
    if (auto hash = line.find('#'); hash != std::string::npos) {
      line.resize(hash);
    }
    std::istringstream fields(line);
    std::string type;
    if (!(fields >> type)) {
      continue;
    }
    std::string ext;
    while (fields >> ext) {
      table.try_emplace("." + common::toLower(ext), withCharset(common::toLower(type)));
    }
  }
}

TypeTable buildTable() {
  TypeTable table;
  for (const auto& [ext, type] : kBuiltIn) {
    table.emplace(std::string(ext), std::string(type));
  }
  loadSystemTable(table);
  return table;
}

// Built on first use; a function-local static is initialised once even with
// several threads asking at the same time, and only read afterwards.
const TypeTable& table() {
  static const TypeTable kTable = buildTable();
  return kTable;
}

}  // namespace

std::string typeByExtension(std::string_view fileName) {
  std::size_t slash = fileName.find_last_of('/');
  if (slash != std::string_view::npos) {
    fileName.remove_prefix(slash + 1);
  }
  std::size_t dot = fileName.rfind('.');
  if (dot == std::string_view::npos) {
    return {};
  }
  const TypeTable& types = table();
  auto found = types.find(common::toLower(fileName.substr(dot)));
  if (found == types.end()) {
    return {};
  }
  return found->second;
}

}  // namespace http
