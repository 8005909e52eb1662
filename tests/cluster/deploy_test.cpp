// The deploy/ files at work: two storefronts behind real nginx, and the systemd units checked.
#include <arpa/inet.h>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "store/store.h"
#include "support/cluster.h"
#include "support/files.h"
#include "support/postgres.h"
#include "support/server_process.h"
#include "support/sockets.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const fs::path kDeploy = fs::path(SOURCE_DIR) / "deploy";
constexpr char kHost[] = "shop.example.com";

using support::readFile;

// Replaces the one occurrence of `from`; a test failure when there is not exactly one,
// so the test notices when the shipped file changes shape.
void replaceOnce(std::string& text, const std::string& from, const std::string& to) {
  auto pos = text.find(from);
  ASSERT_NE(pos, std::string::npos) << "not in the site: " << from;
  ASSERT_EQ(text.find(from, pos + 1), std::string::npos) << "twice in the site: " << from;
  text.replace(pos, from.size(), to);
}

// The KEY=VALUE lines of a settings file, comments and blank lines left out.
std::map<std::string, std::string> readSettings(const fs::path& p) {
  std::map<std::string, std::string> out;
  std::istringstream in(readFile(p));
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') {
      continue;
    }
    auto eq = line.find('=');
    EXPECT_NE(eq, std::string::npos) << line;
    out[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return out;
}

struct HttpsReply {
  long status = 0;
  std::string headers;  // the raw header block
  std::string body;
  std::string header(const std::string& name) const {
    std::regex re("\\r\\n" + name + ": ([^\\r]*)", std::regex::icase);
    std::smatch m;
    return std::regex_search(headers, m, re) ? m[1].str() : "";
  }
};

size_t append(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// One request through nginx on loopback, trusting only the test's certificate.
HttpsReply fetch(const std::string& scheme, int port, const fs::path& ca, const std::string& method,
                 const std::string& path, const std::string& cookie = {},
                 const std::string& form = {}, const std::string& extraHeader = {}) {
  HttpsReply r;
  CURL* c = curl_easy_init();
  std::string url = scheme + "://" + kHost + ":" + std::to_string(port) + path;
  std::string resolve = std::string(kHost) + ":" + std::to_string(port) + ":127.0.0.1";
  curl_slist* hosts = curl_slist_append(nullptr, resolve.c_str());
  curl_slist* headers = nullptr;
  if (!cookie.empty()) {
    headers = curl_slist_append(headers, ("Cookie: session_token=" + cookie).c_str());
  }
  if (!extraHeader.empty()) {
    headers = curl_slist_append(headers, extraHeader.c_str());
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_RESOLVE, hosts);
  curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  if (method == "POST") {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, form.c_str());
  }
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 30L);
  curl_easy_setopt(c, CURLOPT_NOPROXY, "*");
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &r.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, append);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &r.headers);
  CURLcode rc = curl_easy_perform(c);
  EXPECT_EQ(rc, CURLE_OK) << method << " " << url << ": " << curl_easy_strerror(rc);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &r.status);
  curl_slist_free_all(hosts);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  return r;
}

std::string sessionCookieValue(const HttpsReply& r) {
  std::smatch m;
  static const std::regex kCookie("session_token=([0-9a-f]{64})");
  return std::regex_search(r.headers, m, kCookie) ? m[1].str() : "";
}

