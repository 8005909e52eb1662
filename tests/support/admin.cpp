// The admin listener's test settings.
#include "admin.h"

#include <regex>
#include <span>

#include "common/hex.h"
#include "server_process.h"

namespace support {

// Sets up an admin listener for a storefront under test and supplies what a test sends to it or
// looks for in its pages.
int addAdmin(std::map<std::string, std::string>& env) {
  const int port = freePort();
  env["ADMIN_ADDR"] = "127.0.0.1:" + std::to_string(port);
  env["ADMIN_TOKEN"] = kAdminToken;
  return port;
}

HeaderList adminAuth() { return {{"Authorization", std::string("Bearer ") + kAdminToken}}; }

std::string consoleAccount(const std::string& email) {
  // Works on bytes, not characters: "a@b" becomes "614062".
  return common::toLowerHex(
      std::span(reinterpret_cast<const unsigned char*>(email.data()), email.size()));
}

// The hidden account and csrf inputs must follow the form tag in that order, so the token comes
// from this action's form and not another on the page.
std::string consoleFormToken(const std::string& page, const std::string& action) {
  std::smatch m;
  const std::regex form("action=\"/customer/" + action +
                        "\">\\s*<input type=\"hidden\" name=\"account\" value=\"[0-9a-f]*\">\\s*"
                        "<input type=\"hidden\" name=\"csrf\" value=\"([0-9a-f]{64})\">");
  return std::regex_search(page, m, form) ? m[1].str() : std::string();
}

}  // namespace support
