// Files, temporary directories and environment variables for tests.
#include "support/files.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace support {

// Reads whole files, makes temporary directories and changes environment variables for a while.
// ScopedEnv notes a variable's old value before each change, and its destructor plays the notes
// back.
std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::filesystem::path makeTempDir(const std::string& prefix) {
  // mkdtemp replaces the six X characters in place, so afterwards this string is the directory's
  // real name.
  std::string pattern = (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  return std::filesystem::path(pattern);
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

ScopedEnv::~ScopedEnv() {
  // Newest first, so a variable set twice ends at its first saved value, not the one in between.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    if (it->second.first) {
      ::setenv(it->first.c_str(), it->second.second.c_str(), 1);
    } else {
      ::unsetenv(it->first.c_str());
    }
  }
}

void ScopedEnv::set(const std::string& name, const std::string& value) {
  save(name);
  ::setenv(name.c_str(), value.c_str(), 1);
}

void ScopedEnv::unset(const std::string& name) {
  save(name);
  ::unsetenv(name.c_str());
}

void ScopedEnv::save(const std::string& name) {
  const char* old = std::getenv(name.c_str());
  // The flag tells an unset variable from one set to an empty value.
  saved_.emplace_back(name, std::make_pair(old != nullptr, old != nullptr ? old : ""));
}

}  // namespace support
