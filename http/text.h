// Small text helpers: Unicode trimming, percent-decoding and URL path cleaning.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "common/hex.h"

namespace http {

// `text` without the characters of the Unicode White_Space property at either end
// (UTF-8); inner white space stays.
std::string_view trimmed(std::string_view text);

// Decodes percent-escapes (and "+" as a space when `plusAsSpace`), handing each decoded
// byte to `emit(char)`, which returns false to stop (the result is then false too).
// False when an escape is malformed; nothing is allocated.
template <typename Emit>
bool percentDecodeEach(std::string_view text, bool plusAsSpace, Emit&& emit) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) {
        return false;
      }
      const int hi = common::hexValue(text[i + 1]);
      const int lo = common::hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return false;
      }
      c = static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      c = ' ';
    }
    if (!emit(c)) {
      return false;
    }
  }
  return true;
}

// Calls `f(part)` for each part of a slash path between slashes, in order, empty parts
// included ("/a//b" gives "", "a", "", "b").
template <typename F>
void forEachPathPart(std::string_view path, F&& f) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) {
      end = path.size();
    }
    f(path.substr(start, end - start));
    start = end + 1;
  }
}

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
