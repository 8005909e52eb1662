// The "/static/" route end to end: the real binary serving a fixture tree made by the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/http_client.h"
#include "support/server_process.h"

namespace {

namespace fs = std::filesystem;
using support::Reply;

// Checks the replies of one running server, byte for byte where that matters, against a file tree
// whose contents and times are fixed. The suite setup builds the tree, stamps it with one time and
// then starts the server, which the fixture's tests share. Requests go out through get(), or
// through raw() when the method or the exact bytes of the target matter. A test that adds a file
// to the shared tree removes it again, so the tests do not depend on their order. The last test
// starts a server of its own, without this tree.
constexpr std::string_view kSecret = "TOP-SECRET-OUTSIDE-STATIC";
constexpr std::time_t kFileTime = 1700000000;
// The same instant as kFileTime, written as an HTTP date; the two must change together.
const std::string kFileDate = "Tue, 14 Nov 2023 22:13:20 GMT";
const std::string kNotFound = "404 page not found\n";

// Makes missing parent directories and replaces a file that already exists. Binary mode and the
// view's length keep every byte, zeros included. The stream closes on return, so a request sent
// afterwards sees the whole content.
void writeFile(const fs::path& p, std::string_view content) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << content;
}

// Stamps a link itself, not its target: following would change secret.txt through "link-up" and
// could not resolve "self" at all.
void setTime(const fs::path& p, std::time_t t) {
  // Access and modification time, both with zero nanoseconds, so that the file's time equals the
  // whole-second HTTP date exactly.
  timespec times[2] = {{t, 0}, {t, 0}};
  ::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// 3 MiB that no sniffing or shifting could mistake for another part of itself.
std::string largeContent() {
  std::string s;
  s.reserve(3u << 20);
  // A fixed seed gives the same bytes in each run.
  std::uint32_t x = 12345;
  while (s.size() < (3u << 20)) {
    x = x * 1103515245u + 12345u;
    // The product wraps modulo 2^32, and only its top byte is kept, because the low bits of such a
    // generator repeat quickly (the lowest byte after 256 steps). The first step gives x =
    // 3554416254, so the first byte is 0xD3.
    s += static_cast<char>(x >> 24);
  }
  return s;
}

// Built once, at the first call, and then shared: the setup writes this string to large.dat and
// the tests compare replies with the same copy.
const std::string& large() {
  static const std::string kLarge = largeContent();
  return kLarge;
}

// A working directory holding the project's templates and a static tree of our own;
// a secret file lies beside "static", never inside it.
class StaticE2E : public testing::Test {
 protected:
  // Runs once, before the first test of the suite. The order matters: creating an entry changes
  // its directory's modification time, so the times are set after all the writes, and the server
  // starts last.
  static void SetUpTestSuite() {
    work_ = new fs::path(support::makeTempDir("static-e2e"));
    const fs::path& w = *work_;
    fs::create_directory_symlink(support::sourceDir() / "templates", w / "templates");
    const fs::path s = w / "static";
    writeFile(w / "secret.txt", std::string(kSecret) + "\n");
    writeFile(s / "hello.txt", "hello, world\n");
    writeFile(s / "style.css", "body { margin: 0; }\n");
    writeFile(s / "app.js", "console.log(1);\n");
    writeFile(s / "data.json", "{\"a\": 1}\n");
    writeFile(s / "icon.svg", "<svg xmlns=\"http://www.w3.org/2000/svg\"/>\n");
    // The length is given because the content has zero bytes, at which a plain literal would end:
    // 8 bytes of PNG signature, 4 of chunk length and 4 of "IHDR" make 16. With no extension, only
    // the content can tell the type.
    writeFile(s / "picture", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16));
    // The leading blanks check that sniffing skips white space before it looks for a tag.
    writeFile(s / "page", "  <!DOCTYPE html><title>x</title>\n");
    writeFile(s / "blob", std::string("\x01\x02\x03\x04 binary", 11));
    // The zero byte is at offset 600, past the examined offsets 0 to 511, so the file still counts
    // as text.
    writeFile(s / "late-binary", std::string(600, 'x') + std::string(1, '\0'));
    writeFile(s / "large.dat", large());
    writeFile(s / "img" / "logo.png", "\x89PNG\r\n\x1a\n");
    writeFile(s / "site" / "index.html", "<p>site index</p>\n");
    // Names that need escaping in a link, in HTML text or in both. Each file's body repeats its
    // name, so a link that leads to the wrong file shows up in the reply.
    for (std::string name : {"\"quoted\".txt", "#frag", ".hidden", "100%.txt", "<b>.txt", "a b.txt",
                             "it's.txt", "q?.txt", "x&y.txt", "\xc3\xa9.txt"}) {
      writeFile(s / "names" / name, "name:" + name);
    }
    // Both directories start empty: "sub" gives the listing of "names" a directory entry, and
    // "fresh" gets an index file only while a test runs.
    fs::create_directories(s / "names" / "sub");
    fs::create_directories(s / "fresh");
    // A relative link resolves from its own directory, so this one reaches the secret beside
    // "static". The next one reaches the same file by its absolute path, the third stays inside,
    // and "self" can never be resolved.
    fs::create_symlink("../secret.txt", s / "link-up");
    fs::create_symlink(w / "secret.txt", s / "link-abs");
    fs::create_symlink("hello.txt", s / "link-in");
    fs::create_symlink("self", s / "self");
    // The iterator lists links but does not descend through them, and it does not yield the root
    // itself, which is why "static" is stamped separately below.
    for (const auto& entry : fs::recursive_directory_iterator(s)) {
      setTime(entry.path(), kFileTime);
    }
    setTime(s, kFileTime);
    sf_ = new support::Storefront({}, w);
  }

  // The server goes first, so that it no longer runs when its working directory is deleted.
  static void TearDownTestSuite() {
    delete sf_;
    sf_ = nullptr;
    std::error_code ignored;
    // Links are removed, not followed, so the project's own templates stay untouched. The error
    // code keeps a failed cleanup from throwing.
    fs::remove_all(*work_, ignored);
    delete work_;
    work_ = nullptr;
  }

  static int port() { return sf_->port(); }
  static fs::path staticDir() { return *work_ / "static"; }

  static Reply get(std::string_view target, const support::HeaderList& headers = {}) {
    return support::get(port(), target, headers);
  }

  // One request with the target bytes exactly as given.
  static Reply raw(std::string_view method, std::string_view target, std::string_view extra = "") {
    // The blank line that ends the head comes right after the extra text, so each header line in
    // it must bring its own "\r\n". The last argument is true for HEAD, whose reply has no body
    // even when it states a length.
    return support::rawRequest(port(),
                               std::string(method) + " " + std::string(target) +
                                   " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(extra) + "\r\n",
                               method == "HEAD");
  }

  // Static because googletest makes a new fixture object for each test, while the server and its
  // tree must outlive them all.
  static support::Storefront* sf_;
  static fs::path* work_;
};

