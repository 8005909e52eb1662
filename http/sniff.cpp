// Content-type detection from a body's first bytes, after the WHATWG MIME Sniffing rules.
#include "http/sniff.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {
namespace {

using namespace std::string_view_literals;

constexpr std::size_t kSniffLength = 512;

// Bytes skipped before the markup patterns (HTML, XML).
bool isWhitespace(unsigned char b) {
  return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' ';
}

// Bytes that never occur in text (control characters other than tab, line feed,
// form feed, carriage return and escape).
bool isBinary(unsigned char b) {
  return b <= 0x08 || b == 0x0b || (b >= 0x0e && b <= 0x1a) || (b >= 0x1c && b <= 0x1f);
}

std::string_view skipWhitespace(std::string_view data) {
  std::size_t i = 0;
  while (i < data.size() && isWhitespace(static_cast<unsigned char>(data[i]))) {
    ++i;
  }
  return data.substr(i);
}

// An HTML opening pattern (upper case letters match either case) that must be
// followed by a tag-terminating byte: a space or ">".
bool matchesHtml(std::string_view data, std::string_view pattern) {
  data = skipWhitespace(data);
  if (data.size() < pattern.size() + 1) {
    return false;
  }
  for (std::size_t i = 0; i < pattern.size(); ++i) {
    auto want = static_cast<unsigned char>(pattern[i]);
    auto got = static_cast<unsigned char>(data[i]);
    if (want >= 'A' && want <= 'Z') {
      got &= 0xdf;
    }
    if (want != got) {
      return false;
    }
  }
  char end = data[pattern.size()];
  return end == ' ' || end == '>';
}

// A byte pattern under a mask: data[i] & mask[i] must equal pattern[i].
struct MaskedPattern {
  std::string_view pattern;
  std::string_view mask;
  std::string_view type;
  bool skipLeadingWhitespace = false;
};

bool matchesMasked(std::string_view data, const MaskedPattern& p) {
  if (p.skipLeadingWhitespace) {
    data = skipWhitespace(data);
  }
  if (data.size() < p.pattern.size()) {
    return false;
  }
  for (std::size_t i = 0; i < p.pattern.size(); ++i) {
    auto masked = static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(p.mask[i]);
    if (masked != static_cast<unsigned char>(p.pattern[i])) {
      return false;
    }
  }
  return true;
}

// An ISO base media file whose "ftyp" box names an "mp4" brand.
bool isMp4(std::string_view data) {
  if (data.size() < 12) {
    return false;
  }
  std::uint32_t boxSize = 0;
  for (std::size_t i = 0; i < 4; ++i) {
    boxSize = (boxSize << 8) | static_cast<unsigned char>(data[i]);
  }
  if (boxSize % 4 != 0 || data.size() < boxSize) {
    return false;
  }
  if (data.substr(4, 4) != "ftyp"sv) {
    return false;
  }
  for (std::size_t at = 8; at + 3 <= boxSize; at += 4) {
    if (at == 12) {
      continue;  // the minor version, not a brand
    }
    if (data.substr(at, 3) == "mp4"sv) {
      return true;
    }
  }
  return false;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";

constexpr std::array kHtmlPatterns = {
    "<!DOCTYPE HTML"sv,
    "<HTML"sv,
    "<HEAD"sv,
    "<SCRIPT"sv,
    "<IFRAME"sv,
    "<H1"sv,
    "<DIV"sv,
    "<FONT"sv,
    "<TABLE"sv,
    "<A"sv,
    "<STYLE"sv,
    "<TITLE"sv,
    "<B"sv,
    "<BODY"sv,
    "<BR"sv,
    "<P"sv,
    "<!--"sv,
};

// Exact prefixes are written with an all-0xff mask.
constexpr std::string_view kFull =
    "\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff"sv;

constexpr auto exact(std::string_view pattern, std::string_view type) {
  return MaskedPattern{pattern, kFull.substr(0, pattern.size()), type};
}

// The eot check: 34 bytes of anything, then "LP".
constexpr std::string_view kEotPattern =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0LP"sv;
constexpr std::string_view kEotMask =
    "\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\0\xff\xff"sv;

// The table is read in order; the first match wins.
const std::array kPatterns = {
    MaskedPattern{"<?xml"sv, "\xff\xff\xff\xff\xff"sv, "text/xml; charset=utf-8"sv, true},
    exact("%PDF-"sv, "application/pdf"sv),
    exact("%!PS-Adobe-"sv, "application/postscript"sv),

    // Byte order marks.
    MaskedPattern{"\xfe\xff\0\0"sv, "\xff\xff\0\0"sv, "text/plain; charset=utf-16be"sv},
    MaskedPattern{"\xff\xfe\0\0"sv, "\xff\xff\0\0"sv, "text/plain; charset=utf-16le"sv},
    MaskedPattern{"\xef\xbb\xbf\0"sv, "\xff\xff\xff\0"sv, "text/plain; charset=utf-8"sv},

    // Images.
    exact("\0\0\x01\0"sv, "image/x-icon"sv),
    exact("\0\0\x02\0"sv, "image/x-icon"sv),
    exact("BM"sv, "image/bmp"sv),
    exact("GIF87a"sv, "image/gif"sv),
    exact("GIF89a"sv, "image/gif"sv),
    MaskedPattern{"RIFF\0\0\0\0WEBPVP"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff\xff\xff"sv,
                  "image/webp"sv},
    exact("\x89PNG\r\n\x1a\n"sv, "image/png"sv),
    exact("\xff\xd8\xff"sv, "image/jpeg"sv),

    // Audio and video.
    MaskedPattern{"FORM\0\0\0\0AIFF"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv,
                  "audio/aiff"sv},
    exact("ID3"sv, "audio/mpeg"sv),
    exact("OggS\0"sv, "application/ogg"sv),
    exact("MThd\0\0\0\x06"sv, "audio/midi"sv),
    MaskedPattern{"RIFF\0\0\0\0AVI "sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv,
                  "video/avi"sv},
    MaskedPattern{"RIFF\0\0\0\0WAVE"sv, "\xff\xff\xff\xff\0\0\0\0\xff\xff\xff\xff"sv,
                  "audio/wave"sv},
    exact(".snd"sv, "audio/basic"sv),
    exact("\x1a\x45\xdf\xa3"sv, "video/webm"sv),

    // Fonts.
    MaskedPattern{kEotPattern, kEotMask, "application/vnd.ms-fontobject"sv},
    exact("\0\x01\0\0"sv, "font/ttf"sv),
    exact("OTTO"sv, "font/otf"sv),
    exact("ttcf"sv, "font/collection"sv),
    exact("wOFF"sv, "font/woff"sv),
    exact("wOF2"sv, "font/woff2"sv),

    // Archives.
    exact("\x1f\x8b\x08"sv, "application/x-gzip"sv),
    exact("PK\x03\x04"sv, "application/zip"sv),
    exact("Rar!\x1a\x07\0"sv, "application/x-rar-compressed"sv),
    exact("Rar!\x1a\x07\x01\0"sv, "application/x-rar-compressed"sv),
    exact("\0asm"sv, "application/wasm"sv),
};

}  // namespace

std::string_view sniffContentType(std::string_view data) {
  if (data.size() > kSniffLength) {
    data = data.substr(0, kSniffLength);
  }
  for (std::string_view pattern : kHtmlPatterns) {
    if (matchesHtml(data, pattern)) {
      return kHtml;
    }
  }
  for (const MaskedPattern& p : kPatterns) {
    if (matchesMasked(data, p)) {
      return p.type;
    }
  }
  if (isMp4(data)) {
    return "video/mp4";
  }
  for (char c : data) {
    if (isBinary(static_cast<unsigned char>(c))) {
      return "application/octet-stream";
    }
  }
  return "text/plain; charset=utf-8";
}

}  // namespace http
