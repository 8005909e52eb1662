// The console over a real HTTP server and an SQLite store: listing and search, the account
// actions with their form tokens and audit lines, purchases needing attention, and CSV.
#include "admin/console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "admin/csv.h"
#include "admin/form_tokens.h"
#include "store/passwords.h"
#include "store/store.h"
#include "store/tokens.h"
#include "support/admin.h"
#include "support/http_client.h"
#include "support/in_process_server.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace {

using namespace std::chrono_literals;

// Tests the CSV cells and form tokens alone, then the whole console through HTTP. The fixture
// opens a new SQLite store in a temporary directory, loads the console over it and serves its
// routes from an in-process server, keeping audit events as lines of text. The tests work as a
// browser would: tokenFor takes a token out of a customer's page and post sends it back with the
// form. Results are then checked in the replies, in the store itself and in the audit lines.
TEST(Csv, CellsAreQuotedAndNeverFormulas) {
  // Two rules meet in these pairs. A cell that starts with an equals sign, plus, minus, at sign,
  // tab or carriage return gets an apostrophe in front, so that a spreadsheet takes it as text. A
  // cell with a comma, quote or line break is quoted, its inner quotes doubled. The last pair
  // shows that an equals sign further in changes nothing.
  struct Case {
    std::string in, out;
  } cases[] = {
      {"plain", "plain"},
      {"", ""},
      {"a,b", "\"a,b\""},
      {"say \"hi\"", "\"say \"\"hi\"\"\""},
      {"two\nlines", "\"two\nlines\""},
      {"=HYPERLINK(\"http://x\")", "\"'=HYPERLINK(\"\"http://x\"\")\""},
      {"+1", "'+1"},
      {"-2", "'-2"},
      {"@SUM(A1)", "'@SUM(A1)"},
      {"\tx", "'\tx"},
      {"\rx", "\"'\rx\""},
      {"a=b", "a=b"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(admin::csvCell(c.in), c.out) << c.in;
  }
}

// Each refusal below differs from the accepted call in one thing: the form, the subject, the token
// or the admin token behind it.
TEST(FormTokens, OnlyTheFormsOwnTokenForItsSubjectPasses) {
  admin::FormTokens tokens("an-admin-token-of-at-least-32-characters");
  const std::string t = tokens.issue("disable", "616e6e");
  EXPECT_EQ(t.size(), 64u);
  EXPECT_TRUE(tokens.check("disable", "616e6e", t));
  EXPECT_FALSE(tokens.check("enable", "616e6e", t));
  EXPECT_FALSE(tokens.check("disable", "626f62", t));
  EXPECT_FALSE(tokens.check("disable", "616e6e", ""));
  // A correct token cut by one digit must fail, which catches a comparison that stops at the
  // shorter length.
  EXPECT_FALSE(tokens.check("disable", "616e6e", t.substr(0, 63)));
  EXPECT_FALSE(
      admin::FormTokens("another-admin-token-of-32-characters!").check("disable", "616e6e", t));
  // The name and subject cannot be shifted into each other.
  EXPECT_NE(tokens.issue("ab", "c"), tokens.issue("a", "bc"));
}

class ConsoleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = support::makeTempDir("sf-console");
    store::StoreOptions options;
    // Kept short so that a purchase left pending turns unknown well within the ten seconds the
    // attention test waits.
    options.unknownAfter = 50ms;
    auto opened = store::Store::open(
        "sqlite:" + (dir / "shop.db").string(), [](std::string_view) {}, options);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    st = std::move(*opened);
    auto loaded = admin::Console::load(
        support::sourceDir() / "templates" / "admin", support::sourceDir() / "static" / "style.css",
        *st, "an-admin-token-of-at-least-32-characters", [this](const admin::AuditEvent& e) {
          // Requests may be handled on another thread than the test's, so this sink and auditLines
          // both take mu.
          std::lock_guard lock(mu);
          // message|account|client|name=detail|failed
          audit.push_back(std::string(e.message) + "|" + std::string(e.account) + "|" +
                          std::string(e.client) + "|" + std::string(e.detailName) + "=" +
                          std::string(e.detail) + (e.failed ? "|failed" : ""));
        });
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    console = std::move(*loaded);
    // The routes by exact path, as the admin listener's router takes them ("/" also takes
    // every path no other route has).
    routes = console->routes();
    server =
        std::make_unique<support::InProcessServer>([this](http::Response& w, http::Request& r) {
          const admin::Console::Route* chosen = nullptr;
          for (const auto& route : routes) {
            // An exact match replaces a fallback chosen earlier, and the fallback is taken only
            // while nothing is chosen, so the order of the routes does not matter. The call below
            // relies on there being a route for "/".
            if (route.pattern == r.path || (!chosen && route.pattern == "/")) {
              chosen = &route;
            }
          }
          chosen->handler(w, r);
        });
  }
  // The order matters: the server calls the console's handlers, the console was given the store,
  // and the store has its database file in the directory that goes last.
  void TearDown() override {
    server.reset();
    console.reset();
    st.reset();
    std::filesystem::remove_all(dir);
  }

  void addUser(const std::string& email, const std::string& password = "pw-long-enough") {
    auto hash = store::hashPassword(password);
    // A failed ASSERT leaves only this helper; the test that called it carries on.
    ASSERT_TRUE(hash.has_value());
    ASSERT_EQ(st->addUser(email, *hash), store::Insert::kCreated);
  }
  std::vector<std::string> auditLines() {
    std::lock_guard lock(mu);
    // Returns a copy, so the caller can read it after the lock is released.
    return audit;
  }
  // The customer's page and the token of the form posting to `action`.
  std::string tokenFor(const std::string& email, const std::string& action) {
    auto page = support::get(port(), "/customer?account=" + support::consoleAccount(email));
    // EXPECT and not ASSERT, because an ASSERT can only be used in a function that returns void.
    EXPECT_EQ(page.status, 200) << page.raw;
    std::string token = support::consoleFormToken(page.body, action);
    EXPECT_FALSE(token.empty()) << page.body;
    return token;
  }
  support::Reply post(const std::string& action, const std::string& email, const std::string& csrf,
                      const std::string& password = "") {
    support::HeaderList fields = {{"account", support::consoleAccount(email)}, {"csrf", csrf}};
    // Sent only when given, so the other actions post just the account and the token.
    if (!password.empty()) {
      fields.push_back({"password", password});
    }
    return support::postForm(port(), "/customer/" + action, fields);
  }
  int port() const { return server->port(); }

  std::filesystem::path dir;
  std::unique_ptr<store::Store> st;
  std::unique_ptr<admin::Console> console;
  std::vector<admin::Console::Route> routes;
  std::unique_ptr<support::InProcessServer> server;
  // Declared after the server, mu and audit would be destroyed before it. TearDown stops the
  // server first, so no late request can reach them once they are gone.
  std::mutex mu;
  std::vector<std::string> audit;
};

