// The PostgreSQL test server: initdb, a postmaster that dies with the test, stop and start.
#include "postgres.h"

#include <fcntl.h>
#include <grp.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "server_process.h"

namespace support {

namespace {

using namespace std::chrono_literals;

// The newest installed server's programs, version 15 preferred.
std::filesystem::path binDir() {
  std::filesystem::path preferred = "/usr/lib/postgresql/15/bin";
  if (std::filesystem::exists(preferred / "postgres")) {
    return preferred;
  }
  std::filesystem::path best;
  std::error_code ec;
  // Without this directory `ec` is set and the loop has no rounds; the empty result is what
  // installed() and the constructor test for.
  for (const auto& e : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    // An empty `best` is less than a path with elements, so the first match is taken; with 13 and
    // 16 installed, 16 wins in either order.
    if (std::filesystem::exists(e.path() / "bin" / "postgres") && e.path() / "bin" > best) {
      best = e.path() / "bin";
    }
  }
  return best;
}

// Waits for the child at most `limit`; its exit status, or -1 when it is still running.
int waitChild(pid_t pid, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      // A signal's number is added to 128, as shells do: SIGKILL (9) gives 137. The child is
      // reaped here, so its pid must not be waited for or signalled again.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    // The deadline is tested after waitpid, so a child that has already exited is noticed even
    // with a zero limit.
    if (std::chrono::steady_clock::now() >= deadline) {
      return -1;
    }
    std::this_thread::sleep_for(20ms);
  }
}

std::string conninfo(int port, const std::string& db) {
  return "host=127.0.0.1 port=" + std::to_string(port) + " dbname=" + db +
         " user=" + Postgres::kAdmin + " password=" + Postgres::kAdminPassword +
         " connect_timeout=5";
}

std::vector<std::vector<std::string>> adminQuery(int port, const std::string& db,
                                                 const std::string& sql) {
  // Each call has a connection of its own, so session state such as SET or temporary tables does
  // not last to the next call. PQfinish is needed after a failed connect too, and the unique_ptr
  // runs it when the code below throws.
  std::unique_ptr<PGconn, void (*)(PGconn*)> c(PQconnectdb(conninfo(port, db).c_str()), PQfinish);
  if (PQstatus(c.get()) != CONNECTION_OK) {
    throw std::runtime_error("connecting to the test database: " +
                             std::string(PQerrorMessage(c.get())));
  }
  std::unique_ptr<PGresult, void (*)(PGresult*)> r(PQexec(c.get(), sql.c_str()), PQclear);
  auto status = PQresultStatus(r.get());
  // A statement that returns no rows ends in PGRES_COMMAND_OK and gives an empty list. With
  // several statements in `sql`, PQexec returns only the last one's result.
  if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
    throw std::runtime_error(sql + ": " + PQerrorMessage(c.get()));
  }
  std::vector<std::vector<std::string>> rows;
  for (int i = 0; i < PQntuples(r.get()); ++i) {
    auto& row = rows.emplace_back();
    for (int j = 0; j < PQnfields(r.get()); ++j) {
      // An SQL NULL has length 0 here, so it comes out as an empty string, the same as empty text.
      row.emplace_back(PQgetvalue(r.get(), i, j),
                       static_cast<std::size_t>(PQgetlength(r.get(), i, j)));
    }
  }
  return rows;
}

}  // namespace

bool Postgres::installed() { return !binDir().empty(); }

Postgres::Postgres() {
  bin_ = binDir();
  if (bin_.empty()) {
    throw std::runtime_error("PostgreSQL is not installed (scripts/deps.sh test installs it)");
  }
  dir_ = makeTempDir("sf-pg");
  // The server refuses to run as root: it gets a directory of nobody's and runs as nobody.
  if (::geteuid() == 0) {
    const passwd* pw = ::getpwnam("nobody");
    if (pw == nullptr) {
      throw std::runtime_error("no user \"nobody\" to run PostgreSQL as");
    }
    uid_ = pw->pw_uid;
    gid_ = pw->pw_gid;
    dropPrivileges_ = true;
  } else {
    uid_ = ::geteuid();
    gid_ = ::getegid();
  }
  auto pwfile = dir_ / "pwfile";
  // The temporary stream is closed at the end of this statement, so the password is in the file
  // before initdb reads it.
  std::ofstream(pwfile) << kAdminPassword << "\n";
  // This process created both, so they go to the server's account before initdb runs as that
  // account and has to read and write there.
  for (const auto& p : {dir_, pwfile}) {
    if (::chown(p.c_str(), uid_, gid_) != 0) {
      throw std::runtime_error("chown " + p.string() + " failed");
    }
  }
  ::chmod(dir_.c_str(), 0700);
  // Waits for initdb to end, because the server needs the finished data directory. Connections
  // over TCP must give a password, which is why conninfo() carries one.
  runAsOwner({(bin_ / "initdb").string(), "-D", (dir_ / "data").string(), "-U", kAdmin,
              "--pwfile=" + pwfile.string(), "--auth-host=scram-sha-256", "--auth-local=trust",
              "-E", "UTF8", "--no-locale", "--no-sync"},
             true);
  // Chosen once and kept, so that url() stays valid over a stop() and start().
  port_ = freePort();
  start();
  // The role comes first because the database names it as owner. They are separate calls because
  // CREATE DATABASE cannot run inside a transaction, and PQexec runs several statements in one
  // string as a single transaction.
  adminQuery(port_, "postgres",
             std::string("CREATE ROLE ") + kRole + " LOGIN PASSWORD '" + kPassword + "'");
  adminQuery(port_, "postgres", std::string("CREATE DATABASE ") + kDatabase + " OWNER " + kRole);
}

