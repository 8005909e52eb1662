// Rendering pages into replies, and the home page.
#include "http/replies.h"
#include "server/state.h"

namespace server {

std::expected<void, std::string> Server::render(http::Response& w, std::string_view page,
                                                const pages::PageData& data) const {
  auto html = tpls.execute(page, data);
  if (!html) {
    // The engine's own text is neither logged nor shown.
    http::error(w, 500, "template error");
    return std::unexpected(html.error());
  }
  w.body = std::move(*html);
  return {};
}

void Server::homeHandler(http::Response& w, http::Request& r) {
  auto [email, found] = currentUser(r);
  (void)found;
  pages::PageData data;
  data.Title = "Vintrosel VPN";
  data.Email = std::move(email);
  (void)render(w, "home.html", data);
}

}  // namespace server
