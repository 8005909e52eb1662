// Start-up: settings from the environment, templates, the Server, routes, then serve.
#include <malloc.h>

#include <memory>

#include "http/server.h"
#include "pages/templates.h"
#include "remote/config_client.h"
#include "server/config.h"
#include "server/log.h"
#include "server/router.h"
#include "server/state.h"
#include "server/static_files.h"

int main() {
  // Pages of a few megabytes (a cabinet with many purchases) are built and freed on
  // every request. By default the allocator maps such blocks fresh and unmaps or trims
  // them on free, so each request faults its pages back in; keeping up to this much
  // free memory in the allocator lets the next page reuse it.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);

  const std::string addr = server::getenv("APP_ADDR", server::kDefaultAddr);
  const std::string baseURL = server::getenv("API_BASE_URL", server::kDefaultBaseURL);
  const std::string buyPath = server::getenv("API_BUY_PATH", server::kDefaultBuyPath);
  const std::string apiKey = server::getenv("API_KEY", "");

  auto templates = pages::TemplateSet::load("templates");
  if (!templates) {
    server::fatal("parse templates: " + templates.error());
  }

  auto client = std::make_unique<remote::APIClient>(server::normalizeBaseURL(baseURL),
                                                    server::normalizeBuyPath(buyPath), apiKey,
                                                    std::chrono::seconds(15));
  // Lives for the whole process; never destroyed.
  auto* srv = new server::Server(std::move(*templates), std::move(client));

  auto* router = new server::Router();
  auto bind = [srv](void (server::Server::*h)(http::Response&, http::Request&)) {
    return [srv, h](http::Response& w, http::Request& r) { (srv->*h)(w, r); };
  };
  router->handle("/", bind(&server::Server::homeHandler));
  router->handle("/register", bind(&server::Server::registerHandler));
  router->handle("/login", bind(&server::Server::loginHandler));
  router->handle("/logout", bind(&server::Server::logoutHandler));
  router->handle("/cabinet", bind(&server::Server::cabinetHandler));
  router->handle("/buy", bind(&server::Server::buyHandler));
  router->handle("/static/", [](http::Response& w, http::Request& r) {
    server::serveStatic(w, r, "static");
  });

  server::logLine("server started at " + addr);
  http::Server httpServer(
      addr, [router](http::Response& w, http::Request& r) { router->serve(w, r); },
      [](std::string_view message) { server::logLine(message); });
  server::fatal(httpServer.listenAndServe());
}
