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
  pages::PageData data;
  data.Title = "Vintrosel VPN";
  data.Email = std::move(email);
  if (render(w, "home.html", data) && found) {
    // A page for a signed-in visitor is not kept once left (Back after sign-out).
    w.headers.set("Cache-Control", "no-store");
  }
}

}  // namespace server
