// Parsing DATABASE_URL.
#include "store/database_url.h"

#include <algorithm>
#include <cctype>

namespace store {

namespace {

// Splits a DATABASE_URL at its first colon and picks the kind of store from the lower-cased
// scheme, so SQLITE: and sqlite: mean the same. A SQLite URL is cut down to a file path, while a
// PostgreSQL URL is kept whole. Apart from that, redactedUrl masks passwords for messages in two
// passes, first in the user information, then in the query string of the result.
std::string lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

// The user information's password replaced by "***".
std::string withoutUserPassword(std::string_view url) {
  auto scheme = url.find("://");
  if (scheme == std::string_view::npos) {
    return std::string(url);
  }
  auto authorityStart = scheme + 3;
  auto authorityEnd = url.find_first_of("/?#", authorityStart);
  if (authorityEnd == std::string_view::npos) {
    authorityEnd = url.size();
  }
  auto at = url.rfind('@', authorityEnd);
  if (at == std::string_view::npos || at < authorityStart) {
    return std::string(url);
  }
  // A first colon behind the '@' belongs to the port, as in u@host:5432, and there is no password.
  auto colon = url.find(':', authorityStart);
  if (colon == std::string_view::npos || colon > at) {
    return std::string(url);
  }
  std::string out(url.substr(0, colon + 1));
  out += "***";
  out += url.substr(at);
  return out;
}

}  // namespace

std::string redactedUrl(std::string_view url) {
  std::string out = withoutUserPassword(url);
  // A password may also come as a query parameter (postgres://host/db?password=...).
  auto query = out.find('?');
  if (query == std::string::npos) {
    return out;
  }
  for (auto pos = query; pos != std::string::npos && pos < out.size();) {
    auto start = pos + 1;
    auto end = out.find_first_of("&#", start);
    if (end == std::string::npos) {
      end = out.size();
    }
    if (out.compare(start, 9, "password=") == 0) {
      out.replace(start + 9, end - start - 9, "***");
      // The replacement changed the length, so the end is set anew: 9 characters of name plus 3
      // stars.
      end = start + 12;
    }
    if (end >= out.size() || out[end] == '#') {
      break;
    }
    pos = end;
  }
  return out;
}

std::expected<DatabaseUrl, std::string> parseDatabaseUrl(std::string_view url) {
  DatabaseUrl out;
  if (url.empty()) {
    return out;
  }
  auto colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) {
    return std::unexpected("DATABASE_URL has no scheme (expected sqlite:PATH or postgres://...)");
  }
  out.scheme = lower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  if (out.scheme == "sqlite") {
    out.kind = DatabaseUrl::Kind::kSqlite;
    if (rest.starts_with("///")) {
      out.target = std::string(rest.substr(2));
    } else if (rest.starts_with("//")) {
      return std::unexpected(
          "sqlite URL names a host; use sqlite:RELATIVE/PATH or sqlite:///ABSOLUTE/PATH");
    } else {
      out.target = std::string(rest);
    }
    if (out.target.empty() || out.target == "/") {
      return std::unexpected("sqlite URL names no file");
    }
    return out;
  }
  if (out.scheme == "postgres" || out.scheme == "postgresql") {
    out.kind = DatabaseUrl::Kind::kPostgres;
    out.target = std::string(url);
    return out;
  }
  // Only the scheme is named: the rest may hold a password.
  return std::unexpected("unsupported DATABASE_URL scheme \"" + out.scheme +
                         "\" (expected sqlite or postgres)");
}

}  // namespace store