TEST_F(ConsoleTest, ListsNewestFirstSearchesAndEscapes) {
  addUser("ann@example.com");
  addUser("Bob@Example.com");
  // An address with markup in it, to show that the page escapes what customers typed.
  addUser("<b>mallory</b>@example.com");
  auto page = support::get(port(), "/");
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.header("Cache-Control"), "no-store");
  EXPECT_NE(page.body.find("&lt;b&gt;mallory&lt;/b&gt;@example.com"), std::string::npos);
  // Finding the escaped form is not enough: the raw form must be absent as well.
  EXPECT_EQ(page.body.find("<b>mallory"), std::string::npos);
  EXPECT_NE(page.body.find("ann@example.com"), std::string::npos);

  auto found = support::get(port(), "/?q=bob%40EXAMPLE");
  EXPECT_NE(found.body.find("Bob@Example.com"), std::string::npos);
  EXPECT_EQ(found.body.find("ann@example.com"), std::string::npos);
  // The query decodes to a quote, a closing bracket and a script tag, which would end a quoted
  // attribute if the page repeated it unescaped.
  auto none = support::get(port(), "/?q=%22%3E%3Cscript%3E");
  EXPECT_NE(none.body.find("No customers found."), std::string::npos);
  EXPECT_EQ(none.body.find("<script>"), std::string::npos);

  // The fixture sends this path to the "/" route, which must itself answer 404 for a path that is
  // not its own.
  EXPECT_EQ(support::get(port(), "/elsewhere").status, 404);
  EXPECT_EQ(
      support::get(port(), "/customer?account=" + support::consoleAccount("nobody@example.com"))
          .status,
      404);
  // An account value that names nobody gets the same answer as an unknown address.
  EXPECT_EQ(support::get(port(), "/customer?account=zz").status, 404);
  // The action's path exists but does not take a GET, so following a link cannot disable an
  // account.
  EXPECT_EQ(support::get(port(), "/customer/disable").status, 405);
  EXPECT_EQ(support::get(port(), "/static/style.css").header("Content-Type"),
            "text/css; charset=utf-8");
}

