// Request framing on the wire: one connection never means two things. Bad
// Transfer-Encoding, chunk sizes, folded header lines, Host and version faults are
// refused and the connection closed, and nothing smuggled behind them is served.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/flows.h"
#include "support/http_client.h"
#include "support/server_process.h"
#include "support/stub_service.h"

namespace {

using support::Reply;

// A request that would smuggle a second one behind a body whose framing is in doubt.
std::string smuggle(const std::string& fields) {
  // The body "0\r\n\r\n" is exactly 5 bytes, so it ends at the same place whether it is read by
  // Content-Length or as a lone last chunk. The GET then starts a clean second request under both
  // readings, and a server that accepts the first request would go on to answer the second. The
  // fields passed in must end with their own line break.
  return "POST /login HTTP/1.1\r\nHost: x\r\n" + fields +
         "Content-Length: 5\r\n\r\n0\r\n\r\nGET /static/favicon.svg HTTP/1.1\r\nHost: x\r\n\r\n";
}

// A sign-in form sent with a chunked body.
std::string chunked(const std::string& body, const std::string& version = "HTTP/1.1",
                    const std::string& coding = "chunked") {
  // The body is sent just as given: the caller writes the size lines, the data and the closing "0"
  // chunk by hand. This is what lets a case hand in a malformed size, or put another request
  // behind the last chunk.
  return "POST /login " + version + "\r\nHost: x\r\nTransfer-Encoding: " + coding +
         "\r\nContent-Type: application/x-www-form-urlencoded\r\n\r\n" + body;
}

TEST(Framing, FaultyFramingIsRefusedAndTheConnectionClosed) {
  support::Storefront sf;
  struct Case {
    std::string name, request;
    int status;
  } cases[] = {
      // Transfer-Encoding: only "chunked", last and once, frames a request body.
      {"chunked then identity", smuggle("Transfer-Encoding: chunked, identity\r\n"), 400},
      {"identity", smuggle("Transfer-Encoding: identity\r\n"), 400},
      {"gzip", smuggle("Transfer-Encoding: gzip\r\n"), 400},
      {"xchunked", smuggle("Transfer-Encoding: xchunked\r\n"), 400},
      {"chunked twice", smuggle("Transfer-Encoding: chunked, chunked\r\n"), 400},
      {"chunked on two lines",
       smuggle("Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"), 400},
      {"empty", smuggle("Transfer-Encoding: \r\n"), 400},
      {"chunked with a parameter", smuggle("Transfer-Encoding: chunked;x=1\r\n"), 400},
      {"chunked beside a length",
       "POST /login HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"
       "0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n",
       400},
      {"chunked in HTTP/1.0", chunked("0\r\n\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.0"),
       400},
      {"gzip then chunked", chunked("0\r\n\r\n", "HTTP/1.1", "gzip, chunked"), 501},
      // Chunk sizes are hexadecimal digits and nothing else.
      {"plus sign", chunked("+5\r\nemail\r\n0\r\n\r\n"), 400},
      {"minus sign", chunked("-5\r\nemail\r\n0\r\n\r\n"), 400},
      {"hex prefix", chunked("0x5\r\nemail\r\n0\r\n\r\n"), 400},
      {"leading space", chunked(" 5\r\nemail\r\n0\r\n\r\n"), 400},
      {"overflow", chunked("ffffffffffffffffff\r\nemail\r\n0\r\n\r\n"), 400},
      {"chunk longer than said", chunked("3\r\nemail\r\n0\r\n\r\n"), 400},
      {"bad line end", chunked("5\remail\r\n0\r\n\r\n"), 400},
      // Header lines continued on the next line (obs-fold).
      {"folded with a space", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n b\r\n\r\n", 400},
      {"folded with a tab", "GET / HTTP/1.1\r\nHost: x\r\nX-A: a\r\n\tb\r\n\r\n", 400},
      {"space before the first field", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", 400},
      // Host: one valid value, required on HTTP/1.1.
      {"no Host on 1.1", "GET / HTTP/1.1\r\n\r\n", 400},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: x\r\nHost: x\r\n\r\n", 400},
      {"two Hosts on 1.0", "GET / HTTP/1.0\r\nHost: x\r\nHost: y\r\n\r\n", 400},
      {"Host with a space", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", 400},
      {"Host with a slash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", 400},
      {"Host with user info", "GET / HTTP/1.1\r\nHost: u@a\r\n\r\n", 400},
      {"Host with a bad port", "GET / HTTP/1.1\r\nHost: a:8o\r\n\r\n", 400},
      {"Host with an open bracket", "GET / HTTP/1.1\r\nHost: [::1\r\n\r\n", 400},
      // Versions: other majors are not spoken.
      {"HTTP/2.0", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", 505},
      {"HTTP/3.1", "GET / HTTP/3.1\r\nHost: x\r\n\r\n", 505},
      {"HTTP/0.9", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", 505},
      // CONNECT names where to connect: host and port.
      {"CONNECT a path", "CONNECT /login HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"CONNECT a host alone", "CONNECT example.com HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      {"CONNECT a URL", "CONNECT http://example.com:80/ HTTP/1.1\r\nHost: x\r\n\r\n", 400},
      // A tunnel to host and port: this server is no proxy, and says which methods it takes.
      {"CONNECT host and port", "CONNECT example.com:443 HTTP/1.1\r\nHost: example.com:443\r\n\r\n",
       405},
  };
  // Each case gets a connection of its own, because the refusal is expected to end it; a shared
  // one would be closed after the first case.
  for (const auto& c : cases) {
    support::Connection conn(sf.port(), std::chrono::seconds(10));
    conn.send(c.request);
    // This takes just the first reply off the connection. Whatever might follow it is left for the
    // closedByPeer check at the end of the loop.
    Reply r = conn.read();
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.raw;
    EXPECT_EQ(r.header("Content-Type"), "text/plain; charset=utf-8") << c.name;
    EXPECT_EQ(r.header("Connection"), "close") << c.name;
    // Allow has to be present on the 405 for a well-formed CONNECT and absent from every 400, 501
    // and 505 in the table.
    EXPECT_EQ(r.has("Allow"), c.status == 405) << c.name;
    // "Invalid credentials" is the text of a failed sign-in, so finding it would mean the faulty
    // POST /login had been passed on to its handler in spite of the framing.
    EXPECT_EQ(r.body.find("Invalid credentials"), std::string::npos) << c.name << ": handler ran";
    EXPECT_TRUE(conn.closedByPeer())
        << c.name << ": a second reply followed, or the connection stayed open";
  }
  // Still serving.
  EXPECT_EQ(support::get(sf.port(), "/").status, 200);
}

// These are the near neighbours of the refused cases: another letter case for the coding, a chunk
// extension, a trailer, an empty Host, a bracketed IPv6 Host. They keep the refusals from growing
// too strict.
TEST(Framing, SoundFramingIsServed) {
  support::Storefront sf;
  struct Case {
    std::string name, request;
    std::string statusLine;
  } cases[] = {
      {"chunked, any case", chunked("6\r\nemail=\r\n0\r\n\r\n", "HTTP/1.1", "ChUnKeD"),
       "HTTP/1.1 200 OK"},
      {"chunked with an extension and a trailer",
       chunked("6;a=b\r\nemail=\r\n0\r\nX-Trailer: t\r\n\r\n"), "HTTP/1.1 200 OK"},
      {"HTTP/1.2 is answered as 1.1", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK"},
      {"no Host on 1.0", "GET / HTTP/1.0\r\n\r\n", "HTTP/1.0 200 OK"},
      {"empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", "HTTP/1.1 200 OK"},
      {"Host with port", "GET / HTTP/1.1\r\nHost: example.com:3050\r\n\r\n", "HTTP/1.1 200 OK"},
      {"IPv6 Host", "GET / HTTP/1.1\r\nHost: [::1]:3050\r\n\r\n", "HTTP/1.1 200 OK"},
  };
  for (const auto& c : cases) {
    Reply r = support::rawRequest(sf.port(), c.request);
    // The whole status line is compared because the version in it matters: a 1.2 request is
    // answered as HTTP/1.1, while a 1.0 request gets HTTP/1.0 back.
    EXPECT_EQ(r.statusLine, c.statusLine) << c.name << "\n" << r.raw;
  }

  // Pipelined on one connection, a chunked request leaves the next one intact.
  support::Connection conn(sf.port());
  // The sizes are hexadecimal: 6 for "email=", 9 for "nobody&pa" and b, which is 11, for
  // "ssword=nope". Joined they give email=nobody&password=nope, with the name "password" cut by a
  // chunk boundary, so the form can be parsed only after the chunks are put together.
  conn.send(chunked("6\r\nemail=\r\n9\r\nnobody&pa\r\nb\r\nssword=nope\r\n0\r\n\r\n") +
            "GET /static/favicon.svg HTTP/1.1\r\nHost: x\r\n\r\n");
  Reply login = conn.read();
  EXPECT_EQ(login.status, 200);
  EXPECT_NE(login.body.find("Invalid credentials."), std::string::npos);
  // Replies come back in request order, so this read must follow the one for the sign-in. If the
  // chunk reader stopped a byte early or late, the GET would begin in the wrong place and no icon
  // would arrive.
  Reply icon = conn.read();
  EXPECT_EQ(icon.status, 200);
  EXPECT_EQ(icon.header("Content-Type"), "image/svg+xml");
}

TEST(Framing, ABadChunkStopsThePurchaseBeforeItsHandlerRuns) {
  // The stub gives every request a usable configuration, so a purchase that slipped through would
  // succeed and leave a trace instead of failing for some other reason.
  support::StubService service([](http::Response& w, http::Request&) {
    w.headers.set("Content-Type", "application/json");
    w.body = R"({"config":"c"})";
  });
  support::Storefront sf({{"API_BASE_URL", service.baseURL()}, {"API_KEY", "k"}});
  // The session is real, so the 400 below can't be put down to a customer who isn't signed in.
  const std::string token = support::signUpAndIn(sf.port(), "framing@example.com");
  // "plan=" is 5 bytes long. A lenient number parser that skips a space or a plus sign, or takes a
  // 0x prefix, would read 5 from "+5", "0x5" or " 5" and find the rest of the body in perfect
  // order.
  for (const std::string size : {"+5", "0x5", " 5", "-5", "ffffffffffffffffff", "5 5", "g"}) {
    Reply r = support::rawRequest(
        sf.port(), "POST /buy?plan=month HTTP/1.1\r\nHost: x\r\nCookie: session_token=" + token +
                       "\r\nTransfer-Encoding: chunked\r\nContent-Type: "
                       "application/x-www-form-urlencoded\r\n\r\n" +
                       size + "\r\nplan=\r\n0\r\n\r\n");
    EXPECT_EQ(r.status, 400) << size;
  }
  // The outcome is checked from both ends: the service was never asked for a configuration, and
  // the customer's cabinet still shows no plan.
  EXPECT_TRUE(service.received().empty()) << "a request with a bad chunk bought a plan";
  Reply cabinet = support::get(sf.port(), "/cabinet", {{"Cookie", "session_token=" + token}});
  EXPECT_NE(cabinet.body.find("not bought a plan yet"), std::string::npos);
}

}  // namespace