class BehindNginx : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = support::makeTempDir("sf-nginx");
    pg = std::make_unique<support::Postgres>();
    service = std::make_unique<support::StandIn>();
    // The instances take their settings from the shipped file, with this test's
    // service, key and database put in.
    auto settings = readSettings(kDeploy / "storefront.env");
    for (const char* key : {"API_BASE_URL", "API_BUY_PATH", "API_KEY", "DATABASE_URL"}) {
      ASSERT_TRUE(settings.contains(key)) << key << " missing from storefront.env";
    }
    for (const auto& [key, value] : support::storefrontEnv(*service, pg->url())) {
      if (key != "API_BUY_PATH") {
        settings[key] = value;
      }
    }
    // The state directory systemd gives the unit (StateDirectory=): the journals go there.
    settings["STATE_DIRECTORY"] = dir.string();
    for (int i = 0; i < 2; ++i) {
      instances.push_back(std::make_unique<support::Storefront>(settings));
    }

    auto [made, out] = support::runCommand(
        {"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
         std::string("/CN=") + kHost, "-addext", std::string("subjectAltName=DNS:") + kHost,
         "-keyout", (dir / "key.pem").string(), "-out", (dir / "cert.pem").string()});
    ASSERT_EQ(made, 0) << out;

    std::string site = readFile(kDeploy / "nginx" / "storefront.conf");
    httpPort = support::freePort();
    httpsPort = support::freePort();
    replaceOnce(site, "server 127.0.0.1:3050 ",
                "server 127.0.0.1:" + std::to_string(instances[0]->port()) + " ");
    replaceOnce(site, "server 127.0.0.1:3051 ",
                "server 127.0.0.1:" + std::to_string(instances[1]->port()) + " ");
    replaceOnce(site, "listen 80;", "listen 127.0.0.1:" + std::to_string(httpPort) + ";");
    replaceOnce(site, "listen 443 ssl http2;",
                "listen 127.0.0.1:" + std::to_string(httpsPort) + " ssl http2;");
    replaceOnce(site, "/etc/letsencrypt/live/shop.example.com/fullchain.pem",
                (dir / "cert.pem").string());
    replaceOnce(site, "/etc/letsencrypt/live/shop.example.com/privkey.pem",
                (dir / "key.pem").string());
    std::ofstream(dir / "site.conf") << site;

    // What the Debian package's nginx.conf gives a site, kept to this directory; the
    // access log names the instance that answered each request.
    std::string d = dir.string();
    std::ofstream(dir / "nginx.conf")
        << (::geteuid() == 0 ? "user root;\n" : "") << "worker_processes 1;\n"
        << "pid " << d << "/nginx.pid;\n"
        << "error_log " << d << "/error.log;\n"
        << "daemon off;\n"
        << "events { worker_connections 256; }\n"
        << "http {\n"
        << "  log_format upstream '$upstream_addr $request_method $uri $status';\n"
        << "  access_log " << d << "/access.log upstream;\n"
        << "  client_body_temp_path " << d << "/body;\n"
        << "  proxy_temp_path " << d << "/proxy;\n"
        << "  fastcgi_temp_path " << d << "/fastcgi;\n"
        << "  uwsgi_temp_path " << d << "/uwsgi;\n"
        << "  scgi_temp_path " << d << "/scgi;\n"
        << "  include " << d << "/site.conf;\n"
        << "}\n";
    auto [checked, checkOut] = support::runCommand(
        {"/usr/sbin/nginx", "-t", "-p", d, "-c", d + "/nginx.conf", "-e", d + "/error.log"});
    ASSERT_EQ(checked, 0) << checkOut;
    nginx = std::make_unique<support::Command>(
        std::vector<std::string>{"/usr/sbin/nginx", "-p", d, "-c", d + "/nginx.conf", "-e",
                                 d + "/error.log"},
        dir / "nginx.out");
    bool up = false;
    for (int i = 0; i < 500 && !up; ++i) {
      up = fetchOk();
    }
    ASSERT_TRUE(up) << readFile(dir / "error.log") << nginx->output();
  }

  void TearDown() override {
    nginx.reset();
    instances.clear();
    std::error_code ec;
    fs::remove_all(dir, ec);
  }

  bool fetchOk() {
    if (nginx->wait(0ms)) {
      return false;
    }
    const int fd = support::connectLoopback(httpsPort);
    const bool ok = fd >= 0;
    if (ok) {
      ::close(fd);
    }
    if (!ok) {
      std::this_thread::sleep_for(20ms);
    }
    return ok;
  }

  HttpsReply https(const std::string& method, const std::string& path,
                   const std::string& cookie = {}, const std::string& form = {},
                   const std::string& extraHeader = {}) {
    return fetch("https", httpsPort, dir / "cert.pem", method, path, cookie, form, extraHeader);
  }

  // The instance ports that answered the proxied requests, in order.
  std::vector<std::string> upstreams() {
    std::vector<std::string> out;
    std::istringstream in(readFile(dir / "access.log"));
    for (std::string line; std::getline(in, line);) {
      out.push_back(line.substr(0, line.find(' ')));
    }
    return out;
  }

  fs::path dir;
  std::unique_ptr<support::Postgres> pg;
  std::unique_ptr<support::StandIn> service;
  std::vector<std::unique_ptr<support::Storefront>> instances;
  std::unique_ptr<support::Command> nginx;
  int httpPort = 0, httpsPort = 0;
};