support::Storefront* StaticE2E::sf_ = nullptr;
fs::path* StaticE2E::work_ = nullptr;

TEST_F(StaticE2E, ServesAFile) {
  Reply r = get("/static/hello.txt");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, world\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("Content-Length"), "13");
  EXPECT_EQ(r.header("Last-Modified"), kFileDate);
  EXPECT_EQ(r.header("Accept-Ranges"), "bytes");
}

TEST_F(StaticE2E, LargeFileWholeAndInPart) {
  Reply r = get("/static/large.dat");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(large().size()));
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of binary
  // data.
  EXPECT_TRUE(r.body == large()) << "body of " << r.body.size() << " bytes differs";

  // Both ends of a range are inclusive, so this asks for 2097160 - 1048570 + 1 = 1048591 bytes. It
  // starts 6 bytes before the 1 MiB mark and ends just past the 2 MiB mark, so it crosses both.
  Reply part = get("/static/large.dat", {{"Range", "bytes=1048570-2097160"}});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.header("Content-Range"),
            "bytes 1048570-2097160/" + std::to_string(large().size()));
  EXPECT_TRUE(part.body == large().substr(1048570, 2097160 - 1048570 + 1));
}

TEST_F(StaticE2E, ContentTypesByExtensionAndBySniffing) {
  struct Case {
    std::string target;
    std::string type;
  };
  for (const Case& c : std::vector<Case>{
           {"/static/style.css", "text/css; charset=utf-8"},
           {"/static/app.js", "text/javascript; charset=utf-8"},
           {"/static/data.json", "application/json"},
           {"/static/icon.svg", "image/svg+xml"},
           {"/static/img/logo.png", "image/png"},
           {"/static/picture", "image/png"},
           {"/static/page", "text/html; charset=utf-8"},
           {"/static/blob", "application/octet-stream"},
           {"/static/late-binary", "text/plain; charset=utf-8"},  // only 512 bytes are examined
       }) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, 200) << c.target;
    EXPECT_EQ(r.header("Content-Type"), c.type) << c.target;
  }
}

