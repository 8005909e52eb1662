// Files, temporary directories and environment variables for tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace support {

// The whole file, or empty when it cannot be read.
std::string readFile(const std::filesystem::path& path);

// A fresh directory under the system's temporary directory (kept).
std::filesystem::path makeTempDir(const std::string& prefix = "sf");

// A temporary directory removed with everything in it.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "sf") : path_(makeTempDir(prefix)) {}
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Sets or clears environment variables for a scope and restores them after.
class ScopedEnv {
 public:
  ScopedEnv() = default;
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

  void set(const std::string& name, const std::string& value);
  void unset(const std::string& name);

 private:
  void save(const std::string& name);
  // name, and its value before (when it had one)
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

}  // namespace support