TEST_F(BehindNginx, RegisterSignInBuyAndSignOutAcrossInstances) {
  const std::string email = "nina@edge.test";
  const std::string form = "email=nina%40edge.test&password=pw-edge-long";

  // Plain HTTP sends the browser to HTTPS.
  auto plain = fetch("http", httpPort, dir / "cert.pem", "GET", "/cabinet");
  EXPECT_EQ(plain.status, 301);
  EXPECT_EQ(plain.header("Location"), std::string("https://") + kHost + "/cabinet");

  auto reg = https("POST", "/register", {}, form);
  EXPECT_EQ(reg.status, 303);
  EXPECT_EQ(reg.header("Location"), "/login");
  EXPECT_EQ(reg.header("Strict-Transport-Security"), "max-age=31536000");

  auto login = https("POST", "/login", {}, form);
  ASSERT_EQ(login.status, 303) << login.body;
  std::string token = sessionCookieValue(login);
  ASSERT_EQ(token.size(), 64u) << login.headers;
  // The cookie is marked for HTTPS only on its way out of nginx; the rest is the storefront's.
  EXPECT_EQ(login.header("Set-Cookie"),
            "session_token=" + token + "; Path=/; Max-Age=604800; HttpOnly; SameSite=Lax; Secure");

  auto cabinet = https("GET", "/cabinet", token);
  EXPECT_EQ(cabinet.status, 200);
  EXPECT_NE(cabinet.body.find(email), std::string::npos);
  for (const char* plan : {"month", "year"}) {
    auto bought = https("POST", "/buy", token, std::string("plan=") + plan);
    EXPECT_EQ(bought.status, 303) << bought.body;
    EXPECT_EQ(bought.header("Location"), "/cabinet");
  }
  for (int i = 0; i < 2; ++i) {  // both instances list both purchases
    auto listed = https("GET", "/cabinet", token);
    EXPECT_NE(listed.body.find("data-plan=\"month\""), std::string::npos);
    EXPECT_NE(listed.body.find("data-plan=\"year\""), std::string::npos);
  }
  auto home = https("GET", "/", token);
  EXPECT_NE(home.body.find(email), std::string::npos);

  auto out = https("GET", "/logout", token);
  EXPECT_EQ(out.status, 303);
  EXPECT_EQ(out.header("Set-Cookie"), "session_token=; Path=/; Max-Age=0; HttpOnly; Secure");
  // Signed out on both instances within a second (the browser has dropped the cookie
  // anyway; this is the token presented again).
  auto deadline = std::chrono::steady_clock::now() + 1s;
  int refusedInARow = 0;
  while (refusedInARow < 2 && std::chrono::steady_clock::now() < deadline) {
    auto after = https("GET", "/cabinet", token);
    if (after.status == 303 && after.header("Location") == "/login") {
      ++refusedInARow;
    } else {
      refusedInARow = 0;
    }
  }
  EXPECT_EQ(refusedInARow, 2) << "still signed in on an instance a second after signing out";

  // Consecutive requests landed on different instances, each instance serving half.
  // nginx writes a request's log line after its reply has gone out: wait for the last ones.
  auto ups = upstreams();
  for (auto until = std::chrono::steady_clock::now() + 2s;
       ups.size() < 12u && std::chrono::steady_clock::now() < until; ups = upstreams()) {
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_GE(ups.size(), 12u);  // the redirect to HTTPS is nginx's own: "-"
  EXPECT_EQ(ups[0], "-");
  for (std::size_t i = 2; i < ups.size(); ++i) {
    EXPECT_NE(ups[i], ups[i - 1]) << "requests " << i - 1 << " and " << i;
  }
  EXPECT_EQ(ups[1], "127.0.0.1:" + std::to_string(instances[0]->port()));
}

TEST_F(BehindNginx, AStoppedInstanceIsPassedOverWithoutRefusingAnyone) {
  const std::string form = "email=olga%40edge.test&password=pw-edge-long";
  ASSERT_EQ(https("POST", "/register", {}, form).status, 303);
  std::string token = sessionCookieValue(https("POST", "/login", {}, form));
  ASSERT_EQ(token.size(), 64u);
  instances[0]->process().kill();
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(https("GET", "/cabinet", token).status, 200);
    EXPECT_EQ(https("POST", "/buy", token, "plan=quarter").status, 303);
  }
  auto listed = https("GET", "/cabinet", token);
  std::size_t bought = 0;
  for (auto pos = listed.body.find("<article"); pos != std::string::npos;
       pos = listed.body.find("<article", pos + 1)) {
    ++bought;
  }
  EXPECT_EQ(bought, 4u) << "each purchase recorded once";
}

