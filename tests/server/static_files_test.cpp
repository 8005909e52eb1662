// The static file route: range and condition tables, listings, safe opening, and direct calls.
#include "server/static_files.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "http/date.h"
#include "server/open_beneath.h"
#include "server/range_conditions.h"
#include "server/static_listing.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using server::ByteRange;
using server::ConditionResult;
using server::Precondition;
using server::RangeRequest;
using Kind = server::RangeRequest::Kind;

// ---- Range header ------------------------------------------------------------

struct RangeCase {
  std::string header;
  std::uint64_t size;
  RangeRequest want;
};

RangeRequest whole() { return {}; }
RangeRequest unsatisfiable() { return {Kind::kUnsatisfiable, {}}; }
RangeRequest partial(std::vector<ByteRange> ranges) { return {Kind::kPartial, std::move(ranges)}; }

void PrintTo(const RangeCase& c, std::ostream* os) {
  *os << '"' << c.header << "\" size " << c.size;
}

class RangeTable : public testing::TestWithParam<RangeCase> {};

TEST_P(RangeTable, Parses) {
  const RangeCase& c = GetParam();
  RangeRequest got = server::parseRange(c.header, c.size);
  EXPECT_EQ(got.kind, c.want.kind) << c.header;
  EXPECT_EQ(got.ranges, c.want.ranges) << c.header;
}

INSTANTIATE_TEST_SUITE_P(
    Satisfiable, RangeTable,
    testing::Values(RangeCase{"bytes=0-499", 1000, partial({{0, 500}})},
                    RangeCase{"bytes=500-999", 1000, partial({{500, 500}})},
                    RangeCase{"bytes=500-", 1000, partial({{500, 500}})},
                    RangeCase{"bytes=-200", 1000, partial({{800, 200}})},
                    RangeCase{"bytes=-2000", 1000, partial({{0, 1000}})},
                    RangeCase{"bytes=900-2000", 1000, partial({{900, 100}})},
                    RangeCase{"bytes=999-999", 1000, partial({{999, 1}})},
                    RangeCase{"bytes=0-0,-1", 1000, partial({{0, 1}, {999, 1}})},
                    RangeCase{"bytes=0-9,0-9", 1000, partial({{0, 10}, {0, 10}})},
                    RangeCase{"bytes= 0-1 , 5-9 ,, ", 1000, partial({{0, 2}, {5, 5}})},
                    RangeCase{"Bytes=0-9", 1000, partial({{0, 10}})},
                    // Members outside the file are left out, the rest kept.
                    RangeCase{"bytes=1000-,0-9", 1000, partial({{0, 10}})},
                    RangeCase{"bytes=-0,5-", 10, partial({{5, 5}})}));

INSTANTIATE_TEST_SUITE_P(Unsatisfiable, RangeTable,
                         testing::Values(RangeCase{"bytes=1000-", 1000, unsatisfiable()},
                                         RangeCase{"bytes=1000-1200,2000-", 1000, unsatisfiable()},
                                         RangeCase{"bytes=-0", 1000, unsatisfiable()}));

INSTANTIATE_TEST_SUITE_P(
    WholeFile, RangeTable,
    testing::Values(RangeCase{"", 1000, whole()},
                    RangeCase{"items=0-9", 1000, whole()},  // unknown unit: ignored
                    RangeCase{"bytes 0-9", 1000, whole()}, RangeCase{"bytes=", 1000, whole()},
                    RangeCase{"bytes=abc", 1000, whole()},
                    RangeCase{"bytes=5-2", 1000, whole()},  // last before first
                    RangeCase{"bytes=-", 1000, whole()}, RangeCase{"bytes=1-2-3", 1000, whole()},
                    RangeCase{"bytes=+1-2", 1000, whole()},
                    RangeCase{"bytes=0-9,x", 1000, whole()},  // one bad member spoils all
                    RangeCase{"bytes=0-99999999999999999999999", 1000, whole()},
                    // Ranges adding up to more than the file: send it whole.
                    RangeCase{"bytes=0-599,500-999", 1000, whole()},
                    RangeCase{"bytes=-1000,0-0", 1000, whole()},
                    // An empty file has no range to send but is sent whole.
                    RangeCase{"bytes=0-0", 0, whole()}, RangeCase{"bytes=-5", 0, whole()}));