TEST_F(ConsoleTest, ActionsNeedTheirFormsTokenAndAreAudited) {
  addUser("ann@example.com");
  addUser("bob@example.com");
  const std::string session = *store::newToken();
  ASSERT_TRUE(st->startSession(session, "ann@example.com").has_value());
  // Taken while the account is enabled, since the page offers the form to enable it once it is
  // disabled.
  const std::string annDisable = tokenFor("ann@example.com", "disable");
  const std::string bobDisable = tokenFor("bob@example.com", "disable");

  // Refused: no token, another account's, another form's.
  for (const std::string& csrf :
       {std::string(), bobDisable, tokenFor("ann@example.com", "sign-out")}) {
    EXPECT_EQ(post("disable", "ann@example.com", csrf).status, 403);
  }
  // The refused posts must have changed nothing: the account is still enabled and its session
  // still works.
  EXPECT_FALSE(st->findAccount("ann@example.com")->disabled);
  EXPECT_TRUE(st->userOfToken(session).has_value());
  // One line for each refusal. The account's place in the line stays empty, and the detail names
  // the form.
  EXPECT_EQ(auditLines().size(), 3u);
  EXPECT_EQ(auditLines()[0],
            "admin: refused, the form token is missing or wrong||127.0.0.1|form=disable|failed");

  auto disabled = post("disable", "ann@example.com", annDisable);
  EXPECT_EQ(disabled.status, 303);
  EXPECT_TRUE(disabled.header("Location")
                  .ends_with("/customer?account=" + support::consoleAccount("ann@example.com") +
                             "&done=disable"))
      << disabled.header("Location");
  EXPECT_TRUE(st->findAccount("ann@example.com")->disabled);
  // Disabling ends the sessions already open, and the next check shows that no new one can start.
  EXPECT_FALSE(st->userOfToken(session).has_value());
  EXPECT_FALSE(st->startSession(*store::newToken(), "ann@example.com").has_value());
  auto shown = support::get(
      port(), "/customer?account=" + support::consoleAccount("ann@example.com") + "&done=disable");
  EXPECT_NE(shown.body.find("The account is disabled"), std::string::npos);
  EXPECT_NE(shown.body.find("action=\"/customer/enable\""), std::string::npos);
  EXPECT_EQ(auditLines().back(), "admin: account disabled|ann@example.com|127.0.0.1|=");

  // The token comes from a page fetched after the disabling, when that form is shown.
  EXPECT_EQ(post("enable", "ann@example.com", tokenFor("ann@example.com", "enable")).status, 303);
  EXPECT_FALSE(st->findAccount("ann@example.com")->disabled);

  // A new password: the shop's rule, hashed, sessions ended, never in the log.
  ASSERT_TRUE(st->startSession(session, "ann@example.com").has_value());
  const std::string pwToken = tokenFor("ann@example.com", "password");
  // The same token serves both posts: a password refused as too short does not use it up.
  EXPECT_EQ(post("password", "ann@example.com", pwToken, "short").status, 400);
  EXPECT_EQ(post("password", "ann@example.com", pwToken, "Support-Set-9f3k").status, 303);
  EXPECT_TRUE(
      store::verifyPassword("Support-Set-9f3k", st->findAccount("ann@example.com")->passwordHash)
          .value_or(false));
  // The session started just above is gone, so a password set by the operator signs the customer
  // out.
  EXPECT_FALSE(st->userOfToken(session).has_value());

  ASSERT_TRUE(st->startSession(session, "ann@example.com").has_value());
  EXPECT_EQ(post("sign-out", "ann@example.com", tokenFor("ann@example.com", "sign-out")).status,
            303);
  EXPECT_FALSE(st->userOfToken(session).has_value());

  const auto lines = auditLines();
  // Counted from the end, because the refusals and the disabling come earlier in the list. The
  // password refused as too short left no line between these three.
  EXPECT_EQ(lines[lines.size() - 3], "admin: account enabled|ann@example.com|127.0.0.1|=");
  EXPECT_EQ(lines[lines.size() - 2], "admin: new password set|ann@example.com|127.0.0.1|=");
  EXPECT_EQ(lines.back(), "admin: signed out everywhere|ann@example.com|127.0.0.1|=");
  for (const auto& line : lines) {
    EXPECT_EQ(line.find("Support-Set"), std::string::npos) << line;
    // The refused password must stay out of the log just as the accepted one does.
    EXPECT_EQ(line.find("short"), std::string::npos) << line;
  }
}

