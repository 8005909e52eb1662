// Helpers for tests of several storefronts: settings, reading the cabinet page, child programs.
#include "cluster.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sodium.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace support {

namespace {

// Builds storefront settings, reads the cabinet page back into values a test can compare, and runs
// child programs. The page readers fetch /cabinet with a session cookie, cut the HTML with fixed
// strings and regexes, and undo entities in the e-mail, plan and configuration. An unexpected
// reply is recorded as a test failure instead of being thrown, so the calling test goes on. A
// Command forks its program in the constructor, and wait() collects the exit status once and keeps
// it for later calls and for the destructor.
std::string unescapeHtml(std::string_view s) {
  static const std::pair<std::string_view, char> kEntities[] = {
      {"&amp;", '&'}, {"&lt;", '<'},   {"&gt;", '>'},   {"&quot;", '"'},
      {"&#34;", '"'}, {"&#39;", '\''}, {"&#x27;", '\''}};
  std::string out;
  for (std::size_t i = 0; i < s.size();) {
    bool replaced = false;
    if (s[i] == '&') {
      for (auto [entity, c] : kEntities) {
        // Decoded text is not scanned again, so "&amp;lt;" gives "&lt;" and not "<".
        if (s.substr(i, entity.size()) == entity) {
          out += c;
          i += entity.size();
          replaced = true;
          break;
        }
      }
    }
    if (!replaced) {
      out += s[i++];
    }
  }
  return out;
}

}  // namespace

std::map<std::string, std::string> storefrontEnv(const StandIn& service,
                                                 const std::string& databaseUrl,
                                                 const std::string& journalDir) {
  auto env = service.storefrontEnv();
  env["DATABASE_URL"] = databaseUrl;
  if (!journalDir.empty()) {
    env["JOURNAL_DIR"] = journalDir;
  }
  return env;
}

HeaderList cookie(const std::string& token) { return {{"Cookie", "session_token=" + token}}; }

std::optional<std::string> signedInAs(int port, const std::string& token) {
  Reply r = get(port, "/cabinet", cookie(token));
  // A redirect is the normal answer for a token that is not signed in, so it records no failure,
  // unlike the other replies without an e-mail below.
  if (r.status == 303) {
    return std::nullopt;
  }
  static const std::regex kEmail(R"re(<strong class="email">([^<]*)</strong>)re");
  std::smatch m;
  if (r.status != 200 || !std::regex_search(r.body, m, kEmail)) {
    ADD_FAILURE() << "unexpected cabinet reply: " << r.raw.substr(0, 500);
    return std::nullopt;
  }
  return unescapeHtml(m[1].str());
}