Postgres::~Postgres() {
  if (pid_ > 0) {
    ::kill(pid_, SIGQUIT);  // immediate shutdown: nothing here needs keeping
    if (waitChild(pid_, 10s) < 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string Postgres::url(const std::string& role, const std::string& password) const {
  return "postgres://" + role + ":" + password + "@127.0.0.1:" + std::to_string(port_) + "/" +
         kDatabase;
}

void Postgres::runAsOwner(const std::vector<std::string>& argv, bool wait) {
  // execve wants writable strings, hence the copy. `cargv` points into `args`, so `args` must not
  // change from here on. All of this is built before the fork, which leaves the child little more
  // than system calls to make.
  std::vector<std::string> args = argv;
  std::vector<char*> cargv;
  for (auto& a : args) {
    cargv.push_back(a.data());
  }
  cargv.push_back(nullptr);
  std::string logPath = (dir_ / "server.log").string();
  std::string workdir = dir_.string();
  char path[] = "PATH=/usr/bin:/bin";
  char lc[] = "LC_ALL=C";
  char* envp[] = {path, lc, nullptr};
  // Taken before the fork so that the child can tell whether its parent is still the same one.
  const pid_t parent = ::getpid();

  pid_t pid = ::fork();
  if (pid < 0) {
    throw std::runtime_error("fork failed");
  }
  if (pid == 0) {
    // The order matters: once setuid has given up root, the process may no longer change its
    // groups.
    if (dropPrivileges_ &&
        (::setgroups(0, nullptr) != 0 || ::setgid(gid_) != 0 || ::setuid(uid_) != 0)) {
      ::_exit(126);
    }
    // Set after the change of user, which clears it: the server goes when we do.
    ::prctl(PR_SET_PDEATHSIG, SIGQUIT);
    // If the parent died before prctl took effect, no signal would ever come; the changed parent
    // pid shows that, and the child leaves.
    if (::getppid() != parent) {
      ::_exit(125);
    }
    // Opened after the change of user, so the file belongs to the server's account. Appending
    // keeps the output of initdb and earlier starts. The dup2 copies below stay open across
    // execve, while these two descriptors close.
    int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (log < 0 || devnull < 0 || ::chdir(workdir.c_str()) != 0) {
      ::_exit(124);
    }
    ::dup2(devnull, STDIN_FILENO);
    ::dup2(log, STDOUT_FILENO);
    ::dup2(log, STDERR_FILENO);
    ::execve(cargv[0], cargv.data(), envp);
    ::_exit(127);
  }
  // Only the long-running server is recorded in `pid_`; a command that is waited for never becomes
  // the target of stop().
  if (!wait) {
    pid_ = pid;
    return;
  }
  int status = waitChild(pid, 120s);
  // Besides the program's own codes, 124 means the log, /dev/null or the directory failed, 125 the
  // parent was gone, 126 the change of user failed and 127 execve failed; -1 means it was still
  // running after 120 s.
  if (status != 0) {
    if (status < 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    throw std::runtime_error(args[0] + " failed (" + std::to_string(status) + "): " + log());
  }
}

void Postgres::start() {
  if (pid_ > 0) {
    return;
  }
  // fsync off: these clusters are thrown away, and a clean stop writes everything anyway.
  runAsOwner(
      {(bin_ / "postgres").string(), "-D", (dir_ / "data").string(), "-p", std::to_string(port_),
       "-c", "listen_addresses=127.0.0.1", "-c", "unix_socket_directories=" + dir_.string(), "-c",
       "fsync=off", "-c", "shared_buffers=16MB", "-c", "max_connections=80"},
      false);
  waitReady();
}

void Postgres::waitReady() {
  auto deadline = std::chrono::steady_clock::now() + 30s;
  std::string info = conninfo(port_, "postgres");
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    // Looking for an exit first reports a failed start at once, with the log, instead of after 30
    // s. The pid is reaped by then, so it is cleared to keep stop() and the destructor from
    // signalling it.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("PostgreSQL exited at start: " + log());
    }
    // A server that is still starting up refuses sessions and gives another result, so the loop
    // goes on until it takes them.
    if (PQping(info.c_str()) == PQPING_OK) {
      return;
    }
    std::this_thread::sleep_for(50ms);
  }
  throw std::runtime_error("PostgreSQL did not accept connections within 30 s: " + log());
}

void Postgres::stop() {
  if (pid_ <= 0) {
    return;
  }
  ::kill(pid_, SIGINT);  // fast shutdown: sessions are ended, everything committed is written
  // A server that outlasts the limit is killed and then reaped with a blocking wait, so its port
  // and data are free when stop() returns.
  if (waitChild(pid_, 30s) < 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  // start() does nothing while `pid_` is positive, so this is what allows a restart.
  pid_ = -1;
}

std::vector<std::vector<std::string>> Postgres::query(const std::string& sql,
                                                      const std::string& database) const {
  return adminQuery(port_, database, sql);
}

std::string Postgres::log() const {
  std::ifstream in(dir_ / "server.log");
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

}  // namespace support