TEST_F(ConsoleTest, PurchasesNeedingAttentionAndTheCsvExport) {
  // An address that starts with an equals sign, so that the export has to defuse it.
  addUser("=cmd|' /C calc'!A0@example.com");
  const std::string email = "=cmd|' /C calc'!A0@example.com";
  auto bought = st->beginPurchase(email, "month", "");
  ASSERT_TRUE(bought.has_value());
  // The configuration text holds a marker that the export is checked for further down.
  st->finishPurchase(bought->purchase, {true, "[Interface]\nsecret-key", "", ""});
  auto failed = st->beginPurchase(email, "year,\"best\"", "");
  ASSERT_TRUE(failed.has_value());
  st->finishPurchase(failed->purchase, {false, "", "http", "-503 busy"});
  // Never finished, so only the passing of unknownAfter can settle it.
  auto pending = st->beginPurchase(email, "quarter", "");
  ASSERT_TRUE(pending.has_value());
  const std::string reference = pending->purchase->Reference;

  // Settled as unknown by the store's keeper once its time has passed.
  support::Reply attention;
  // The change happens in the background, so the page is fetched again until the reference shows
  // up or ten seconds have passed.
  support::waitUntil(
      [&] {
        attention = support::get(port(), "/purchases/attention");
        return attention.body.find(reference) != std::string::npos;
      },
      10s);
  EXPECT_NE(attention.body.find(reference), std::string::npos) << attention.body;
  EXPECT_NE(attention.body.find("unknown"), std::string::npos);
  // A purchase that was bought and stored needs no attention.
  EXPECT_EQ(attention.body.find(bought->purchase->Reference), std::string::npos);

  auto csv = support::get(port(), "/purchases.csv");
  ASSERT_EQ(csv.status, 200);
  EXPECT_EQ(csv.header("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(csv.body.find("secret-key"), std::string::npos);
  std::vector<std::string> lines;
  // Walks the body by its line ends. Each line, the last included, must end in a carriage return
  // and line feed, or the ASSERT stops the test. No cell here holds a line break, so a line is a
  // row.
  for (std::size_t at = 0; at < csv.body.size();) {
    auto end = csv.body.find("\r\n", at);
    ASSERT_NE(end, std::string::npos);
    lines.push_back(csv.body.substr(at, end - at));
    at = end + 2;
  }
  // The heading and three purchases, which follow in the order they were started.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0],
            "reference,email,plan,state,held,started_utc,recorded_utc,failure_kind,failure_text");
  // The apostrophe is added but no quotes, since this address has neither a comma nor a double
  // quote.
  EXPECT_TRUE(lines[1].starts_with(bought->purchase->Reference +
                                   ",'=cmd|' /C calc'!A0@example.com,month,bought,database,"))
      << lines[1];
  EXPECT_TRUE(lines[2].ends_with(",http,'-503 busy")) << lines[2];
  // The plan's name has a comma and quotes: the cell is quoted and each inner quote doubled.
  EXPECT_NE(lines[2].find(",\"year,\"\"best\"\"\",failed,"), std::string::npos) << lines[2];
  // Already unknown here, because the wait above saw it listed before the export was fetched.
  EXPECT_NE(lines[3].find(",quarter,unknown,"), std::string::npos) << lines[3];
  // The count is of purchases, without the heading line.
  EXPECT_EQ(auditLines().back(), "admin: purchases exported as CSV||127.0.0.1|purchases=3");
}

}  // namespace
