// Small text helpers: Unicode trimming and URL path cleaning.
#pragma once

#include <string>
#include <string_view>

namespace http {

// `text` without the characters of the Unicode White_Space property at either end
// (UTF-8); inner white space stays.
std::string_view trimmed(std::string_view text);

// Lexical path cleaning: "." and ".." resolved, runs of "/" made one, no "/" at
// the end except for the root; an empty result is "/" for a rooted path, "." else.
std::string cleanSlashPath(std::string_view path);

// Cleaning of a request path: empty becomes "/", a leading "/" is added, then
// cleanSlashPath, keeping a "/" at the end when the input had one.
std::string cleanRequestPath(std::string_view path);

// Escapes a path for use in a URL: bytes outside the unreserved set and the path's
// allowed sub-delimiters become %XX (upper case).
std::string escapePath(std::string_view path);

}  // namespace http
