// Start-up, the home page and the HTTP layer, against the real binary.
#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <thread>

#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"

namespace {

using support::Reply;

// The stamp is 20 characters long: 10 for the date, a space, 8 for the time and a space. The tests
// below rely on that when they cut the message out with substr(20).
const std::regex kLogPrefix(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");

// Creates the missing parent directories first, since opening a file does not. The temporary
// stream is destroyed at the end of the statement, so the text is on disk before a server is
// started on it.
void writeFile(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

struct StartCase {
  std::string name;
  // A function rather than a path, so each directory is built only when its case runs.
  std::function<std::filesystem::path()> makeDir;
  std::string wantLine;  // what the one fatal line starts with (after the stamp)
};

TEST(Startup, TemplateFailuresAreOneFatalLineAndNothingListens) {
  std::vector<StartCase> cases = {
      {"no templates dir", [] { return support::makeTempDir(); }, "parse templates: "},
      {"no html files",
       [] {
         auto d = support::makeTempDir();
         writeFile(d / "templates" / "home.txt", "x");
         return d;
       },
       "parse templates: "},
      {"unparsable template",
       [] {
         auto d = support::makeTempDir();
         // The section is opened and never closed, which makes the template a syntax error.
         writeFile(d / "templates" / "home.html", "<p>{{#Open}} never closed</p>");
         return d;
       },
       "parse templates: "},
      {"a directory named like a template",
       [] {
         // A valid home.html stands beside the directory, so the failure can only come from the
         // entry that is not a file.
         auto d = support::makeTempDir();
         writeFile(d / "templates" / "home.html", "<p>home</p>");
         std::filesystem::create_directories(d / "templates" / "extra.html");
         return d;
       },
       "parse templates: "},
      {"a template named only .html",
       [] {
         auto d = support::makeTempDir();
         writeFile(d / "templates" / "home.html", "<p>home</p>");
         // Its content is broken on purpose: start-up fails only if a file named just ".html" is
         // picked up as a template too.
         writeFile(d / "templates" / ".html", "<p>{{#Open}} never closed</p>");
         return d;
       },
       "parse templates: "},
  };
  for (const auto& c : cases) {
    int port = support::freePort();
    support::Process p;
    p.start(STOREFRONT_BIN, c.makeDir(), {{"APP_ADDR", "127.0.0.1:" + std::to_string(port)}});
    auto status = p.waitExit();
    // An empty status means the process was not seen to exit, and the assertion keeps the next
    // line from reading it.
    ASSERT_TRUE(status.has_value()) << c.name;
    EXPECT_EQ(*status, 1) << c.name;
    std::string err = p.stderrText();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(err, m, kLogPrefix)) << err;
    // The search would find a stamp anywhere, so the position pins it to the very start of the
    // output.
    EXPECT_EQ(m.position(0), 0) << err;
    EXPECT_EQ(err.substr(20, c.wantLine.size()), c.wantLine) << c.name << ": " << err;
    EXPECT_GT(err.size(), 20 + c.wantLine.size()) << "the engine's message follows";
    // Exactly one newline means one line, so the engine's message must not spread over several.
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << c.name << ": " << err;
    // The start line must be absent, which shows that the templates are parsed before the server
    // announces itself.
    EXPECT_EQ(err.find("server started"), std::string::npos);
  }
}

TEST(Startup, PortInUseLogsStartedThenFatal) {
  support::Storefront first;
  support::Process second;
  // The blanks and the tab around the address are deliberate: the logged line below must show it
  // without them, and the port must still clash with the first server.
  std::string addr = "  127.0.0.1:" + std::to_string(first.port()) + "\t";
  second.start(STOREFRONT_BIN, support::sourceDir(), {{"APP_ADDR", addr}});
  auto status = second.waitExit();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 1);
  std::string err = second.stderrText();
  auto nl = err.find('\n');
  ASSERT_NE(nl, std::string::npos) << err;
  // The text between the stamp and the first newline is compared whole, so the address must be
  // trimmed on both sides.
  EXPECT_EQ(err.substr(20, nl - 20), "server started at 127.0.0.1:" + std::to_string(first.port()));
  std::string second_line = err.substr(nl + 1);
  EXPECT_TRUE(std::regex_search(second_line, kLogPrefix)) << err;
  // The start line is written before the bind is known to succeed, so the failure follows on a
  // line of its own.
  EXPECT_NE(second_line.find("address already in use"), std::string::npos) << err;
}

TEST(Startup, LogsTheTrimmedAddressAndServes) {
  support::Storefront sf;
  std::string err = sf.process().stderrText();
  // No end is given to substr, so the comparison covers everything logged so far and any extra
  // line fails it.
  EXPECT_EQ(err.substr(20), "server started at 127.0.0.1:" + std::to_string(sf.port()) + "\n");
}

TEST(HomePage, SignedOutUnknownTokenAndSignedIn) {
  support::Storefront sf;
  // The signed-out page is the reference for the rest of the test; later replies are compared with
  // it byte for byte.
  Reply plain = support::get(sf.port(), "/");
  EXPECT_EQ(plain.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(plain.header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(plain.header("Content-Length"), std::to_string(plain.body.size()));
  EXPECT_TRUE(plain.has("Date"));
  EXPECT_NE(plain.body.find("<title>Vintrosel VPN</title>"), std::string::npos);
  EXPECT_NE(plain.body.find("href=\"/login\""), std::string::npos);

  // 64 characters of "f" have the shape of a real token but belong to no session, so the visitor
  // is treated as signed out and no cookie is set or cleared.
  Reply unknown =
      support::get(sf.port(), "/", {{"Cookie", "session_token=" + std::string(64, 'f')}});
  EXPECT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body, plain.body);
  EXPECT_FALSE(unknown.has("Set-Cookie"));

  std::string token = support::signUpAndIn(sf.port(), "a<b>&c@example.com");
  Reply signedIn = support::get(sf.port(), "/", {{"Cookie", "session_token=" + token}});
  EXPECT_EQ(signedIn.status, 200);
  EXPECT_NE(signedIn.body.find("a&lt;b&gt;&amp;c@example.com"), std::string::npos);
  EXPECT_EQ(signedIn.body.find("a<b>"), std::string::npos);
  // Only the personal page forbids caching; the signed-out one is the same for everybody and
  // carries no such header.
  EXPECT_EQ(signedIn.header("Cache-Control"), "no-store");
  EXPECT_FALSE(plain.has("Cache-Control"));

  // Pages are kept once rendered: each visitor, on every visit, still sees only their own.
  std::string other = support::signUpAndIn(sf.port(), "other@example.com");
  // The three visitors take turns, so a page kept for one and given to the next would show up at
  // once, and the repeats cover pages that come from the kept copies.
  for (int visit = 0; visit < 3; ++visit) {
    Reply a = support::get(sf.port(), "/", {{"Cookie", "session_token=" + token}});
    Reply b = support::get(sf.port(), "/", {{"Cookie", "session_token=" + other}});
    Reply nobody = support::get(sf.port(), "/");
    EXPECT_EQ(a.body, signedIn.body) << visit;
    EXPECT_EQ(a.header("Cache-Control"), "no-store") << visit;
    EXPECT_NE(b.body.find("other@example.com"), std::string::npos) << visit;
    EXPECT_EQ(b.body.find("a&lt;b&gt;"), std::string::npos) << visit;
    EXPECT_EQ(b.header("Cache-Control"), "no-store") << visit;
    EXPECT_EQ(nobody.body, plain.body) << visit;
    EXPECT_FALSE(nobody.has("Cache-Control")) << visit;
  }

  // Every method and every unclaimed path shows the home page.
  for (const char* method : {"POST", "PUT", "DELETE", "FOO"}) {
    Reply r = support::request(sf.port(), method, "/nothing/here");
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, plain.body) << method;
  }
  // Paths are matched exactly: a trailing slash or other letter case no longer means the login
  // page and falls through to the home page.
  for (const char* path : {"/login/", "/nothing", "/LOGIN"}) {
    Reply r = support::get(sf.port(), path);
    EXPECT_EQ(r.body, plain.body) << path;
  }
  Reply head = support::request(sf.port(), "HEAD", "/");
  EXPECT_EQ(head.status, 200);
  // HEAD reports the length a GET would have, although no body is sent.
  EXPECT_EQ(head.header("Content-Length"), plain.header("Content-Length"));
  EXPECT_EQ(head.body, "");
}

TEST(HomePage, MissingTemplateGivesTemplateError) {
  // Works on a copy because a template is deleted next, which must not touch the project's own
  // files.
  auto dir = support::copyOfProjectTree();
  std::filesystem::remove(dir / "templates" / "home.html");
  // Start-up still succeeds, since the remaining templates parse; the missing one is noticed only
  // when its page is requested.
  support::Storefront sf({}, dir);
  Reply r = support::get(sf.port(), "/");
  EXPECT_EQ(r.statusLine, "HTTP/1.1 500 Internal Server Error");
  EXPECT_EQ(r.body, "template error\n");
  EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8");
  EXPECT_EQ(r.header("X-Content-Type-Options"), "nosniff");
  // Other pages still render.
  EXPECT_EQ(support::get(sf.port(), "/login").status, 200);
}

TEST(HttpLayer, AsteriskTargetsKeepAliveAndMalformedRequests) {
  support::Storefront sf;
  Reply options = support::rawRequest(sf.port(), "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(options.statusLine, "HTTP/1.1 200 OK");
  EXPECT_EQ(options.header("Content-Length"), "0");
  EXPECT_EQ(options.body, "");
  EXPECT_FALSE(options.has("Content-Type"));

  support::Connection c(sf.port());
  c.send("GET * HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply star = c.read();
  EXPECT_EQ(star.status, 400);
  EXPECT_EQ(star.body, "");
  // After this 400 the server announces the close and then really closes, so a client must not
  // send another request on the connection.
  EXPECT_EQ(star.header("Connection"), "close");
  EXPECT_TRUE(c.closedByPeer());

  // Keep-alive with an unread body in between, and a chunked body that is read.
  support::Connection k(sf.port());
  // The five body bytes have to be consumed even if the page ignores them. Left in the stream they
  // would run into the next request, which would then begin "helloPOST /login".
  k.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  EXPECT_EQ(k.read().status, 200);
  // Chunk sizes are hexadecimal, so b is 11 bytes. Joined, the chunks read
  // "email=nobody&password=nope"; the name "password" is split across two of them, so the form can
  // only be parsed after joining.
  k.send(
      "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n\r\n"
      "6\r\nemail=\r\n9\r\nnobody&pa\r\nb\r\nssword=nope\r\n0\r\n\r\n");
  Reply chunked = k.read();
  EXPECT_EQ(chunked.status, 200);
  EXPECT_NE(chunked.body.find("Invalid credentials."), std::string::npos);
  // A third request on the same connection shows that the chunked body was consumed to its very
  // end.
  k.send("GET /login HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_EQ(k.read().status, 200);

  // HTTP/1.0: answered in 1.0 and closed unless keep-alive was asked for.
  Reply old = support::rawRequest(sf.port(), "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(old.statusLine, "HTTP/1.0 200 OK");
  support::Connection ka(sf.port());
  ka.send("GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(ka.read().header("Connection"), "keep-alive");
  // Keep-alive is asked for per request: this one leaves the header out, so it is answered and the
  // connection is then closed.
  ka.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(ka.read().status, 200);
  EXPECT_TRUE(ka.closedByPeer());

  support::Connection bad(sf.port());
  bad.send("NOT A REQUEST\r\n\r\n");
  Reply badReply = bad.read();
  EXPECT_EQ(badReply.status, 400);
  EXPECT_TRUE(bad.closedByPeer());

  // A header block over 1 MiB is refused; just under it is served.
  Reply big = support::get(sf.port(), "/", {{"X-Pad", std::string((1 << 20) + 10, 'a')}});
  EXPECT_EQ(big.status, 431);
  // 1 << 20 is 1048576 bytes. The padding above exceeds that on its own by 10, while this one
  // leaves 200 bytes for the request line and the other fields.
  Reply fits = support::get(sf.port(), "/", {{"X-Pad", std::string((1 << 20) - 200, 'a')}});
  EXPECT_EQ(fits.status, 200);
}

}  // namespace
