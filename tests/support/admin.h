// The admin listener in tests: its settings, the header that passes its check, and what
// the console's pages hold.
#pragma once

#include <map>
#include <string>

#include "http_client.h"

namespace support {

inline constexpr const char* kAdminToken = "admin-token-for-tests-5b0f3e9c1d7a";

// Adds ADMIN_ADDR (a free loopback port) and ADMIN_TOKEN to `env`; the admin port.
int addAdmin(std::map<std::string, std::string>& env);

// The Authorization header carrying kAdminToken as a bearer token.
HeaderList adminAuth();

// How the console names an account in its links and forms: the e-mail's bytes in hex.
std::string consoleAccount(const std::string& email);

// The anti-forgery token of the form on a customer's page that posts to
// /customer/<action>; empty when the page has no such form.
std::string consoleFormToken(const std::string& page, const std::string& action);

}  // namespace support
