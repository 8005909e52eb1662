// A real PostgreSQL for one test process, in a temporary directory on a loopback port.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <vector>

namespace support {

class Postgres {
 public:
  // The superuser's name and password, and the database and role made for the storefront.
  static constexpr const char* kAdmin = "postgres";
  static constexpr const char* kAdminPassword = "admin-pw-5e1f";
  static constexpr const char* kDatabase = "storefront";
  static constexpr const char* kRole = "storefront";
  static constexpr const char* kPassword = "s3cret-Pw-93b1";

  // True when the server's programs are installed (Debian's postgresql package).
  static bool installed();

  // Makes the cluster and starts it, with the storefront's role and database;
  // throws std::runtime_error (with the server's log) when it cannot.
  Postgres();
  // Stops the server (immediately) and removes the directory.
  ~Postgres();
  Postgres(const Postgres&) = delete;
  Postgres& operator=(const Postgres&) = delete;

  int port() const { return port_; }
  // DATABASE_URL for a role of this server (the storefront's by default).
  std::string url(const std::string& role = kRole, const std::string& password = kPassword) const;

  // Fast shutdown: connections are ended and the server exits; waits at most 30 s.
  void stop();
  // Starts the stopped server again on the same port and data; waits at most 30 s.
  // Call it from the thread that made the fixture: the server dies with that thread.
  void start();

  // Runs SQL as the superuser (in the storefront's database unless another is named);
  // the rows as text. Throws std::runtime_error on failure.
  std::vector<std::vector<std::string>> query(const std::string& sql,
                                              const std::string& database = kDatabase) const;

  // The server's log so far.
  std::string log() const;

 private:
  void runAsOwner(const std::vector<std::string>& argv, bool wait);
  void waitReady();

  std::filesystem::path dir_;
  std::filesystem::path bin_;
  int port_ = 0;
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  gid_t gid_ = 0;
  bool dropPrivileges_ = false;
};

}  // namespace support