// These Locations are relative to the requested path: "../hello.txt" from /static/hello.txt/ gives
// /static/hello.txt. A path ending in /index.html is redirected by its name alone, as "static" has
// no index.html here. The query is carried over in each case.
TEST_F(StaticE2E, LocalRedirects) {
  struct Case {
    std::string method;
    std::string target;
    std::string location;
  };
  for (const Case& c : std::vector<Case>{
           {"GET", "/static/index.html", "./"},
           {"GET", "/static/site/index.html", "./"},
           {"GET", "/static/site/index.html?a=1", "./?a=1"},
           {"GET", "/static/img", "img/"},
           {"GET", "/static/img?v=2", "img/?v=2"},
           {"HEAD", "/static/img", "img/"},
           {"POST", "/static/img", "img/"},
           {"GET", "/static/names/sub", "sub/"},
           {"GET", "/static/hello.txt/", "../hello.txt"},
           {"GET", "/static/hello.txt/?x=y", "../hello.txt?x=y"},
       }) {
    // The POST states an empty body, so the server has nothing more to wait for.
    Reply r = raw(c.method, c.target, c.method == "POST" ? "Content-Length: 0\r\n" : "");
    EXPECT_EQ(r.status, 301) << c.method << " " << c.target;
    EXPECT_EQ(r.statusLine, "HTTP/1.1 301 Moved Permanently");
    EXPECT_EQ(r.header("Location"), c.location) << c.target;
    EXPECT_FALSE(r.has("Content-Type")) << c.target;
    EXPECT_EQ(r.body, "") << c.target;
  }
}

// Unlike the 301 replies above, this redirect is a 307 with an absolute path in Location and a
// small HTML body.
TEST_F(StaticE2E, RouterRedirectsIntoTheDirectory) {
  Reply r = get("/static?v=2");
  EXPECT_EQ(r.status, 307);
  EXPECT_EQ(r.header("Location"), "/static/?v=2");
  EXPECT_EQ(r.body, "<a href=\"/static/?v=2\">Temporary Redirect</a>.\n\n");
  EXPECT_EQ(get("/static").header("Location"), "/static/");

  // Climbing out of the prefix is cleaned by the router and leads to the home page.
  Reply out = get("/static/../x?q=1");
  EXPECT_EQ(out.status, 307);
  EXPECT_EQ(out.header("Location"), "/x?q=1");
  EXPECT_EQ(get(out.header("Location")).status, 200);
}

