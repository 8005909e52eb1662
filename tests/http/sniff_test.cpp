// Tables of first bytes and the content type sniffing gives them.
#include "http/sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_literals;

struct SniffCase {
  std::string name;
  std::string data;
  std::string_view want;
};

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kXml = "text/xml; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

class SniffTable : public testing::TestWithParam<SniffCase> {};

std::string caseName(const testing::TestParamInfo<SniffCase>& info) { return info.param.name; }

TEST_P(SniffTable, DetectsType) {
  const SniffCase& c = GetParam();
  EXPECT_EQ(http::sniffContentType(c.data), c.want) << c.name;
}

INSTANTIATE_TEST_SUITE_P(
    Markup, SniffTable,
    testing::Values(
        SniffCase{"doctype", "<!DOCTYPE html>\n<html></html>", kHtml},
        SniffCase{"doctypeLowerWithSpace", "<!doctype html public>", kHtml},
        SniffCase{"htmlTag", "<html><body>x</body></html>", kHtml},
        SniffCase{"mixedCaseHead", "<HeAd>", kHtml},
        SniffCase{"leadingWhitespace", " \t\r\n\x0c<html>", kHtml},
        SniffCase{"script", "<script src=x></script>", kHtml},
        SniffCase{"iframe", "<iframe>", kHtml}, SniffCase{"h1", "<h1>Title</h1>", kHtml},
        SniffCase{"div", "<div class=a>", kHtml}, SniffCase{"font", "<font>", kHtml},
        SniffCase{"table", "<table>", kHtml},
        SniffCase{"anchorWithSpace", "<a href=\"/x\">x</a>", kHtml},
        SniffCase{"style", "<style>", kHtml}, SniffCase{"title", "<title>x</title>", kHtml},
        SniffCase{"bold", "<b>bold</b>", kHtml}, SniffCase{"body", "<body>", kHtml},
        SniffCase{"br", "<br>", kHtml}, SniffCase{"paragraph", "<p>text", kHtml},
        SniffCase{"comment", "<!-- note -->", kHtml},
        // The tag must end in a space or ">".
        SniffCase{"longerTagName", "<htmlx>", kText}, SniffCase{"selfClosing", "<br/>", kText},
        SniffCase{"tagAtEnd", "<html", kText}, SniffCase{"notATag", "<bogus>", kText},
        SniffCase{"xml", "<?xml version=\"1.0\"?><a/>", kXml},
        SniffCase{"xmlAfterWhitespace", "\n\n<?xml version=\"1.0\"?>", kXml},
        SniffCase{"xmlUpperCaseIsNot", "<?XML version=\"1.0\"?>", kText},
        SniffCase{"whitespaceOnly", " \n\t", kText}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Documents, SniffTable,
    testing::Values(SniffCase{"pdf", "%PDF-1.7\n%\xe2\xe3\xcf\xd3", "application/pdf"},
                    SniffCase{"pdfAfterSpaceIsText", " %PDF-1.7", kText},
                    SniffCase{"postscript", "%!PS-Adobe-3.0 EPSF", "application/postscript"},
                    SniffCase{"utf16be", "\xfe\xff\x00\x41"s, "text/plain; charset=utf-16be"},
                    SniffCase{"utf16le", "\xff\xfe\x41\x00"s, "text/plain; charset=utf-16le"},
                    SniffCase{"utf8Bom", "\xef\xbb\xbfhello", kText},
                    SniffCase{"bomTooShort", "\xfe\xff", kText}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    Images, SniffTable,
    testing::Values(SniffCase{"gif87", "GIF87a\x01\x00", "image/gif"},
                    SniffCase{"gif89", "GIF89a\x01\x00", "image/gif"},
                    SniffCase{"png", "\x89PNG\r\n\x1a\n\x00\x00\x00\rIHDR"s, "image/png"},
                    SniffCase{"jpeg", "\xff\xd8\xff\xe0\x00\x10JFIF"s, "image/jpeg"},
                    SniffCase{"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
                    SniffCase{"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
                    SniffCase{"icon", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
                    SniffCase{"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    AudioVideo, SniffTable,
    testing::Values(SniffCase{"wave", "RIFF\x24\x00\x00\x00WAVEfmt "s, "audio/wave"},
                    SniffCase{"avi",
                              "RIFF\x24\x00\x00\x00"
                              "AVI LIST"s,
                              "video/avi"},
                    SniffCase{"riffOther", "RIFF\x24\x00\x00\x00XXXX"s, kBinary},
                    SniffCase{"aiff",
                              "FORM\x00\x00\x00\x00"
                              "AIFF"s,
                              "audio/aiff"},
                    SniffCase{"basic", ".snd\x00\x00\x00\x18"s, "audio/basic"},
                    SniffCase{"ogg", "OggS\x00\x02"s, "application/ogg"},
                    SniffCase{"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
                    SniffCase{"mp3", "ID3\x03\x00\x00"s, "audio/mpeg"},
                    SniffCase{"mp4MajorBrand",
                              "\x00\x00\x00\x18"
                              "ftypmp42\x00\x00\x00\x00"
                              "mp42isom"s,
                              "video/mp4"},
                    SniffCase{"mp4CompatibleBrand",
                              "\x00\x00\x00\x1c"
                              "ftypisom\x00\x00\x02\x00"
                              "isomiso2mp41"s,
                              "video/mp4"},
                    // "mp4" where the minor version sits does not count.
                    SniffCase{"mp4InMinorVersion",
                              "\x00\x00\x00\x14"
                              "ftypisommp42isom"s,
                              kBinary},
                    SniffCase{"quicktime",
                              "\x00\x00\x00\x14"
                              "ftypqt  \x00\x00\x00\x00qt  "s,
                              kBinary},
                    SniffCase{"boxLongerThanData",
                              "\x00\x00\x00\x20"
                              "ftypmp42\x00\x00\x00\x00"s,
                              kBinary},
                    SniffCase{"boxSizeNotMultipleOf4",
                              "\x00\x00\x00\x15"
                              "ftypmp42\x00\x00\x00\x00mp42isom!"s,
                              kBinary},
                    SniffCase{"webm", "\x1a\x45\xdf\xa3\x01\x00"s, "video/webm"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    FontsAndArchives, SniffTable,
    testing::Values(
        SniffCase{"woff", "wOFF\x00\x01\x00\x00"s, "font/woff"},
        SniffCase{"woff2", "wOF2\x00\x01\x00\x00"s, "font/woff2"},
        SniffCase{"ttf", "\x00\x01\x00\x00\x00\x0e\x00\x80"s, "font/ttf"},
        SniffCase{"otf", "OTTO\x00\x0b"s, "font/otf"},
        SniffCase{"collection", "ttcf\x00\x01"s, "font/collection"},
        SniffCase{"eot", std::string(34, '\x01') + "LP\x00\x00", "application/vnd.ms-fontobject"},
        SniffCase{"eotTextBeforeLp", std::string(34, 'x') + "LP", "application/vnd.ms-fontobject"},
        SniffCase{"lpAtWrongOffset", std::string(33, 'x') + "LP", kText},
        SniffCase{"gzip", "\x1f\x8b\x08\x00\x00\x00"s, "application/x-gzip"},
        SniffCase{"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
        SniffCase{"rar4", "Rar!\x1a\x07\x00\xcf"s, "application/x-rar-compressed"},
        SniffCase{"rar5", "Rar!\x1a\x07\x01\x00"s, "application/x-rar-compressed"},
        SniffCase{"wasm",
                  "\x00"
                  "asm\x01\x00\x00\x00"s,
                  "application/wasm"}),
    caseName);

INSTANTIATE_TEST_SUITE_P(
    TextOrBinary, SniffTable,
    testing::Values(
        SniffCase{"empty", "", kText}, SniffCase{"plain", "hello, world\n", kText},
        SniffCase{"allowedControls", "a\tb\r\n\x0c\x1b[0m", kText},
        SniffCase{"utf8", "caf\xc3\xa9 \xe2\x82\xac", kText},
        SniffCase{"css", "body { color: red; }\n", kText}, SniffCase{"nul", "abc\x00"s, kBinary},
        SniffCase{"startOfHeading",
                  "\x01"
                  "abc"s,
                  kBinary},
        SniffCase{"verticalTab",
                  "a\x0b"
                  "b"s,
                  kBinary},
        SniffCase{"unitSeparator", "a\x1f"s, kBinary}, SniffCase{"delIsText", "a\x7f"s, kText},
        // Only the first 512 bytes are examined.
        SniffCase{"binaryAt511", std::string(511, 'x') + '\0', kBinary},
        SniffCase{"binaryAt512", std::string(512, 'x') + '\0', kText},
        SniffCase{"htmlBeyondWindow", std::string(600, ' ') + "<html>", kText},
        SniffCase{"htmlTerminatorBeyondWindow", std::string(507, ' ') + "<html>", kText},
        SniffCase{"htmlTerminatorAtWindowEnd", std::string(506, ' ') + "<html>", kHtml}),
    caseName);

}  // namespace
