// The admin listener in end-to-end tests: its settings and the header that passes its check.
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

}  // namespace support