// The index is served under the directory's own path, with no redirect to /index.html; that name
// redirects back to "./", so the two would form a loop.
TEST_F(StaticE2E, IndexFileForADirectory) {
  Reply r = get("/static/site/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "<p>site index</p>\n");
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
}

// Each name is escaped twice over, in different ways: percent-encoded in the link and HTML-escaped
// in the text. So "&" stays as it is in the link but becomes "&amp;" in the text. Entries come in
// byte order, directories among the files with a slash added.
TEST_F(StaticE2E, ListingExactBytes) {
  Reply r = get("/static/names/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("Content-Type"), "text/html; charset=utf-8");
  // This is the directory's own time. It holds because no test writes into "names"; a file added
  // there would change it.
  EXPECT_EQ(r.header("Last-Modified"), kFileDate);
  EXPECT_EQ(r.body,
            "<!doctype html>\n"
            "<meta name=\"viewport\" content=\"width=device-width\">\n"
            "<pre>\n"
            "<a href=\"%22quoted%22.txt\">&#34;quoted&#34;.txt</a>\n"
            "<a href=\"%23frag\">#frag</a>\n"
            "<a href=\".hidden\">.hidden</a>\n"
            "<a href=\"100%25.txt\">100%.txt</a>\n"
            "<a href=\"%3Cb%3E.txt\">&lt;b&gt;.txt</a>\n"
            "<a href=\"a%20b.txt\">a b.txt</a>\n"
            "<a href=\"it%27s.txt\">it&#39;s.txt</a>\n"
            "<a href=\"q%3F.txt\">q?.txt</a>\n"
            "<a href=\"sub/\">sub/</a>\n"
            "<a href=\"x&y.txt\">x&amp;y.txt</a>\n"
            "<a href=\"%C3%A9.txt\">\xc3\xa9.txt</a>\n"
            "</pre>\n");
}

// The links are those of the listing above. Each must be decoded exactly once: "100%25.txt"
// becomes "100%.txt".
TEST_F(StaticE2E, ListingLinksLeadToTheirFiles) {
  struct Case {
    std::string href;
    std::string name;
  };
  for (const Case& c : std::vector<Case>{{"%22quoted%22.txt", "\"quoted\".txt"},
                                         {"%23frag", "#frag"},
                                         {".hidden", ".hidden"},
                                         {"100%25.txt", "100%.txt"},
                                         {"%3Cb%3E.txt", "<b>.txt"},
                                         {"a%20b.txt", "a b.txt"},
                                         {"it%27s.txt", "it's.txt"},
                                         {"q%3F.txt", "q?.txt"},
                                         {"x&y.txt", "x&y.txt"},
                                         {"%C3%A9.txt", "\xc3\xa9.txt"}}) {
    Reply r = get("/static/names/" + c.href);
    EXPECT_EQ(r.status, 200) << c.href;
    EXPECT_EQ(r.body, "name:" + c.name) << c.href;
  }
}

// A date equal to the directory's time counts as not modified; one second earlier gets the full
// listing.
TEST_F(StaticE2E, ListingNotModified) {
  Reply r = get("/static/names/", {{"If-Modified-Since", kFileDate}});
  EXPECT_EQ(r.status, 304);
  EXPECT_EQ(r.body, "");
  EXPECT_FALSE(r.has("Content-Type"));
  Reply older = get("/static/names/", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}});
  EXPECT_EQ(older.status, 200);
}

TEST_F(StaticE2E, RootListingAndFreshReads) {
  Reply root = get("/static/");
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=\"fresh/\">fresh/</a>\n"), std::string::npos) << root.body;
  EXPECT_NE(root.body.find("<a href=\"link-in\">link-in</a>\n"), std::string::npos);

  // The directory is read at every request: an index added later is served at once.
  const fs::path index = staticDir() / "fresh" / "index.html";
  // No entries between the tags: the directory is still empty. The same check after the removal
  // shows that the index is not remembered.
  EXPECT_NE(get("/static/fresh/").body.find("<pre>\n</pre>\n"), std::string::npos);
  writeFile(index, "<p>new index</p>\n");
  EXPECT_EQ(get("/static/fresh/").body, "<p>new index</p>\n");
  fs::remove(index);
  EXPECT_NE(get("/static/fresh/").body.find("<pre>\n</pre>\n"), std::string::npos);

  writeFile(staticDir() / "index.html", "<p>root index</p>\n");
  Reply withIndex = get("/static/");
  // Removed before the checks, so the shared tree is restored whatever they find.
  fs::remove(staticDir() / "index.html");
  EXPECT_EQ(withIndex.status, 200);
  EXPECT_EQ(withIndex.body, "<p>root index</p>\n");
}

