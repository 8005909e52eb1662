// The stand-in configuration service: sells WireGuard client configurations over one JSON call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"

namespace config_service {

// The one route the service answers.
inline constexpr std::string_view kBuyPath = "/v1/configs/buy";

// Request bodies longer than this are refused.
inline constexpr std::size_t kMaxBody = 64 * 1024;

// The VPN endpoint written into configurations unless one is configured.
inline constexpr std::string_view kDefaultEndpoint = "vpn.example.net:51820";

// True for the plans on sale: exactly the values the storefront's cabinet form posts.
bool isKnownPlan(std::string_view plan);

// `text` made safe for one comment line: every control character (C0, DEL, C1) and
// the Unicode line and paragraph separators become a space. `text` must be UTF-8.
std::string commentSafe(std::string_view text);

// An X25519 key pair in WireGuard's form: 32-byte keys in standard base64.
struct KeyPair {
  std::string privateKey;
  std::string publicKey;
};

// A fresh key pair from libsodium's random source (the private key clamped).
// Needs sodium_init() to have succeeded.
std::expected<KeyPair, std::string> newKeyPair();

// Everything one client configuration is made of.
struct ClientConfig {
  std::string plan;
  std::string email;
  std::string privateKey;  // the client's, base64
  std::string address;     // "10.66.0.2/32"
  std::string dns;
  std::string peerPublicKey;  // the service's, base64
  std::string endpoint;       // "host:port"
};

// The configuration as WireGuard's INI text, led by a comment naming plan and e-mail.
std::string renderConfig(const ClientConfig& config);

// The tunnel address of the n-th client in 10.66.0.0/16 ("10.66.0.2/32" for n = 2).
std::string poolAddress(std::uint32_t n);

// The HTTP side: checks the bearer key and the request, then makes a configuration.
class Service {
 public:
  // `apiKey` must not be empty; `serverKeys` is the service's own key pair.
  Service(std::string apiKey, std::string endpoint, KeyPair serverKeys);

  // Handles one request (safe to call from many threads at once).
  void handle(http::Response& w, http::Request& r);

  // Called with each configuration sold, before its reply goes out; set before serving.
  std::function<void(const ClientConfig&)> onSold;

 private:
  bool authorized(std::string_view header) const;
  // The next free pool address, or an error once the pool is used up.
  std::expected<std::string, std::string> nextAddress();

  std::string apiKey_;
  std::string endpoint_;
  KeyPair serverKeys_;
  std::mutex poolMu_;  // guards nextHost_
  std::uint32_t nextHost_ = 2;
};

}  // namespace config_service