TEST(ContentRange, Formats) {
  EXPECT_EQ(server::contentRange({0, 500}, 1000), "bytes 0-499/1000");
  EXPECT_EQ(server::contentRange({999, 1}, 1000), "bytes 999-999/1000");
}

// ---- Conditional requests ----------------------------------------------------

constexpr std::time_t kT = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
constexpr const char* kAtT = "Sun, 06 Nov 1994 08:49:37 GMT";
constexpr const char* kBeforeT = "Sun, 06 Nov 1994 08:49:36 GMT";
constexpr const char* kAfterT = "Sun, 06 Nov 1994 08:49:38 GMT";

struct ConditionCase {
  std::string name;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string method;
  std::time_t modified;
  ConditionResult want;
};

const ConditionResult kProceed{Precondition::kProceed, true};
const ConditionResult kNoRange{Precondition::kProceed, false};
const ConditionResult kNotModified{Precondition::kNotModified, false};
const ConditionResult kFailed{Precondition::kFailed, false};

class ConditionTable : public testing::TestWithParam<ConditionCase> {};

TEST_P(ConditionTable, Evaluates) {
  const ConditionCase& c = GetParam();
  http::Headers headers;
  for (const auto& [name, value] : c.headers) {
    headers.add(name, value);
  }
  ConditionResult got = server::evaluateConditions(headers, c.method, c.modified);
  EXPECT_EQ(got.outcome, c.want.outcome);
  EXPECT_EQ(got.rangeAllowed, c.want.rangeAllowed);
}