// Missing names get 404; a name that exists but cannot be opened (a link to itself) 500.
TEST_F(StaticE2E, FailuresToOpenGiveTheirErrorReply) {
  struct Case {
    std::string target;
    int status;
    std::string body;
  };
  // "hello.txt/more" uses a file as a directory, which counts as missing, not as a server error.
  // In "/st%61tic/" the escape is the letter "a", yet the reply is still a 404.
  for (const Case& c : std::vector<Case>{
           {"/static/missing.css", 404, kNotFound},
           {"/static/img/missing.png", 404, kNotFound},
           {"/static/hello.txt/more", 404, kNotFound},
           {"/st%61tic/hello.txt", 404, kNotFound},
           {"/static/%2e%2e/hello.txt/x", 404, kNotFound},
           {"/static/self", 500, "500 Internal Server Error\n"},
       }) {
    Reply r = get(c.target);
    EXPECT_EQ(r.status, c.status) << c.target;
    EXPECT_EQ(r.body, c.body) << c.target;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.target;
    EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff") << c.target;
  }
}

TEST_F(StaticE2E, NoPermissionIsForbidden) {
  if (::geteuid() == 0) {
    GTEST_SKIP() << "the server runs as root here, which no permission stops";
  }
  writeFile(staticDir() / "locked.txt", "x");
  fs::permissions(staticDir() / "locked.txt", fs::perms::none);
  Reply r = get("/static/locked.txt");
  // Removing a file needs write permission on its directory, not on the file, so this works with
  // all its bits cleared.
  fs::remove(staticDir() / "locked.txt");
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "403 Forbidden\n");
}

// Every shape of climbing out of the directory; none may show the secret, even
// after following a redirect.
TEST_F(StaticE2E, TraversalNeverLeavesTheDirectory) {
  struct Case {
    std::string target;
    std::vector<int> statuses;  // any of these
  };
  // Plain ".." segments and doubled slashes are answered by a 307 to a cleaned path. Escaped ones
  // ("%2e" is a dot, "%2f" a slash, "%5c" a backslash) are not cleaned that way and must end in
  // 404. Two statuses are listed where either a refusal of the request or the usual answer will
  // do.
  for (const Case& c : std::vector<Case>{
           {"/static/../secret.txt", {307}},
           {"/static//../secret.txt", {307}},
           {"//static/../../secret.txt", {307}},
           {"/static/%2e%2e/secret.txt", {404}},
           {"/static/%2E%2E/%2E%2E/secret.txt", {404}},
           {"/static/..%2fsecret.txt", {404}},
           {"/static/..%2f..%2fsecret.txt", {404}},
           {"/static/%2e%2e%2f%2e%2e%2f%2e%2e%2fetc/passwd", {404}},
           {"/static/%2fetc%2fpasswd", {404}},
           {"/static//etc/passwd", {307}},
           {"/static/..%5csecret.txt", {404}},
           {"/static/..%5c..%5csecret.txt", {404}},
           {"/static/..\\secret.txt", {400, 404}},
           {"/static/%00", {404}},
           {"/static/%00/../secret.txt", {307}},
           {"/static/hello.txt%00.css", {404}},
           {"/static/link-up", {404}},
           {"/static/link-abs", {404}},
           {"/static/self", {500}},  // a link to itself: no way out, a failure to open
           {"/static/%2e%2e/static/hello.txt", {404}},
           {"http://127.0.0.1/static/../secret.txt", {307, 400}},
       }) {
    Reply r = raw("GET", c.target);
    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), r.status), c.statuses.end())
        << c.target << " gave " << r.status;
    EXPECT_EQ(r.raw.find(kSecret), std::string::npos) << c.target;
    EXPECT_EQ(r.body.find(kSecret), std::string::npos) << c.target;
    if (r.status == 307) {
      std::string location = r.header("Location");
      // The check stops the test here, since the next request needs a path on this same server.
      ASSERT_TRUE(location.starts_with("/")) << c.target << " -> " << location;
      Reply followed = get(location);
      EXPECT_EQ(followed.body.find(kSecret), std::string::npos) << c.target << " -> " << location;
    }
  }
  // A link that stays inside is followed.
  EXPECT_EQ(get("/static/link-in").body, "hello, world\n");
}

