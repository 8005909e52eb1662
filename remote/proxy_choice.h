// The purchase client's proxy choice: HTTPS_PROXY, HTTP_PROXY and NO_PROXY from the
// environment, with localhost and loopback addresses always reached directly.
#pragma once

#include <string>
#include <string_view>

namespace remote {

// The proxy settings taken from the environment.
struct ProxyEnv {
  std::string httpsProxy;  // HTTPS_PROXY, else https_proxy
  std::string httpProxy;   // HTTP_PROXY, else http_proxy
  std::string noProxy;     // NO_PROXY, else no_proxy

  // Reads the variables now.
  static ProxyEnv fromEnvironment();
};

// The proxy for a request to scheme://host:port, or empty for a direct connection.
// localhost and loopback addresses are always reached directly.
std::string proxyFor(const ProxyEnv& env, std::string_view scheme, std::string_view host,
                     std::string_view port);

}  // namespace remote
