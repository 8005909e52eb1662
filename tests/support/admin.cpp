// The admin listener's test settings.
#include "admin.h"

#include "server_process.h"

namespace support {

int addAdmin(std::map<std::string, std::string>& env) {
  const int port = freePort();
  env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(port);
  env["ADMIN_TOKEN"] = kAdminToken;
  return port;
}

HeaderList adminAuth() { return {{"Authorization", std::string("Bearer ") + kAdminToken}}; }

}  // namespace support
