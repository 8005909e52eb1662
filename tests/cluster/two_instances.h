// The multi-instance fixture: own PostgreSQL, the stand-in service, two storefronts.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "support/cluster.h"
#include "support/http_client.h"
#include "support/postgres.h"
#include "support/server_process.h"

namespace cluster {

class TwoInstances : public ::testing::Test {
 protected:
  void SetUp() override {
    pg = std::make_unique<support::Postgres>();
    service = std::make_unique<support::StandIn>();
    a = startInstance();
    b = startInstance();
  }

  // Another storefront on the shared database (or the one `url` names).
  std::unique_ptr<support::Storefront> startInstance(const std::string& url = {}) {
    return std::make_unique<support::Storefront>(
        support::storefrontEnv(*service, url.empty() ? pg->url() : url));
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
  std::unique_ptr<support::StandIn> service;
  std::unique_ptr<support::Storefront> a, b;
};

}  // namespace cluster
