// Common storefront steps for end-to-end tests.
#include "flows.h"

#include <gtest/gtest.h>

#include "http_client.h"
#include "server_process.h"

namespace support {

// Takes a new account through registration and login, and copies the project's page files for a
// test to work on.
std::string signUpAndIn(int port, const std::string& email, const std::string& password) {
  Reply reg = postForm(port, "/register", {{"email", email}, {"password", password}});
  EXPECT_EQ(reg.status, 303) << reg.raw;
  Reply login = postForm(port, "/login", {{"email", email}, {"password", password}});
  EXPECT_EQ(login.status, 303) << login.raw;
  std::string token = sessionTokenFrom(login);
  // A login reply without the cookie gives an empty token, which is caught here. The checks do not
  // stop the test, so the caller gets the token whatever it is.
  EXPECT_EQ(token.size(), 64u);
  return token;
}

// Changes to the copy leave the project's own files alone. The directory is not removed here.
std::filesystem::path copyOfProjectTree() {
  auto dir = makeTempDir("sf-tree");
  std::filesystem::copy(sourceDir() / "templates", dir / "templates",
                        std::filesystem::copy_options::recursive);
  std::filesystem::copy(sourceDir() / "static", dir / "static",
                        std::filesystem::copy_options::recursive);
  return dir;
}

}  // namespace support
