// Start-up: settings from the environment, templates, the Server, routes, then serve.
#include <malloc.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <thread>

#include "common/ascii.h"
#include "common/executor.h"
#include "http/cross_site.h"
#include "http/replies.h"
#include "http/server.h"
#include "http/text.h"
#include "mail/outbox.h"
#include "mail/smtp.h"
#include "pages/shop.h"
#include "pages/templates.h"
#include "remote/config_client.h"
#include "remote/failure.h"
#include "server/cli.h"
#include "server/compression.h"
#include "server/config.h"
#include "server/html_headers.h"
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

#if !defined(STOREFRONT_MALLOC_TUNED) && !defined(STOREFRONT_MALLOC_JEMALLOC)
  // glibc's allocator. Each executor thread allocates in an arena; by default glibc hands
  // the top of an arena back to the system (madvise) as soon as 128 KiB are free there,
  // and every following request faults those pages in again: with a database, where
  // purchases wait on many threads at once, that churn cost a third of a purchase's CPU.
  // At most four arenas, each keeping up to 8 MiB free, bound what stays after a burst
  // to 32 MiB; blocks from 1 MiB up (large bodies, big pages) still map and unmap.
  ::mallopt(M_ARENA_MAX, 4);
  ::mallopt(M_TRIM_THRESHOLD, 8 << 20);
  ::mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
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

  // Accounts: the limits, the proxies whose X-Forwarded-For is believed, and reset by e-mail.
  pages::AccountSettings accounts;
  auto limit = [](const char* name, int fallback) {
    auto value = server::limitSetting(name, fallback);
    if (!value) {
      server::fatal("settings: " + value.error());
    }
    return *value;
  };
  accounts.limits.signInFailures = limit("LIMIT_SIGNIN_FAILURES", 10);
  accounts.limits.signInFailuresPerAddress = limit("LIMIT_SIGNIN_FAILURES_PER_ADDRESS", 100);
  accounts.limits.registrationsPerHour = limit("LIMIT_REGISTRATIONS_PER_HOUR", 0);
  accounts.limits.purchasesPerHour = limit("LIMIT_PURCHASES_PER_HOUR", 0);
  auto proxies = http::TrustedProxies::parse(server::getenv("TRUSTED_PROXIES", ""));
  if (!proxies) {
    server::fatal("settings: TRUSTED_PROXIES: " + proxies.error());
  }
  accounts.trustedProxies = std::move(*proxies);
  const std::string smtpUrl = server::getenv("SMTP_URL", "");
  std::unique_ptr<mail::SmtpSender> smtp;
  if (!smtpUrl.empty()) {
    if (auto ok = mail::checkSmtpUrl(smtpUrl); !ok) {
      server::fatal("settings: SMTP_URL: " + ok.error());
    }
    const std::string from = server::getenv("MAIL_FROM", "");
    if (!mail::isPlainAddress(from)) {
      server::fatal("settings: MAIL_FROM: a plain address is needed when SMTP_URL is set");
    }
    auto publicUrl = server::normalizePublicUrl(server::getenv("PUBLIC_URL", ""));
    if (!publicUrl) {
      server::fatal("settings: " + publicUrl.error());
    }
    accounts.publicUrl = std::move(*publicUrl);
    smtp = std::make_unique<mail::SmtpSender>(smtpUrl, from);
    accounts.outbox = std::make_unique<mail::Outbox>(
        [sender = smtp.get()](const mail::Message& m) { return sender->send(m); },
        [](std::string_view m) { server::logLine(m); });
  }

  // The footer's links on the pages in a chosen language; each left out when unset.
  pages::SiteLinks links;
  links.supportEmail = server::getenv("SUPPORT_EMAIL", "");
  links.termsUrl = server::getenv("TERMS_URL", "");
  links.privacyUrl = server::getenv("PRIVACY_URL", "");
  auto templates = pages::TemplateSet::load("templates", links);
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
  if (auto variants = store->caseVariants(); !variants.empty()) {
    std::string line = std::to_string(variants.size()) +
                       " accounts have an e-mail that differs from another's only by letter case;"
                       " each signs in with its exact spelling:";
    for (const auto& email : variants) {
      line += " " + remote::quoteText(email);
    }
    server::logLine(line);
  }
  if (smtp) {
    server::logLine("password reset mails go out through " + mail::redactedSmtpUrl(smtpUrl) +
                    ", with links to " + accounts.publicUrl);
  }
  smtp.release();  // used by the outbox for the whole process

  // Lives for the whole process; never destroyed.
  auto* srv =
      new pages::Server(*store, std::move(*templates), std::move(client), std::move(accounts),
                        [](std::string_view m) { server::logLine(m); });

  // Work that waits runs on executors of fixed size, each with a bounded queue: a request
  // that finds its queue full gets the busy page at once. The event loops never wait.
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  // Sign-ins and registrations: a password hash keeps a core busy (one per core at a
  // time); the other half of the threads commit and render meanwhile.
  auto* signIns = new common::Executor("accounts", 2 * cores, 256);
  // Purchases wait on the configuration service (up to 15 s) and on commits.
  auto* purchases = new common::Executor("purchases", 128, 128);
  // Sign-outs and, with a shared database, pages that may look a session up in it.
  auto* commits = new common::Executor("store", 8, 256);
  const bool sharedStore =
      store::parseDatabaseUrl(databaseUrl)->kind == store::DatabaseUrl::Kind::Postgres;

  // The key a queue is fair by: the account a form names, or the visitor's session.
  auto accountKey = [](http::Request& r) {
    std::string email = common::toLower(http::trimmed(r.formValue("email")));
    return email.empty() ? pages::findSessionToken(r).value_or("") : email;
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
  // A route that changes state refuses what a browser sent from another site.
  auto changes = [](http::Handler h) {
    return [h = std::move(h)](http::Response& w, http::Request& r) {
      if (r.method != "GET" && r.method != "HEAD" && http::isCrossSite(r)) {
        http::error(w, 403, "cross-site request refused");
        return;
      }
      h(w, r);
    };
  };
  // Routes that hash a password run on the accounts executor; those that only commit,
  // on the store's (or the purchases'). /forgot only queues a job for the outbox's thread.
  // The home page only looks its visitor's session up: on the loop when this process
  // holds it, on the store's executor when the shared database has to be asked.
  router->handle("/", bind(&pages::Server::homeHandler),
                 [store, lane = onStore(false), sessionKey](http::Request& r) -> http::Lane {
                   if (!lane || store->answersFromMemory(sessionKey(r))) {
                     return {};
                   }
                   return lane(r);
                 });
  router->handle("/language", bind(&pages::Server::languageHandler));
  // A form refused at once (a limit reached, a field missing) needs no hashing thread.
  auto hashing = [srv, lane = onPost(signIns, accountKey)](http::Request& r) -> http::Lane {
    if (r.method == "POST" && srv->answeredWithoutHashing(r)) {
      return {};
    }
    return lane(r);
  };
  router->handle("/register", changes(bind(&pages::Server::registerHandler)), hashing);
  router->handle("/login", changes(bind(&pages::Server::loginHandler)), hashing);
  router->handle("/logout", changes(bind(&pages::Server::logoutHandler)), onStore(true));
  router->handle("/cabinet", bind(&pages::Server::cabinetHandler), onStore(false));
  router->handle("/buy", changes(bind(&pages::Server::buyHandler)), onPost(purchases, sessionKey));
  router->handle("/account", bind(&pages::Server::accountHandler), onStore(false));
  router->handle("/account/password", changes(bind(&pages::Server::changePasswordHandler)),
                 onPost(signIns, accountKey));
  router->handle("/account/sessions", changes(bind(&pages::Server::signOutOthersHandler)),
                 onStore(true));
  router->handle("/account/delete", changes(bind(&pages::Server::deleteAccountHandler)),
                 onPost(signIns, accountKey));
  if (srv->resetOn()) {
    router->handle("/forgot", changes(bind(&pages::Server::forgotHandler)));
    router->handle("/reset", changes(bind(&pages::Server::resetHandler)),
                   onPost(signIns, accountKey));
  }
  router->handle("/static/",
                 [](http::Response& w, http::Request& r) { server::serveStatic(w, r, "static"); });
  router->setBusy(bind(&pages::Server::busyHandler));

  server::logLine("server started at " + addr);
  // Every reply leaves with the page headers an HTML reply needs, compressed when the
  // client accepts it.
  router->setFinish([](http::Response& w, const http::Request& r) {
    server::addHtmlHeaders(w);
    server::compressHtml(w, r);
  });
  http::Server httpServer(*router, [](std::string_view message) { server::logLine(message); });
  if (auto listening = httpServer.listen(addr); !listening) {
    server::fatal(listening.error());
  }
  std::size_t threads = httpServer.loops();
  std::string parts;
  for (const common::Executor* e : {signIns, purchases, commits}) {
    threads += e->threads();
    parts += " + " + e->name() + " " + std::to_string(e->threads());
  }
  // On standard output: the log on standard error keeps to its own lines.
  std::printf("threads: %zu = %zu event loops%s%s%s\n",
              threads + (sharedStore ? 1 : 0) + (srv->resetOn() ? 1 : 0), httpServer.loops(),
              parts.c_str(), sharedStore ? " + 1 database change feed" : "",
              srv->resetOn() ? " + 1 mail outbox" : "");
  std::fflush(stdout);
  auto served = httpServer.serve();
  server::fatal(served ? std::string("serving ended") : served.error());
}
