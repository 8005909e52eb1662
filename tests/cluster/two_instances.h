// The multi-instance fixture: own PostgreSQL, the stand-in service, two storefronts.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>

#include "support/cluster.h"
#include "support/http_client.h"
#include "support/postgres.h"
#include "support/server_process.h"
#include "support/wait.h"

namespace cluster {

// Waits (at most `limit`) until the process has logged `text` `times` times.
inline bool waitForLog(support::Process& p, const std::string& text, int times = 1,
                       std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  return support::waitUntil([&] { return support::countLines(p.stderrText(), text) >= times; },
                            limit);
}

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    pg = std::make_unique<support::Postgres>();
    journals = support::makeTempDir("sf-journals");
    service = std::make_unique<support::StandIn>();
    a = startInstance();
    b = startInstance();
  }

  void TearDown() override {
    a.reset();
    b.reset();
    std::filesystem::remove_all(journals);
  }

  // Another storefront on the shared database (or the one `url` names), with settings of
  // its own added.
  std::unique_ptr<support::Storefront> startInstance(
      const std::string& url = {}, const std::map<std::string, std::string>& extra = {}) {
    auto env = support::storefrontEnv(*service, url.empty() ? pg->url() : url, journals.string());
    env.insert(extra.begin(), extra.end());
    return std::make_unique<support::Storefront>(env);
  }

  // Registers on one instance, signs in on another; the token.
  std::string registerAndSignIn(int registerPort, int signInPort, const std::string& email,
                                const std::string& password = "password-1") {
    auto reg =
        support::postForm(registerPort, "/register", {{"email", email}, {"password", password}});
    EXPECT_EQ(reg.status, 303) << reg.raw.substr(0, 400);
    return signIn(signInPort, email, password);
  }

  std::string signIn(int port, const std::string& email,
                     const std::string& password = "password-1") {
    auto login = support::postForm(port, "/login", {{"email", email}, {"password", password}});
    EXPECT_EQ(login.status, 303) << login.raw.substr(0, 400);
    return support::sessionTokenFrom(login);
  }

  std::unique_ptr<support::Postgres> pg;
  // The instances' journals, in one directory as on one machine.
  std::filesystem::path journals;
  std::unique_ptr<support::StandIn> service;
  std::unique_ptr<support::Storefront> a, b;
};

}  // namespace cluster
