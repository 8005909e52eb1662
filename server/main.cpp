// Start-up: settings from the environment, templates, the Server, routes, then serve.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/ascii.h"
#include "common/executor.h"
#include "http/server.h"
#include "http/text.h"
#include "pages/shop.h"
#include "pages/templates.h"
#include "remote/config_client.h"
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

int main() {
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

  auto templates = pages::TemplateSet::load("templates");
  if (!templates) {
    server::fatal("parse templates: " + templates.error());
  }

  // Users, sessions and purchases: in memory unless DATABASE_URL names a database.
  auto state = store::Store::open(databaseUrl, [](std::string_view m) { server::logLine(m); });
  if (!state) {
    server::fatal("open store: " + state.error());
  }
  store::Store* store = state->release();  // lives for the whole process
  if (store->durable()) {
    server::logLine("state kept in " + store::redactedUrl(databaseUrl));
  }

  auto client = std::make_unique<remote::APIClient>(server::normalizeBaseURL(baseURL),
                                                    server::normalizeBuyPath(buyPath), apiKey,
                                                    std::chrono::seconds(15));
  // Lives for the whole process; never destroyed.
  auto* srv = new pages::Server(*store, std::move(*templates), std::move(client));

  // Work that waits runs on executors of fixed size, each with a bounded queue: a request
  // that finds its queue full gets the busy page at once. The event loops never wait.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Sign-ins and registrations: a password hash keeps a core busy (one per core at a
  // time); the other half of the threads commit and render meanwhile. They run below
  // the event loops' priority, so that a flood of sign-ins never delays a page.
  auto* accounts = new common::Executor("accounts", 2 * cores, 256, 10);
  // Purchases wait on the configuration service (up to 15 s) and on commits.
  auto* purchases = new common::Executor("purchases", 128, 128);
  // Sign-outs and, with a shared database, pages that may look a session up in it.
  auto* commits = new common::Executor("store", 8, 256);
  const bool sharedStore =
      store::parseDatabaseUrl(databaseUrl)->kind == store::DatabaseUrl::Kind::Postgres;

  // The key a queue is fair by: the account a form names, or the visitor's session.
  auto accountKey = [](http::Request& r) {
    return common::toLower(http::trimmed(r.formValue("email")));
  };
  auto sessionKey = [](http::Request& r) { return pages::findSessionToken(r).value_or(""); };
  auto onPost = [](common::Executor* executor, auto key) -> server::LaneFor {
    return [executor, key](http::Request& r) -> http::Lane {
      if (r.method != "POST") {
        return {};
      }
      return {executor, key(r)};
    };
  };
  auto onStore = [&](bool always) -> server::LaneFor {
    if (!store->durable()) {
      return {};  // in memory nothing waits
    }
    return [commits, sessionKey, always, sharedStore](http::Request& r) -> http::Lane {
      std::string key = sessionKey(r);
      if (!always && (!sharedStore || key.empty())) {
        return {};
      }
      return {commits, std::move(key)};
    };
  };

  auto* router = new server::Router();
  auto bind = [srv](void (pages::Server::*h)(http::Response&, http::Request&)) {
    return [srv, h](http::Response& w, http::Request& r) { (srv->*h)(w, r); };
  };
  router->handle("/", bind(&pages::Server::homeHandler), onStore(false));
  router->handle("/register", bind(&pages::Server::registerHandler), onPost(accounts, accountKey));
  router->handle("/login", bind(&pages::Server::loginHandler), onPost(accounts, accountKey));
  router->handle("/logout", bind(&pages::Server::logoutHandler), onStore(true));
  router->handle("/cabinet", bind(&pages::Server::cabinetHandler), onStore(false));
  router->handle("/buy", bind(&pages::Server::buyHandler), onPost(purchases, sessionKey));
  router->handle("/static/",
                 [](http::Response& w, http::Request& r) { server::serveStatic(w, r, "static"); });
  router->setBusy(bind(&pages::Server::busyHandler));

  server::logLine("server started at " + addr);
  http::Server httpServer(*router, [](std::string_view message) { server::logLine(message); });
  if (auto listening = httpServer.listen(addr); !listening) {
    server::fatal(listening.error());
  }
  std::size_t threads = httpServer.loops();
  std::string parts;
  for (const common::Executor* e : {accounts, purchases, commits}) {
    threads += e->threads();
    parts += " + " + e->name() + " " + std::to_string(e->threads());
  }
  // On standard output: the log on standard error keeps to its own lines.
  std::printf("threads: %zu = %zu event loops%s%s\n", threads, httpServer.loops(), parts.c_str(),
              sharedStore ? " (and 1 for the database's change feed)" : "");
  std::fflush(stdout);
  auto served = httpServer.serve();
  server::fatal(served ? std::string("serving ended") : served.error());
}