std::vector<ShownPurchase> cabinetOf(int port, const std::string& token) {
  Reply r = get(port, "/cabinet", cookie(token));
  EXPECT_EQ(r.status, 200) << r.raw.substr(0, 300);
  std::vector<ShownPurchase> out;
  // The class attribute is left open here, so articles with more classes after "purchase" match
  // too.
  static const std::string kStart = "<article class=\"card purchase";
  static const std::regex kPlan(R"re(data-plan="([^"]*)")re");
  static const std::regex kConfig(R"re(<pre class="config"[^>]*>([^<]*)</pre>)re");
  static const std::regex kState(R"re(data-state="([a-z]*)")re");
  static const std::regex kReference(R"re(data-reference="([^"]*)")re");
  for (auto pos = r.body.find(kStart); pos != std::string::npos;) {
    auto next = r.body.find(kStart, pos + kStart.size());
    // An article runs up to the start of the next one: with starts at 100 and 400 the first slice
    // is 300 characters from 100. The last takes the rest of the page.
    std::string article = r.body.substr(pos, next == std::string::npos ? next : next - pos);
    ShownPurchase p;
    std::smatch m;
    if (std::regex_search(article, m, kPlan)) {
      p.plan = unescapeHtml(m[1].str());
    }
    if (std::regex_search(article, m, kConfig)) {
      p.config = unescapeHtml(m[1].str());
    }
    p.unsaved = article.find("could not be saved") != std::string::npos;
    // Only a purchase that is not yet bought needs the attribute; an article without it counts as
    // bought.
    p.state = std::regex_search(article, m, kState) ? m[1].str() : "bought";
    if (std::regex_search(article, m, kReference)) {
      p.reference = m[1].str();
    }
    out.push_back(std::move(p));
    pos = next;
  }
  return out;
}

std::string addressIn(const std::string& config) {
  static const std::string kLine = "Address = ";
  auto at = config.find(kLine);
  if (at == std::string::npos) {
    return {};
  }
  at += kLine.size();
  return config.substr(at, config.find('\n', at) - at);
}

Reply buy(int port, const std::string& token, const std::string& plan) {
  return postForm(port, "/buy", {{"plan", plan}}, cookie(token));
}

std::string sessionDigest(const std::string& token) {
  unsigned char digest[32];
  crypto_generichash(digest, sizeof digest, reinterpret_cast<const unsigned char*>(token.data()),
                     token.size(), nullptr, 0);
  // Two hex digits for each of the 32 bytes, and the terminating zero.
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
  return hex;
}

// A line counts once however often it holds `text`, and a last line without a newline counts as
// well.
int countLines(const std::string& log, const std::string& text) {
  int n = 0;
  std::size_t start = 0;
  while (start < log.size()) {
    auto end = log.find('\n', start);
    if (end == std::string::npos) {
      end = log.size();
    }
    if (log.substr(start, end - start).find(text) != std::string::npos) {
      ++n;
    }
    start = end + 1;
  }
  return n;
}

Command::Command(const std::vector<std::string>& argv, const std::filesystem::path& outputFile)
    : outputFile_(outputFile) {
  // execv takes pointers to writable characters, so they point into this copy, which must not
  // change once cargv is filled.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  // Made before the fork, because allocating in the child could block on a lock that another
  // thread held at that moment.
  std::string out = outputFile.string();
  const pid_t parent = ::getpid();
  pid_ = ::fork();
  if (pid_ < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid_ == 0) {
    // Ends with the test even when the test is killed (nginx then stops its workers).
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would ever come. A changed parent id
    // shows that case.
    if (::getppid() != parent) {
      ::_exit(125);
    }
    // Appending keeps stdout and stderr from overwriting each other. Close-on-exec drops these two
    // descriptors in the new program, while the dup2 copies stay open.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    // The child reports its own failures as exit statuses: 125 for a lost parent, 126 for files
    // that did not open, 127 when execv fails.
    if (fd < 0 || devnull < 0) {
      ::_exit(126);
    }
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(fd, STDOUT_FILENO);
    ::dup2(fd, STDERR_FILENO);
    ::execv(cargv[0], cargv.data());
    ::_exit(127);
  }
}

Command::~Command() {
  // Once status_ is set the child has been reaped and its pid may belong to another process, so it
  // must not be signalled.
  if (pid_ > 0 && !status_) {
    // Asked first, so that a server (nginx) takes its own children down with it.
    ::kill(pid_, SIGTERM);
    if (!wait(std::chrono::seconds(10))) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
}

std::optional<int> Command::wait(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  // A child can be reaped only once, so a stored status ends the loop before waitpid is called
  // again.
  while (!status_) {
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // A program ended by a signal gets 128 plus the signal's number, as in a shell: SIGTERM, 15,
      // gives 143.
      status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    // Checked after waitpid, so even a limit of zero looks at the child once.
    if (std::chrono::steady_clock::now() >= deadline) {
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return status_;
}

std::string Command::output() const {
  std::ifstream in(outputFile_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::pair<int, std::string> runCommand(const std::vector<std::string>& argv,
                                       std::chrono::milliseconds limit) {
  auto dir = makeTempDir("sf-cmd");
  std::pair<int, std::string> result{-1, ""};
  {
    // The inner scope ends the program, stopping it if it overran, before the directory holding
    // its output is removed.
    Command c(argv, dir / "output");
    auto status = c.wait(limit);
    // -1 means the limit passed; an exit status is never negative. The output so far is returned
    // either way.
    result = {status.value_or(-1), c.output()};
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return result;
}

}  // namespace support