// The method does not change what is served: the POST body is ignored, and a Range header works
// with POST as well.
TEST_F(StaticE2E, PostAndOtherMethodsGetTheFile) {
  Reply post = support::request(port(), "POST", "/static/hello.txt", {}, "a=b");
  EXPECT_EQ(post.status, 200);
  EXPECT_EQ(post.body, "hello, world\n");
  EXPECT_EQ(post.header("Content-Type"), "text/plain; charset=utf-8");
  for (std::string method : {"PUT", "DELETE", "OPTIONS"}) {
    Reply r = raw(method, "/static/hello.txt", "Content-Length: 0\r\n");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "hello, world\n") << method;
  }
  Reply ranged = support::request(port(), "POST", "/static/hello.txt", {{"Range", "bytes=0-4"}});
  EXPECT_EQ(ranged.status, 206);
  EXPECT_EQ(ranged.body, "hello");
}

// All requests share one connection, since only there would stray body bytes be noticed. The
// listing is tried too, because its body is generated and not read from a file.
TEST_F(StaticE2E, HeadHasHeadersAndNoBody) {
  support::Connection c(port());
  c.send("HEAD /static/large.dat HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Reply head = c.read(true);
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("Content-Length"), std::to_string(large().size()));
  EXPECT_EQ(head.header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(head.header("Last-Modified"), kFileDate);
  // Had any body bytes followed, this second reply on the connection would be garbled.
  c.send("GET /static/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Reply next = c.read();
  EXPECT_EQ(next.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(next.body, "hello, world\n");

  c.send("HEAD /static/names/ HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  Reply listing = c.read(true);
  EXPECT_EQ(listing.status, 200);
  EXPECT_EQ(listing.header("Content-Type"), "text/html; charset=utf-8");
  c.send("GET /static/hello.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(c.read().body, "hello, world\n");
}

// In the 13 bytes of the file, "world" takes offsets 7 to 11 and the newline 12. The suffix form
// "-6" starts at 13 - 6 = 7 and so includes the newline.
TEST_F(StaticE2E, SingleRange) {
  Reply r = get("/static/hello.txt", {{"Range", "bytes=7-11"}});
  EXPECT_EQ(r.status, 206);
  EXPECT_EQ(r.statusLine, "HTTP/1.1 206 Partial Content");
  EXPECT_EQ(r.body, "world");
  EXPECT_EQ(r.header("Content-Range"), "bytes 7-11/13");
  EXPECT_EQ(r.header("Content-Length"), "5");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");

  Reply suffix = get("/static/hello.txt", {{"Range", "bytes=-6"}});
  EXPECT_EQ(suffix.status, 206);
  EXPECT_EQ(suffix.body, "world\n");
  EXPECT_EQ(suffix.header("Content-Range"), "bytes 7-12/13");
}

TEST_F(StaticE2E, MultipleRanges) {
  Reply r = get("/static/hello.txt", {{"Range", "bytes=0-4, 7-11"}});
  EXPECT_EQ(r.status, 206);
  const std::string type = r.header("Content-Type");
  const std::string prefix = "multipart/byteranges; boundary=";
  ASSERT_TRUE(type.starts_with(prefix)) << type;
  // The boundary differs from reply to reply, so the expected body is built around the one found
  // in the header.
  const std::string b = type.substr(prefix.size());
  ASSERT_FALSE(b.empty());
  const std::string want = "--" + b +
                           "\r\nContent-Range: bytes 0-4/13\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\nhello\r\n--" +
                           b +
                           "\r\nContent-Range: bytes 7-11/13\r\nContent-Type: text/plain; "
                           "charset=utf-8\r\n\r\nworld\r\n--" +
                           b + "--\r\n";
  EXPECT_EQ(r.body, want);
  EXPECT_EQ(r.header("Content-Length"), std::to_string(want.size()));
  // With several ranges, each part states its own Content-Range and the reply as a whole has none.
  EXPECT_FALSE(r.has("Content-Range"));
  EXPECT_NE(get("/static/hello.txt", {{"Range", "bytes=0-4, 7-11"}}).header("Content-Type"), type)
      << "the boundary is chosen afresh";
}

TEST_F(StaticE2E, UnsatisfiableRange) {
  // Valid offsets are 0 to 12. The first range starts at 13, both parts of the second lie past the
  // end, and "-0" asks for the last zero bytes.
  for (std::string range : {"bytes=13-", "bytes=100-200,300-", "bytes=-0"}) {
    Reply r = get("/static/hello.txt", {{"Range", range}});
    EXPECT_EQ(r.status, 416) << range;
    EXPECT_EQ(r.header("Content-Range"), "bytes */13") << range;
  }
}

TEST_F(StaticE2E, RangesLargerThanTheFileGiveItWhole) {
  // The two ranges overlap and add up to 10 + 10 = 20 bytes, more than the 13 of the file, so the
  // Range header is ignored.
  Reply r = get("/static/hello.txt", {{"Range", "bytes=0-9,3-12"}});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, "hello, world\n");
  EXPECT_FALSE(r.has("Content-Range"));
}

TEST_F(StaticE2E, ConditionalRequests) {
  Reply notModified = get("/static/hello.txt", {{"If-Modified-Since", kFileDate}});
  EXPECT_EQ(notModified.status, 304);
  EXPECT_EQ(notModified.body, "");
  EXPECT_FALSE(notModified.has("Content-Type"));
  EXPECT_EQ(notModified.header("Last-Modified"), kFileDate);

  EXPECT_EQ(
      get("/static/hello.txt", {{"If-Modified-Since", "Tue, 14 Nov 2023 22:13:19 GMT"}}).status,
      200);
  EXPECT_EQ(get("/static/hello.txt", {{"If-None-Match", "*"}}).status, 304);
  // If-None-Match takes precedence: the tag does not match, so the file is sent, although the date
  // alone would have given 304.
  EXPECT_EQ(
      get("/static/hello.txt", {{"If-None-Match", "\"v1\""}, {"If-Modified-Since", kFileDate}})
          .status,
      200);

  Reply failed =
      get("/static/hello.txt", {{"If-Unmodified-Since", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(failed.status, 412);
  EXPECT_EQ(failed.body, "");
  EXPECT_EQ(get("/static/hello.txt", {{"If-Unmodified-Since", kFileDate}}).status, 200);
  EXPECT_EQ(get("/static/hello.txt", {{"If-Match", "\"v1\""}}).status, 412);
  EXPECT_EQ(get("/static/hello.txt", {{"If-Match", "*"}}).status, 200);
  // A matching If-None-Match gives 304 only for GET and HEAD; for another method the precondition
  // has failed.
  EXPECT_EQ(support::request(port(), "POST", "/static/hello.txt", {{"If-None-Match", "*"}}).status,
            412);

  // The If-Range date is not the file's time, so the range is dropped and the whole file sent;
  // with the exact date, below, the range is honoured.
  Reply stale = get("/static/hello.txt",
                    {{"Range", "bytes=0-4"}, {"If-Range", "Mon, 13 Nov 2023 00:00:00 GMT"}});
  EXPECT_EQ(stale.status, 200);
  EXPECT_EQ(stale.body, "hello, world\n");
  Reply fresh = get("/static/hello.txt", {{"Range", "bytes=0-4"}, {"If-Range", kFileDate}});
  EXPECT_EQ(fresh.status, 206);
  EXPECT_EQ(fresh.body, "hello");
}

// The project's own assets, served from its source tree.
TEST(StaticAssets, StylesheetAndFavicon) {
  support::Storefront sf;
  Reply css = support::get(sf.port(), "/static/style.css");
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.header("Content-Type"), "text/css; charset=utf-8");
  // The fixture's style.css has no such rule, so this text can only come from the project's own
  // stylesheet.
  EXPECT_NE(css.body.find(".container"), std::string::npos);
  Reply icon = support::get(sf.port(), "/static/favicon.svg");
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/svg+xml");
  EXPECT_TRUE(icon.body.starts_with("<svg")) << icon.body;
}

}  // namespace
