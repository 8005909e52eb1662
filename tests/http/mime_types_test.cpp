// Tables of file names and the content types their extensions give.
#include "http/mime_types.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

struct TypeCase {
  std::string fileName;
  std::string want;
};

class BuiltInTypes : public testing::TestWithParam<TypeCase> {};

TEST_P(BuiltInTypes, ByExtension) {
  EXPECT_EQ(http::typeByExtension(GetParam().fileName), GetParam().want) << GetParam().fileName;
}

INSTANTIATE_TEST_SUITE_P(
    Web, BuiltInTypes,
    testing::Values(
        TypeCase{"style.css", "text/css; charset=utf-8"},
        TypeCase{"index.html", "text/html; charset=utf-8"},
        TypeCase{"old.htm", "text/html; charset=utf-8"},
        TypeCase{"app.js", "text/javascript; charset=utf-8"},
        TypeCase{"module.mjs", "text/javascript; charset=utf-8"},
        TypeCase{"data.json", "application/json"}, TypeCase{"favicon.svg", "image/svg+xml"},
        TypeCase{"logo.png", "image/png"}, TypeCase{"photo.jpg", "image/jpeg"},
        TypeCase{"photo.jpeg", "image/jpeg"}, TypeCase{"anim.gif", "image/gif"},
        TypeCase{"pic.webp", "image/webp"}, TypeCase{"pic.avif", "image/avif"},
        TypeCase{"favicon.ico", "image/vnd.microsoft.icon"},
        TypeCase{"code.wasm", "application/wasm"}, TypeCase{"font.woff2", "font/woff2"},
        TypeCase{"font.woff", "font/woff"}, TypeCase{"notes.txt", "text/plain; charset=utf-8"},
        TypeCase{"feed.xml", "text/xml; charset=utf-8"}, TypeCase{"manual.pdf", "application/pdf"},
        TypeCase{"site.webmanifest", "application/manifest+json"}));

INSTANTIATE_TEST_SUITE_P(
    Names, BuiltInTypes,
    testing::Values(TypeCase{"LOGO.PNG", "image/png"},  // case does not matter
                    TypeCase{"Style.Css", "text/css; charset=utf-8"},
                    TypeCase{"a/b/c/app.js", "text/javascript; charset=utf-8"},
                    TypeCase{"/static/img/x.svg", "image/svg+xml"},
                    TypeCase{"archive.tar.zip", "application/zip"},  // last extension only
                    TypeCase{".css", "text/css; charset=utf-8"},     // a dot file is its extension
                    TypeCase{"README", ""}, TypeCase{"file.", ""},
                    TypeCase{"dir.d/file", ""},  // a dot in a directory name is no extension
                    TypeCase{"x.nosuchextension", ""}, TypeCase{"", ""}));

// Types only the system table knows; text types among them gain the charset.
TEST(SystemTypes, ComeFromMimeTypesFile) {
  if (!std::filesystem::exists("/etc/mime.types")) {
    GTEST_SKIP() << "no /etc/mime.types here";
  }
  EXPECT_EQ(http::typeByExtension("a.tar"), "application/x-tar");
  EXPECT_EQ(http::typeByExtension("a.gz"), "application/gzip");
  EXPECT_EQ(http::typeByExtension("invite.ics"), "text/calendar; charset=utf-8");
  EXPECT_EQ(http::typeByExtension("script.PY"), "text/x-python; charset=utf-8");
  // The built-in table wins where both name an extension (the system says
  // "text/javascript" without charset, and "image/svg+xml" for svg too).
  EXPECT_EQ(http::typeByExtension("a.js"), "text/javascript; charset=utf-8");
}

// The table is built once even when many threads ask first at the same time.
TEST(SystemTypes, FirstUseFromManyThreads) {
  std::vector<std::string> got(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = http::typeByExtension("x.css"); });
  }
  for (auto& t : threads) {
    t.join();
  }
  for (const auto& type : got) {
    EXPECT_EQ(type, "text/css; charset=utf-8");
  }
}

}  // namespace
