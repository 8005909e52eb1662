// Start-up: settings from the environment, templates, the Server, routes, then serve.
#include <malloc.h>

#include <memory>

#include "http/server.h"
#include "pages/shop.h"
#include "pages/templates.h"
#include "remote/config_client.h"
#include "server/cli.h"
#include "server/config.h"
#include "server/log.h"
#include "server/router.h"
#include "server/static_files.h"
#include "store/database_url.h"
#include "store/store.h"

#ifdef STOREFRONT_MALLOC_JEMALLOC
// jemalloc's settings, read at its start. A background thread returns freed memory to the
// system after the decay time even when no request comes to do it.
extern "C" {
const char* malloc_conf = "background_thread:true";
}
#endif

int main(int argc, char** argv) {
  // Commands for the operator run and exit; arguments it does not know start nothing.
  if (auto status = server::runCommandLine(argc, argv)) {
    return *status;
  }

#ifdef STOREFRONT_MALLOC_TUNED
  // Pages of a few hundred kilobytes (a cabinet with many purchases) are built and freed
  // on every request. By default glibc maps such blocks fresh and unmaps or trims them on
  // free, so each request faults its pages back in; keeping up to this much free memory
  // per arena lets the next page reuse it, at the price of memory that stays after a burst.
  ::mallopt(M_MMAP_THRESHOLD, 16 << 20);
  ::mallopt(M_TRIM_THRESHOLD, 32 << 20);
#endif

  const std::string addr = server::getenv("APP_ADDR", server::kDefaultAddr);
  const std::string baseURL = server::getenv("API_BASE_URL", server::kDefaultBaseURL);
  const std::string buyPath = server::getenv("API_BUY_PATH", server::kDefaultBuyPath);
  const std::string apiKey = server::getenv("API_KEY", "");
  const std::string databaseUrl = server::getenv("DATABASE_URL", "");
  store::StoreOptions storeOptions;
  storeOptions.journalDir = server::getenv("JOURNAL_DIR", "");
  storeOptions.stateDirectory = server::getenv("STATE_DIRECTORY", "");
  storeOptions.unknownAfter = server::kUnknownAfter;

  auto templates = pages::TemplateSet::load("templates");
  if (!templates) {
    server::fatal("parse templates: " + templates.error());
  }

  // Users, sessions and purchases: in memory unless DATABASE_URL names a database.
  auto state = store::Store::open(
      databaseUrl, [](std::string_view m) { server::logLine(m); }, std::move(storeOptions));
  if (!state) {
    server::fatal("open store: " + state.error());
  }
  store::Store* store = state->release();  // lives for the whole process
  if (store->durable()) {
    server::logLine("state kept in " + store::redactedUrl(databaseUrl) + "; purchase journal " +
                    store->journalPath());
  }

  auto client = std::make_unique<remote::APIClient>(server::normalizeBaseURL(baseURL),
                                                    server::normalizeBuyPath(buyPath), apiKey,
                                                    server::kPurchaseTimeLimit);
  // Lives for the whole process; never destroyed.
  auto* srv = new pages::Server(*store, std::move(*templates), std::move(client));

  auto* router = new server::Router();
  auto bind = [srv](void (pages::Server::*h)(http::Response&, http::Request&)) {
    return [srv, h](http::Response& w, http::Request& r) { (srv->*h)(w, r); };
  };
  router->handle("/", bind(&pages::Server::homeHandler));
  router->handle("/register", bind(&pages::Server::registerHandler));
  router->handle("/login", bind(&pages::Server::loginHandler));
  router->handle("/logout", bind(&pages::Server::logoutHandler));
  router->handle("/cabinet", bind(&pages::Server::cabinetHandler));
  router->handle("/buy", bind(&pages::Server::buyHandler));
  router->handle("/static/",
                 [](http::Response& w, http::Request& r) { server::serveStatic(w, r, "static"); });

  server::logLine("server started at " + addr);
  http::Listener httpServer(
      addr, [router](http::Response& w, http::Request& r) { router->serve(w, r); },
      [](std::string_view message) { server::logLine(message); });
  server::fatal(httpServer.listenAndServe());
}
