// The operator's listener: a second http::Server on ADMIN_ADDR whose every request, but the
// health checks, must carry the admin token (as a bearer token or as an HTTP Basic password).
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "http/server.h"
#include "server/router.h"

namespace server {

// The shortest admin token accepted.
inline constexpr std::size_t kMinAdminTokenLength = 32;

// ADMIN_ADDR with ADMIN_TOKEN: fine when the address is empty (no admin listener) or the
// token is long enough; otherwise the reason start-up refuses them.
std::expected<void, std::string> checkAdminSettings(std::string_view addr, std::string_view token);

// The admin token, kept only as a digest so that comparing takes the same time whatever
// the candidate's length and content.
class AdminToken {
 public:
  explicit AdminToken(std::string_view token);
  // Whether the request's Authorization carries the token: "Bearer <token>", or "Basic"
  // with the token as password (any user name).
  bool accepts(const http::Request& r) const;

 private:
  std::array<unsigned char, 32> digest_{};
};

// Paths answered without the token: they tell nothing but "ok" or why not.
bool isOpenAdminPath(std::string_view path);

// The 401 reply with the challenges a browser (Basic) and a script (Bearer) understand.
void unauthorized(http::Response& w);

// Serves `routes` to requests that carry the token, and the open paths to anyone.
class AdminSite final : public http::Site {
 public:
  AdminSite(const Router& routes, std::string_view token) : routes_(routes), token_(token) {}

  std::size_t bodyLimit(const http::Request& head) const override;
  http::Lane lane(http::Request& r) const override;
  void serve(http::Response& w, http::Request& r) const override;
  void busy(http::Response& w, const http::Request& r) const override { routes_.busy(w, r); }

 private:
  bool allowed(const http::Request& r) const;
  const Router& routes_;
  AdminToken token_;
};

}  // namespace server