TEST_F(BehindNginx, SignInsAreRateLimitedAndPagesCompressedOnce) {
  // GETs are not counted; POSTs to the sign-in form are, per address: a burst of 5, then 429.
  for (int i = 0; i < 8; ++i) {
    EXPECT_EQ(https("GET", "/login").status, 200);
  }
  // An empty form is answered without hashing: the eight go out well within the 6 s that
  // refill one request.
  std::vector<long> statuses;
  for (int i = 0; i < 8; ++i) {
    statuses.push_back(https("POST", "/login", {}, "email=&password=").status);
  }
  EXPECT_EQ(std::count(statuses.begin(), statuses.begin() + 6, 429L), 0)
      << ::testing::PrintToString(statuses);
  EXPECT_EQ(statuses.back(), 429) << ::testing::PrintToString(statuses);

  const std::string gzip = "Accept-Encoding: gzip";
  auto home = https("GET", "/", {}, {}, gzip);
  EXPECT_EQ(home.header("Content-Encoding"), "gzip");
  const std::string form = "email=pia%40edge.test&password=pw-edge-long";
  // The register form shares the sign-in zone: wait out a refill (6 s at 10 a minute).
  std::this_thread::sleep_for(6500ms);
  ASSERT_EQ(https("POST", "/register", {}, form).status, 303);
  std::this_thread::sleep_for(6500ms);
  std::string token = sessionCookieValue(https("POST", "/login", {}, form));
  ASSERT_EQ(token.size(), 64u);
  ASSERT_EQ(https("POST", "/buy", token, "plan=month").status, 303);
  // nginx leaves these as the instance sent them: compressed once, by the instance.
  for (const char* path : {"/cabinet", "/account"}) {
    auto page = https("GET", path, token, {}, gzip);
    EXPECT_EQ(page.status, 200) << path;
    EXPECT_EQ(page.header("Content-Encoding"), "gzip") << path;
  }
}