std::string conditionName(const testing::TestParamInfo<ConditionCase>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(
    Rfc9110, ConditionTable,
    testing::Values(
        ConditionCase{"none", {}, "GET", kT, kProceed},
        ConditionCase{"ifMatchStar", {{"If-Match", "*"}}, "GET", kT, kProceed},
        ConditionCase{"ifMatchTag", {{"If-Match", "\"abc\""}}, "GET", kT, kFailed},
        ConditionCase{"ifMatchWeakTag", {{"If-Match", "W/\"abc\""}}, "GET", kT, kFailed},
        ConditionCase{"ifMatchListWithStar", {{"If-Match", "\"a,b\", *"}}, "GET", kT, kFailed},
        ConditionCase{
            "ifMatchTwoLines", {{"If-Match", "\"a\""}, {"If-Match", "*"}}, "PUT", kT, kFailed},
        ConditionCase{"ifMatchTagThenStar", {{"If-Match", "abc, *"}}, "GET", kT, kFailed},
        ConditionCase{"ifMatchStarPadded", {{"If-Match", " * "}}, "GET", kT, kProceed},
        ConditionCase{"ifUnmodifiedSinceAt", {{"If-Unmodified-Since", kAtT}}, "GET", kT, kProceed},
        ConditionCase{
            "ifUnmodifiedSinceAfter", {{"If-Unmodified-Since", kAfterT}}, "GET", kT, kProceed},
        ConditionCase{
            "ifUnmodifiedSinceBefore", {{"If-Unmodified-Since", kBeforeT}}, "POST", kT, kFailed},
        ConditionCase{
            "ifUnmodifiedSinceBad", {{"If-Unmodified-Since", "yesterday"}}, "GET", kT, kProceed},
        ConditionCase{"ifMatchOverridesUnmodifiedSince",
                      {{"If-Match", "*"}, {"If-Unmodified-Since", kBeforeT}},
                      "GET",
                      kT,
                      kProceed},
        ConditionCase{"ifNoneMatchStarGet", {{"If-None-Match", "*"}}, "GET", kT, kNotModified},
        ConditionCase{"ifNoneMatchStarHead", {{"If-None-Match", "*"}}, "HEAD", kT, kNotModified},
        ConditionCase{"ifNoneMatchStarPost", {{"If-None-Match", "*"}}, "POST", kT, kFailed},
        ConditionCase{"ifNoneMatchTag", {{"If-None-Match", "\"abc\""}}, "GET", kT, kProceed},
        ConditionCase{"ifNoneMatchOverridesModifiedSince",
                      {{"If-None-Match", "\"abc\""}, {"If-Modified-Since", kAtT}},
                      "GET",
                      kT,
                      kProceed},
        ConditionCase{"ifMatchFailsBeforeNoneMatch",
                      {{"If-Match", "\"abc\""}, {"If-None-Match", "*"}},
                      "GET",
                      kT,
                      kFailed},
        ConditionCase{"ifModifiedSinceAt", {{"If-Modified-Since", kAtT}}, "GET", kT, kNotModified},
        ConditionCase{
            "ifModifiedSinceAfter", {{"If-Modified-Since", kAfterT}}, "HEAD", kT, kNotModified},
        ConditionCase{
            "ifModifiedSinceBefore", {{"If-Modified-Since", kBeforeT}}, "GET", kT, kProceed},
        ConditionCase{"ifModifiedSinceRfc850",
                      {{"If-Modified-Since", "Sunday, 06-Nov-94 08:49:37 GMT"}},
                      "GET",
                      kT,
                      kNotModified},
        ConditionCase{
            "ifModifiedSincePostIgnored", {{"If-Modified-Since", kAtT}}, "POST", kT, kProceed},
        ConditionCase{"ifModifiedSinceBad", {{"If-Modified-Since", "soon"}}, "GET", kT, kProceed},
        ConditionCase{"ifModifiedSinceImpossibleDate",
                      {{"If-Modified-Since", "Tue, 31 Feb 2026 00:00:00 GMT"}},
                      "GET",
                      kT,
                      kProceed},
        ConditionCase{"unknownTimeIgnoresDates",
                      {{"If-Modified-Since", kAtT}, {"If-Unmodified-Since", kBeforeT}},
                      "GET",
                      0,
                      kProceed},
        ConditionCase{
            "ifRangeDateEqual", {{"Range", "bytes=0-1"}, {"If-Range", kAtT}}, "GET", kT, kProceed},
        ConditionCase{"ifRangeDateBefore",
                      {{"Range", "bytes=0-1"}, {"If-Range", kBeforeT}},
                      "GET",
                      kT,
                      kNoRange},
        ConditionCase{"ifRangeDateAfter",
                      {{"Range", "bytes=0-1"}, {"If-Range", kAfterT}},
                      "GET",
                      kT,
                      kNoRange},
        ConditionCase{
            "ifRangeTag", {{"Range", "bytes=0-1"}, {"If-Range", "\"abc\""}}, "GET", kT, kNoRange},
        ConditionCase{
            "ifRangeBad", {{"Range", "bytes=0-1"}, {"If-Range", "nonsense"}}, "GET", kT, kNoRange},
        ConditionCase{
            "ifRangeUnknownTime", {{"Range", "bytes=0-1"}, {"If-Range", kAtT}}, "GET", 0, kNoRange},
        ConditionCase{"ifRangeWithoutRange", {{"If-Range", kBeforeT}}, "GET", kT, kProceed}),
    conditionName);

TEST(NotModifiedSince, OnlyGetAndHeadWithDateNotEarlier) {
  http::Headers headers;
  headers.add("If-Modified-Since", kAtT);
  EXPECT_TRUE(server::notModifiedSince(headers, "GET", kT));
  EXPECT_TRUE(server::notModifiedSince(headers, "HEAD", kT - 5));
  EXPECT_FALSE(server::notModifiedSince(headers, "GET", kT + 1));
  EXPECT_FALSE(server::notModifiedSince(headers, "POST", kT));
  EXPECT_FALSE(server::notModifiedSince(http::Headers{}, "GET", kT));
}

// ---- Listing -------------------------------------------------------------------

TEST(RenderListing, ExactLinesSortedAndEscaped) {
  std::vector<server::ListingEntry> entries = {
      {"b.txt", false},        {"a", true},         {"a-b", false},
      {"a dir", true},         {"a:b", false},      {"Z", false},
      {"<x>&'\".txt", false},  {"100%.txt", false}, {"#q?.txt", false},
      {"\xc3\xa9.txt", false},
  };
  const std::string want =
      "<!doctype html>\n"
      "<meta name=\"viewport\" content=\"width=device-width\">\n"
      "<pre>\n"
      "<a href=\"%23q%3F.txt\">#q?.txt</a>\n"
      "<a href=\"100%25.txt\">100%.txt</a>\n"
      "<a href=\"%3Cx%3E&%27%22.txt\">&lt;x&gt;&amp;&#39;&#34;.txt</a>\n"
      "<a href=\"Z\">Z</a>\n"
      "<a href=\"a/\">a/</a>\n"
      "<a href=\"a%20dir/\">a dir/</a>\n"
      "<a href=\"a-b\">a-b</a>\n"
      "<a href=\"./a:b\">a:b</a>\n"
      "<a href=\"b.txt\">b.txt</a>\n"
      "<a href=\"%C3%A9.txt\">\xc3\xa9.txt</a>\n"
      "</pre>\n";
  EXPECT_EQ(server::renderListing(entries), want);
}

TEST(RenderListing, Empty) {
  EXPECT_EQ(server::renderListing({}),
            "<!doctype html>\n<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n</pre>\n");
}

// ---- Fixture tree --------------------------------------------------------------

constexpr std::time_t kFileTime = 1700000000;  // Tue, 14 Nov 2023 22:13:20 GMT

void writeFile(const fs::path& p, std::string_view content) {
  std::ofstream out(p, std::ios::binary);
  out << content;
}

void setTime(const fs::path& p, std::time_t t) {
  timespec times[2] = {{t, 0}, {t, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

std::string bigContent() {
  std::string s;
  for (int i = 0; i < 1000; ++i) {
    s += static_cast<char>('a' + i % 26);
  }
  return s;
}

// root/secret.txt lies outside root/static; everything else inside it.
class StaticTree : public testing::Test {
 protected:
  void SetUp() override {
    root_ = support::makeTempDir("static-unit");
    dir_ = root_ / "static";
    fs::create_directories(dir_ / "img");
    fs::create_directories(dir_ / "site");
    fs::create_directories(dir_ / "sub" / "deeper");
    writeFile(root_ / "secret.txt", "top secret\n");
    writeFile(dir_ / "hello.txt", "hello, world\n");
    writeFile(dir_ / "style.css", "body { margin: 0; }\n");
    writeFile(dir_ / "picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    writeFile(dir_ / "notes", "plain words\n");
    writeFile(dir_ / "big.bin", bigContent());
    writeFile(dir_ / "empty.txt", "");
    writeFile(dir_ / "img" / "a b.png", "\x89PNG\r\n\x1a\n");
    writeFile(dir_ / "img" / "<tag>.txt", "x");
    writeFile(dir_ / "site" / "index.html", "<p>site</p>\n");
    writeFile(dir_ / "sub" / "b.txt", "B");
    writeFile(dir_ / "sub" / "deeper" / "c.txt", "C");
    fs::create_symlink("sub/b.txt", dir_ / "link-in");
    fs::create_symlink("../secret.txt", dir_ / "link-up");
    fs::create_symlink(root_ / "secret.txt", dir_ / "link-abs");
    fs::create_symlink("../hello.txt", dir_ / "sub" / "link-back");
    fs::create_symlink("sub", dir_ / "dirlink");
    fs::create_symlink("loop2", dir_ / "loop1");
    fs::create_symlink("loop1", dir_ / "loop2");
    fs::create_symlink("self", dir_ / "self");
    for (const auto& entry : fs::recursive_directory_iterator(root_)) {
      setTime(entry.path(), kFileTime);
    }
    setTime(root_, kFileTime);
  }

  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // Calls the route as the router would, for `target` with `method` and headers.
  http::Response serve(std::string_view target, std::string method = "GET",
                       std::vector<std::pair<std::string, std::string>> headers = {}) {
    http::Request r;
    r.method = std::move(method);
    EXPECT_TRUE(r.setTarget(target)) << target;
    for (const auto& [name, value] : headers) {
      r.headers.add(name, value);
    }
    const std::string pathBefore = r.path;
    const std::string rawBefore = r.rawPath;
    http::Response w;
    server::serveStatic(w, r, dir_);
    EXPECT_EQ(r.path, pathBefore) << "the request is left as the router saw it";
    EXPECT_EQ(r.rawPath, rawBefore);
    return w;
  }

  fs::path root_;
  fs::path dir_;
};

// The bytes the connection would send as the body.
std::string bodyOf(const http::Response& w) {
  if (!w.file) {
    return w.body;
  }
  std::string out;
  for (const auto& seg : w.file->segments) {
    out += seg.before;
    std::string part(seg.length, '\0');
    ssize_t n = ::pread(w.file->fd.get(), part.data(), part.size(), seg.offset);
    EXPECT_EQ(n, static_cast<ssize_t>(seg.length));
    out += part;
  }
  out += w.file->after;
  EXPECT_EQ(out.size(), w.bodySize());
  return out;
}

// ---- Safe opening ----------------------------------------------------------------

using OpenFunction =
    std::function<std::expected<common::UniqueFd, std::error_code>(int, std::string_view)>;

struct OpenWay {
  std::string name;
  OpenFunction open;
};

void PrintTo(const OpenWay& way, std::ostream* os) { *os << way.name; }

class OpenBeneath : public StaticTree, public testing::WithParamInterface<OpenWay> {
 protected:
  // The file's content when it opens, or "error:<errno>".
  std::string openAndRead(std::string_view name) {
    common::UniqueFd dir(::open(dir_.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    EXPECT_TRUE(dir);
    auto fd = GetParam().open(dir.get(), name);
    if (!fd) {
      return "error:" + std::to_string(fd.error().value());
    }
    struct stat st {};
    EXPECT_EQ(::fstat(fd->get(), &st), 0);
    if (S_ISDIR(st.st_mode)) {
      return "dir";
    }
    std::string out(static_cast<std::size_t>(st.st_size), '\0');
    EXPECT_EQ(::pread(fd->get(), out.data(), out.size(), 0), st.st_size);
    return out;
  }

  // True when opening fails in a way the route answers with 404.
  bool refused(std::string_view name) {
    std::string got = openAndRead(name);
    for (int e : {ENOENT, ENOTDIR, EXDEV}) {
      if (got == "error:" + std::to_string(e)) {
        return true;
      }
    }
    ADD_FAILURE() << name << " gave " << got;
    return false;
  }
};

TEST_P(OpenBeneath, OpensNamesInside) {
  EXPECT_EQ(openAndRead("hello.txt"), "hello, world\n");
  EXPECT_EQ(openAndRead("sub/b.txt"), "B");
  EXPECT_EQ(openAndRead("sub/deeper/c.txt"), "C");
  EXPECT_EQ(openAndRead("sub/../hello.txt"), "hello, world\n");
  EXPECT_EQ(openAndRead("."), "dir");
  EXPECT_EQ(openAndRead("sub"), "dir");
  EXPECT_EQ(openAndRead("sub/deeper"), "dir");
}

TEST_P(OpenBeneath, FollowsLinksThatStayInside) {
  EXPECT_EQ(openAndRead("link-in"), "B");
  EXPECT_EQ(openAndRead("sub/link-back"), "hello, world\n");
  EXPECT_EQ(openAndRead("dirlink/b.txt"), "B");
  EXPECT_EQ(openAndRead("dirlink"), "dir");
}

TEST_P(OpenBeneath, RefusesEverythingOutside) {
  EXPECT_TRUE(refused("../secret.txt"));
  EXPECT_TRUE(refused("sub/../../secret.txt"));
  EXPECT_TRUE(refused(".."));
  EXPECT_TRUE(refused("link-up"));
  EXPECT_TRUE(refused("link-abs"));
  EXPECT_TRUE(refused((root_ / "secret.txt").string()));
  EXPECT_TRUE(refused("/etc/passwd"));
  EXPECT_TRUE(refused(std::string_view("hello.txt\0/../../secret.txt", 27)));
  EXPECT_TRUE(refused("missing.txt"));
  EXPECT_TRUE(refused("hello.txt/x"));
}

// A loop of links leads nowhere: the open fails with ELOOP, which the route answers with
// 500, not with the 404 of a name that would leave the directory.
TEST_P(OpenBeneath, ALinkLoopFailsToOpen) {
  const std::string loop = "error:" + std::to_string(ELOOP);
  for (std::string name : {"self", "loop1", "loop2", "self/x", "sub/../self"}) {
    EXPECT_EQ(openAndRead(name), loop) << name;
  }
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBeneath,
                         testing::Values(OpenWay{"openat2", server::openBeneath},
                                         OpenWay{"walk", server::openBeneathByWalk}),
                         [](const auto& info) { return info.param.name; });

// ---- The route, called directly ----------------------------------------------------

const std::string kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";

TEST_F(StaticTree, ServesFileWithTypeDateAndRanges) {
  http::Response w = serve("/static/hello.txt");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(w.headers.get("Last-Modified"), kFileDate);
  EXPECT_EQ(w.headers.get("Accept-Ranges"), "bytes");
  EXPECT_FALSE(w.headers.has("Content-Range"));
  ASSERT_TRUE(w.file) << "file bodies go out with sendfile";
  EXPECT_EQ(bodyOf(w), "hello, world\n");
}

TEST_F(StaticTree, ContentTypes) {
  struct Case {
    std::string target;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {"/static/style.css", "text/css; charset=utf-8"},
           {"/static/picture", "image/png"},  // sniffed
           {"/static/notes", "text/plain; charset=utf-8"},
           {"/static/img/a%20b.png", "image/png"},
           {"/static/site/", "text/html; charset=utf-8"},
           {"/static/empty.txt", "text/plain; charset=utf-8"},
       }) {
    http::Response w = serve(c.target);
    EXPECT_EQ(w.status, 200) << c.target;
    EXPECT_EQ(w.headers.get("Content-Type"), c.type) << c.target;
  }
}

TEST_F(StaticTree, EmptyFileHasNoFileBody) {
  http::Response w = serve("/static/empty.txt", "GET", {{"Range", "bytes=0-5"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.bodySize(), 0u);
}

TEST_F(StaticTree, EveryMethodAlike) {
  for (std::string method : {"POST", "PUT", "DELETE", "OPTIONS", "PATCH"}) {
    http::Response w = serve("/static/hello.txt", method);
    EXPECT_EQ(w.status, 200) << method;
    EXPECT_EQ(bodyOf(w), "hello, world\n") << method;
  }
}

TEST_F(StaticTree, HeadKeepsTheBodyLengthForTheConnection) {
  http::Response w = serve("/static/big.bin", "HEAD");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.bodySize(), 1000u);
}

TEST_F(StaticTree, Index) {
  http::Response w = serve("/static/site/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(bodyOf(w), "<p>site</p>\n");
  EXPECT_EQ(w.headers.get("Last-Modified"), kFileDate);
}

TEST_F(StaticTree, LocalRedirects) {
  struct Case {
    std::string target;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"/static/index.html", "./"},
           {"/static/site/index.html", "./"},
           {"/static/site/index.html?x=1&y=2", "./?x=1&y=2"},
           {"/static/missing/index.html", "./"},  // before any opening
           {"/static/img", "img/"},
           {"/static/img?v=2", "img/?v=2"},
           {"/static/sub/deeper", "deeper/"},
           {"/static/dirlink", "dirlink/"},
           {"/static/hello.txt/", "../hello.txt"},
           {"/static/hello.txt/?a=b", "../hello.txt?a=b"},
           {"/static/sub/b.txt/", "../b.txt"},
           {"/static/img/a%20b.png/", "../a%20b.png"},
       }) {
    http::Response w = serve(c.target);
    EXPECT_EQ(w.status, 301) << c.target;
    EXPECT_EQ(w.headers.get("Location"), c.location) << c.target;
    EXPECT_FALSE(w.headers.has("Content-Type")) << c.target;
    EXPECT_EQ(w.bodySize(), 0u) << c.target;
  }
}

// Names that cannot be opened get the error reply of their failure: not found (every way
// out of the directory among them) or, for any other failure, a server error.
TEST_F(StaticTree, FailuresToOpen) {
  struct Case {
    std::string target;
    int status;
  };
  for (const Case& c : std::vector<Case>{
           {"/static/missing.css", 404},
           {"/st%61tic/hello.txt", 404},  // an escaped letter of the prefix
           {"/static%2Fhello.txt", 404},  // the prefix only once decoded
           {"/other/hello.txt", 404},
           {"/static/%2e%2e/secret.txt", 404},  // names static/secret.txt, which is not there
           {"/static/..%2fsecret.txt", 404},
           {"/static/sub/%2e%2e/%2e%2e/secret.txt", 404},
           {"/static/..%5csecret.txt", 404},  // a backslash is an ordinary byte here
           {"/static/%00", 404},
           {"/static/hello.txt%00.css", 404},
           {"/static/link-up", 404},
           {"/static/link-abs", 404},
           {"/static/hello.txt/x", 404},
           {"/static/self", 500},  // a link to itself
           {"/static/loop1", 500},
           {"/static/self/x", 500},
       }) {
    http::Response w = serve(c.target);
    const std::string message =
        c.status == 404 ? "404 page not found\n" : "500 Internal Server Error\n";
    EXPECT_EQ(w.status, c.status) << c.target;
    EXPECT_EQ(w.body, message) << c.target;
    EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_FALSE(w.file) << c.target;
  }
}

TEST_F(StaticTree, EncodedDotsStayInside) {
  // "/static/%2e%2e/hello.txt" cleans to "hello.txt" inside the directory.
  http::Response w = serve("/static/%2e%2e/hello.txt");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(bodyOf(w), "hello, world\n");
}

TEST_F(StaticTree, MissingDirectoryIsNotFound) {
  fs::remove_all(dir_);
  EXPECT_EQ(serve("/static/").status, 404);
}

TEST_F(StaticTree, FifoIsNotServedAndDoesNotBlock) {
  ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0644), 0);
  EXPECT_EQ(serve("/static/pipe").status, 404);
}

// Each target's result, asked as an unprivileged user: root is never refused,
// so under root the calls run in a child that has given up its privileges.
std::string statusesAsUser(const std::function<std::string(std::string_view)>& status,
                           const std::vector<std::string>& targets) {
  auto ask = [&] {
    std::string out;
    for (const auto& target : targets) {
      out += status(target) + "|";
    }
    return out;
  };
  if (::geteuid() != 0) {
    return ask();
  }
  int fds[2];
  if (::pipe(fds) != 0) {
    return "pipe failed";
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    constexpr uid_t kNobody = 65534;
    if (::setgroups(0, nullptr) != 0 || ::setgid(kNobody) != 0 || ::setuid(kNobody) != 0) {
      ::_exit(2);
    }
    std::string out = ask();
    ssize_t written = ::write(fds[1], out.data(), out.size());
    ::_exit(written == static_cast<ssize_t>(out.size()) ? 0 : 3);
  }
  ::close(fds[1]);
  std::string out;
  char buf[256];
  ssize_t n = 0;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int wstatus = 0;
  ::waitpid(pid, &wstatus, 0);
  if (!WIFEXITED(wstatus) || WEXITSTATUS(wstatus) != 0) {
    return "child failed";
  }
  return out;
}

TEST_F(StaticTree, NoPermissionIsForbidden) {
  for (const fs::path& p : {root_, dir_, dir_ / "sub"}) {
    fs::permissions(p, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  }
  writeFile(dir_ / "locked.txt", "x");
  fs::permissions(dir_ / "locked.txt", fs::perms::none);
  fs::create_directories(dir_ / "closed");
  writeFile(dir_ / "closed" / "inside.txt", "x");
  fs::permissions(dir_ / "closed", fs::perms::none);
  std::string got = statusesAsUser(
      [this](std::string_view target) {
        http::Response w = serve(target);
        return std::to_string(w.status) + " " + w.body;
      },
      {"/static/hello.txt", "/static/locked.txt", "/static/closed/inside.txt", "/static/closed/"});
  EXPECT_EQ(got, "200 |403 403 Forbidden\n|403 403 Forbidden\n|403 403 Forbidden\n|");
}

TEST_F(StaticTree, Listing) {
  http::Response w = serve("/static/img/");
  EXPECT_EQ(w.status, 200);
  EXPECT_EQ(w.headers.get("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(w.headers.get("Last-Modified"), kFileDate);
  EXPECT_EQ(bodyOf(w),
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%3Ctag%3E.txt\">&lt;tag&gt;.txt</a>\n"
            "<a href=\"a%20b.png\">a b.png</a>\n"
            "</pre>\n");
}

TEST_F(StaticTree, RootListingShowsLinksAndDirectories) {
  http::Response w = serve("/static/");
  EXPECT_EQ(w.status, 200);
  const std::string body = bodyOf(w);
  EXPECT_NE(body.find("<a href=\"img/\">img/</a>\n"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"dirlink\">dirlink</a>\n"), std::string::npos) << body;
  EXPECT_NE(body.find("<a href=\"big.bin\">big.bin</a>\n<a href=\"dirlink\">"), std::string::npos)
      << body;
}

TEST_F(StaticTree, ListingNotModified) {
  http::Response w = serve("/static/img/", "GET", {{"If-Modified-Since", kFileDate}});
  EXPECT_EQ(w.status, 304);
  EXPECT_EQ(w.bodySize(), 0u);
  EXPECT_FALSE(w.headers.has("Content-Type"));
  // A listing ignores conditions other methods cannot use.
  EXPECT_EQ(serve("/static/img/", "POST", {{"If-Modified-Since", kFileDate}}).status, 200);
  EXPECT_EQ(
      serve("/static/img/", "GET", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status,
      200);
}

TEST_F(StaticTree, SingleRange) {
  http::Response w = serve("/static/big.bin", "GET", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes 10-19/1000");
  EXPECT_EQ(w.headers.get("Content-Type"), "application/octet-stream");
  EXPECT_EQ(bodyOf(w), bigContent().substr(10, 10));
  ASSERT_TRUE(w.file);
  ASSERT_EQ(w.file->segments.size(), 1u);
  EXPECT_EQ(w.file->segments[0].offset, 10);
}

TEST_F(StaticTree, SuffixRange) {
  http::Response w = serve("/static/hello.txt", "GET", {{"Range", "bytes=-6"}});
  EXPECT_EQ(w.status, 206);
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes 7-12/13");
  EXPECT_EQ(bodyOf(w), "world\n");
}

TEST_F(StaticTree, MultipleRanges) {
  http::Response w = serve("/static/hello.txt", "GET", {{"Range", "bytes=0-4,7-11"}});
  EXPECT_EQ(w.status, 206);
  const std::string type = std::string(w.headers.get("Content-Type"));
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  const std::string boundary = type.substr(prefix.size());
  EXPECT_GE(boundary.size(), 16u);
  EXPECT_FALSE(w.headers.has("Content-Range"));
  EXPECT_EQ(bodyOf(w), "--" + boundary +
                           "\r\n"
                           "Content-Range: bytes 0-4/13\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "hello"
                           "\r\n--" +
                           boundary +
                           "\r\n"
                           "Content-Range: bytes 7-11/13\r\n"
                           "Content-Type: text/plain; charset=utf-8\r\n"
                           "\r\n"
                           "world"
                           "\r\n--" +
                           boundary + "--\r\n");
  // Each reply gets its own boundary.
  http::Response again = serve("/static/hello.txt", "GET", {{"Range", "bytes=0-4,7-11"}});
  EXPECT_NE(again.headers.get("Content-Type"), type);
}

TEST_F(StaticTree, UnsatisfiableRange) {
  http::Response w = serve("/static/hello.txt", "GET", {{"Range", "bytes=13-"}});
  EXPECT_EQ(w.status, 416);
  EXPECT_EQ(w.headers.get("Content-Range"), "bytes */13");
  EXPECT_EQ(w.headers.get("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_FALSE(w.file);
}

TEST_F(StaticTree, OversizedRangesGiveWholeFile) {
  http::Response w = serve("/static/hello.txt", "GET", {{"Range", "bytes=0-10,2-12"}});
  EXPECT_EQ(w.status, 200);
  EXPECT_FALSE(w.headers.has("Content-Range"));
  EXPECT_EQ(bodyOf(w), "hello, world\n");
}

TEST_F(StaticTree, Conditionals) {
  http::Response notModified =
      serve("/static/hello.txt", "GET", {{"If-Modified-Since", kFileDate}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.bodySize(), 0u);
  EXPECT_FALSE(notModified.headers.has("Content-Type"));
  EXPECT_EQ(notModified.headers.get("Last-Modified"), kFileDate);

  http::Response failed =
      serve("/static/hello.txt", "GET", {{"If-Unmodified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(failed.status, 412);
  EXPECT_EQ(failed.bodySize(), 0u);

  EXPECT_EQ(serve("/static/hello.txt", "GET", {{"If-Match", "\"x\""}}).status, 412);
  EXPECT_EQ(serve("/static/hello.txt", "PUT", {{"If-None-Match", "*"}}).status, 412);
  EXPECT_EQ(serve("/static/hello.txt", "HEAD", {{"If-None-Match", "*"}}).status, 304);

  http::Response stale =
      serve("/static/hello.txt", "GET",
            {{"Range", "bytes=0-4"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(bodyOf(stale), "hello, world\n");

  http::Response fresh =
      serve("/static/hello.txt", "GET", {{"Range", "bytes=0-4"}, {"If-Range", kFileDate}});
  EXPECT_EQ(fresh.status, 206);
  EXPECT_EQ(bodyOf(fresh), "hello");
}

TEST_F(StaticTree, IndexDirectoryItselfIsListed) {
  // A directory called index.html is no index file.
  fs::create_directories(dir_ / "odd" / "index.html");
  http::Response w = serve("/static/odd/");
  EXPECT_EQ(w.status, 200);
  EXPECT_NE(bodyOf(w).find("<a href=\"index.html/\">index.html/</a>"), std::string::npos);
}

}  // namespace