// The backup script on a real SQLite store and a real PostgreSQL: verified files only
// readable by their owner, the newest kept, and nothing left behind by a failure.
TEST(DeployBackups, VerifiedPrivateCopiesAndNothingFromAFailure) {
  auto dir = support::makeTempDir("sf-backup");
  const fs::path backups = dir / "backups";
  {
    auto s = store::Store::open("sqlite:" + (dir / "shop.db").string(), [](std::string_view) {});
    ASSERT_TRUE(s.has_value()) << s.error();
    ASSERT_TRUE((*s)->addUser("kept@backup.test", "hash").has_value());
  }
  auto backup = [&](const std::string& url, const std::string& keep = "3") {
    return support::runCommand({"/usr/bin/env", "-C", dir.string(), "DATABASE_URL=" + url,
                                "BACKUP_DIR=" + backups.string(), "BACKUP_KEEP=" + keep,
                                (kDeploy / "backup.sh").string()});
  };
  auto listing = [&] {
    std::vector<std::string> names;
    if (fs::exists(backups)) {
      for (const auto& e : fs::directory_iterator(backups)) {
        names.push_back(e.path().filename().string());
      }
    }
    std::sort(names.begin(), names.end());
    return names;
  };

  // Failures first: no file of any size is left, and the line says why.
  std::ofstream(dir / "garbage.db") << "not a database at all, but more than nothing";
  fs::create_directory(dir / "a-directory.db");
  for (const std::string url :
       {"sqlite:garbage.db", "sqlite:missing.db", "sqlite:a-directory.db", "", "mysql://x"}) {
    auto [status, out] = backup(url);
    EXPECT_EQ(status, 1) << url << ": " << out;
    EXPECT_NE(out.find("storefront backup: "), std::string::npos) << out;
    EXPECT_EQ(listing(), std::vector<std::string>()) << url;
  }

  // Older backups and a file of the operator's own: the newest three backups stay.
  fs::create_directories(backups);
  for (const char* old : {"storefront-20200101T000000Z.db", "storefront-20200102T000000Z.dump",
                          "storefront-20200103T000000Z.db", "notes.txt"}) {
    std::ofstream(backups / old) << "x";
  }
  auto [status, out] = backup("sqlite:shop.db");
  ASSERT_EQ(status, 0) << out;
  auto names = listing();
  ASSERT_EQ(names.size(), 4u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0], "notes.txt");
  EXPECT_EQ(names[1], "storefront-20200102T000000Z.dump");
  EXPECT_EQ(names[2], "storefront-20200103T000000Z.db");
  const fs::path made = backups / names[3];
  EXPECT_TRUE(std::regex_match(names[3], std::regex("storefront-\\d{8}T\\d{6}Z\\.db")));
  EXPECT_EQ(fs::status(made).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(fs::status(backups).permissions() & fs::perms::all, fs::perms::owner_all);
  // The copy is a whole store: it opens, and holds the account.
  auto [users, usersOut] = support::runCommand({"/usr/bin/sqlite3", "-readonly", made.string(),
                                                "SELECT email FROM users; PRAGMA journal_mode;"});
  EXPECT_EQ(usersOut, "kept@backup.test\ndelete\n");

  if (support::Postgres::installed()) {
    support::Postgres pg;
    {
      auto s = store::Store::open(
          pg.url(), [](std::string_view) {},
          [&] {
            store::StoreOptions o;
            o.journalDir = dir.string();
            return o;
          }());
      ASSERT_TRUE(s.has_value()) << s.error();
    }
    auto [pgStatus, pgOut] = backup(pg.url(), "1");
    ASSERT_EQ(pgStatus, 0) << pgOut;
    EXPECT_EQ(pgOut.find(support::Postgres::kPassword), std::string::npos);
    names = listing();
    ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);  // notes.txt and the dump
    const fs::path dump = backups / names[1];
    EXPECT_TRUE(names[1].ends_with("Z.dump"));
    EXPECT_EQ(fs::status(dump).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    auto [listed, contents] = support::runCommand({"/usr/bin/pg_restore", "--list", dump.string()});
    EXPECT_EQ(listed, 0);
    EXPECT_NE(contents.find("TABLE public users"), std::string::npos) << contents;
    // A wrong password: refused, nothing left, the password not echoed.
    const std::string wrong =
        "postgres://storefront:Wrong-Pw-71c2@127.0.0.1:" + std::to_string(pg.port()) +
        "/storefront";
    auto [badStatus, badOut] = backup(wrong, "1");
    EXPECT_EQ(badStatus, 1);
    EXPECT_EQ(badOut.find("Wrong-Pw-71c2"), std::string::npos) << badOut;
    EXPECT_EQ(listing().size(), 2u);
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}

TEST(DeployUnits, SystemdAcceptsTheUnits) {
  if (!fs::exists("/usr/bin/systemd-analyze")) {
    GTEST_SKIP() << "systemd-analyze is not installed (scripts/deps.sh test installs it)";
  }
  auto dir = support::makeTempDir("sf-units");
  // The units name the installed binaries: point them at the ones just built.
  struct Unit {
    std::string file, verifyAs;
  } units[] = {{"storefront@.service", "storefront@3050.service"},
               {"config-service.service", "config-service.service"},
               {"storefront-backup.service", "storefront-backup.service"},
               {"storefront-backup.timer", "storefront-backup.timer"}};
  const std::string built = fs::path(STOREFRONT_BIN).parent_path().string() + "/";
  for (const auto& u : units) {
    std::string text = readFile(kDeploy / "systemd" / u.file);
    for (const auto& [installed, here] :
         {std::pair<std::string, std::string>{"ExecStart=/opt/storefront/bin/",
                                              "ExecStart=" + built},
          {"ExecStart=/opt/storefront/deploy/", "ExecStart=" + kDeploy.string() + "/"}}) {
      if (auto pos = text.find(installed); pos != std::string::npos) {
        text.replace(pos, installed.size(), here);
      }
    }
    if (u.file.ends_with(".service")) {
      EXPECT_EQ(text.find("ExecStart=/opt/"), std::string::npos) << u.file;
    }
    std::ofstream(dir / u.file) << text;
    if (u.verifyAs != u.file) {
      fs::copy_file(dir / u.file, dir / u.verifyAs);
    }
  }
  auto [status, out] = support::runCommand(
      {"/usr/bin/systemd-analyze", "verify", (dir / "storefront@3050.service").string(),
       (dir / "config-service.service").string(), (dir / "storefront-backup.service").string(),
       (dir / "storefront-backup.timer").string()});
  EXPECT_EQ(status, 0) << out;
  EXPECT_EQ(out, "") << "systemd-analyze had remarks";
  std::error_code ec;
  fs::remove_all(dir, ec);

  // The settings files name only what the programs read: each name is read at start.
  std::ifstream startUp(support::sourceDir() / "server" / "main.cpp");
  const std::string readAtStart((std::istreambuf_iterator<char>(startUp)),
                                std::istreambuf_iterator<char>());
  for (const auto& [key, value] : readSettings(kDeploy / "storefront.env")) {
    EXPECT_NE(readAtStart.find("\"" + key + "\""), std::string::npos) << key;
  }
  for (const auto& [key, value] : readSettings(kDeploy / "config-service.env")) {
    EXPECT_TRUE(key == "CONFIG_SERVICE_ADDR" || key == "CONFIG_SERVICE_KEY" ||
                key == "CONFIG_SERVICE_ENDPOINT")
        << key;
  }
}

}  // namespace
