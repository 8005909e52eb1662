// Start-up: settings from the environment, templates, the Server, routes, then serve.
#include <malloc.h>
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "admin/console.h"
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
#include "server/admin.h"
#include "server/cli.h"
#include "server/compression.h"
#include "server/config.h"
#include "server/health.h"
#include "server/html_headers.h"
#include "server/log.h"
#include "server/metrics.h"
#include "server/request_log.h"
#include "server/router.h"
#include "server/static_files.h"
#include "store/commit_queue.h"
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
  // SIGTERM and SIGINT are taken by one thread of ours (below), never by whichever thread the
  // kernel picks: blocked here, before any thread starts, so that every thread inherits it.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  auto logFormat = server::parseLogFormat(server::setting("LOG_FORMAT", ""));
  if (!logFormat) {
    server::fatal("settings: " + logFormat.error());
  }
  server::setLogFormat(*logFormat);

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

  const std::string addr = server::setting("APP_ADDR", server::kDefaultAddr);
  const std::string baseURL = server::setting("API_BASE_URL", server::kDefaultBaseURL);
  const std::string buyPath = server::setting("API_BUY_PATH", server::kDefaultBuyPath);
  const std::string apiKey = server::setting("API_KEY", "");
  const std::string databaseUrl = server::setting("DATABASE_URL", "");
  store::StoreOptions storeOptions;
  storeOptions.journalDir = server::setting("JOURNAL_DIR", "");
  storeOptions.stateDirectory = server::setting("STATE_DIRECTORY", "");
  storeOptions.unknownAfter = server::kUnknownAfter;
  // The operator's listener, off unless ADMIN_ADDR names one; its token is never logged.
  const std::string adminAddr = server::setting("ADMIN_ADDR", "");
  const std::string adminToken = server::setting("ADMIN_TOKEN", "");
  if (auto ok = server::checkAdminSettings(adminAddr, adminToken); !ok) {
    server::fatal("settings: " + ok.error());
  }
  auto logRequests = server::switchSetting("LOG_REQUESTS");
  if (!logRequests) {
    server::fatal("settings: " + logRequests.error());
  }
  auto stopTimeout = server::secondsSetting("STOP_TIMEOUT", server::kDefaultStopTimeout);
  if (!stopTimeout) {
    server::fatal("settings: " + stopTimeout.error());
  }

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
  auto proxies = http::TrustedProxies::parse(server::setting("TRUSTED_PROXIES", ""));
  if (!proxies) {
    server::fatal("settings: TRUSTED_PROXIES: " + proxies.error());
  }
  // The request log names clients the way the sign-in limits do.
  auto* requestLog = *logRequests ? new server::RequestLog(*proxies) : nullptr;
  accounts.trustedProxies = std::move(*proxies);
  const std::string smtpUrl = server::setting("SMTP_URL", "");
  std::unique_ptr<mail::SmtpSender> smtp;
  if (!smtpUrl.empty()) {
    if (auto ok = mail::checkSmtpUrl(smtpUrl); !ok) {
      server::fatal("settings: SMTP_URL: " + ok.error());
    }
    const std::string from = server::setting("MAIL_FROM", "");
    if (!mail::isPlainAddress(from)) {
      server::fatal("settings: MAIL_FROM: a plain address is needed when SMTP_URL is set");
    }
    auto publicUrl = server::normalizePublicUrl(server::setting("PUBLIC_URL", ""));
    if (!publicUrl) {
      server::fatal("settings: " + publicUrl.error());
    }
    accounts.publicUrl = std::move(*publicUrl);
    smtp = std::make_unique<mail::SmtpSender>(smtpUrl, from);
    accounts.outbox = std::make_unique<mail::Outbox>(
        [sender = smtp.get()](const mail::Message& m) { return sender->send(m); },
        [](std::string_view m) { server::logLine(m); });
  }

  // Counted from here on; lives for the whole process. Its routes are the public ones.
  static server::Metrics* metrics = nullptr;
  metrics = new server::Metrics({"/", "/register", "/login", "/logout", "/cabinet", "/buy",
                                 "/account", "/account/password", "/account/sessions",
                                 "/account/delete", "/forgot", "/reset", "/static/"});
  store::setCommitObserver([](std::chrono::microseconds took) { metrics->commit(took); });
  storeOptions.markedUnknown = [](std::size_t n) { metrics->purchasesUnknown(n); };

  // The footer's links on the pages in a chosen language; each left out when unset.
  pages::SiteLinks links;
  links.supportEmail = server::setting("SUPPORT_EMAIL", "");
  links.termsUrl = server::setting("TERMS_URL", "");
  links.privacyUrl = server::setting("PRIVACY_URL", "");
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
  auto* shop =
      new pages::Server(*store, std::move(*templates), std::move(client), std::move(accounts),
                        [](std::string_view m) { server::logLine(m); });
  pages::Observers observers;
  // Always logged, in every format: what tools that ban guessers read (deploy/fail2ban).
  observers.signInFailed = [](std::string_view address, std::string_view email) {
    metrics->signIn(false);
    server::logEvent(server::Level::kWarning, "sign-in failed",
                     {{"client", address}, {"email", email}});
  };
  observers.signedIn = [] { metrics->signIn(true); };
  observers.registered = [] { metrics->registered(); };
  observers.serviceCalled = [](std::chrono::microseconds took, bool sold) {
    metrics->serviceCall(took, sold);
  };
  observers.purchaseFinished = [](std::string_view outcome, std::string_view kind,
                                  std::string_view held) {
    metrics->purchase(outcome, kind, held);
  };
  shop->setObservers(std::move(observers));
  // Lives for the whole process: /readyz asks it, the stop turns it to draining.
  auto* readiness = new server::Readiness([store] { return store->checkWrites(); },
                                          [](std::string_view m) { server::logLine(m); });
  readiness->templatesLoaded();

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
      store::parseDatabaseUrl(databaseUrl)->kind == store::DatabaseUrl::Kind::kPostgres;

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
  auto bind = [shop](void (pages::Server::*h)(http::Response&, http::Request&)) {
    return [shop, h](http::Response& w, http::Request& r) { (shop->*h)(w, r); };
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
  auto hashing = [shop, lane = onPost(signIns, accountKey)](http::Request& r) -> http::Lane {
    if (r.method == "POST" && shop->answeredWithoutHashing(r)) {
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
  if (shop->resetOn()) {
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
  router->setFinish([requestLog](http::Response& w, const http::Request& r) {
    server::addHtmlHeaders(w);
    server::compressHtml(w, r);
    if (requestLog) {
      w.headers.set("X-Request-Id", requestLog->nextId());
    }
  });
  router->setObserver([requestLog](const http::Exchanged& e) {
    metrics->request(e.servedBy, e.status, e.took);
    if (requestLog) {
      requestLog->write(e);
    }
  });
  http::Server httpServer(*router, [](std::string_view message) { server::logLine(message); });
  if (auto listening = httpServer.listen(addr); !listening) {
    server::fatal(listening.error());
  }

  // The operator's listener. Every route added to adminRouter is served only to requests
  // that carry ADMIN_TOKEN (AdminSite checks it first), except /healthz and /readyz, which
  // tell nothing but "ok" or why not. Work that may wait (a store query, a readiness check)
  // runs on the admin executor, never on its event loop.
  http::Server* adminServer = nullptr;  // set once, before it serves
  auto* adminWork = adminAddr.empty() ? nullptr : new common::Executor("admin", 2, 64);
  auto* adminRouter = new server::Router();
  const server::LaneFor onAdmin = [adminWork](http::Request&) -> http::Lane {
    return {adminWork, ""};
  };
  adminRouter->handle("/healthz", &server::Readiness::healthz);
  adminRouter->handle(
      "/readyz", [readiness](http::Response& w, http::Request& r) { readiness->readyz(w, r); },
      onAdmin);
  adminRouter->handle(
      "/metrics",
      [&httpServer, &adminServer, signIns, purchases, commits, adminWork](http::Response& w,
                                                                          http::Request& r) {
        if (r.method != "GET" && r.method != "HEAD") {
          http::error(w, 405, "GET or HEAD");
          w.headers.set("Allow", "GET, HEAD");
          return;
        }
        server::Gauges gauges;
        auto listener = [&](std::string name, const http::Server& s) {
          const http::Stats st = s.stats();
          gauges.listeners.push_back({std::move(name), st.open, st.idle, st.handling, st.memoryUsed,
                                      st.memoryLimit, st.accepted, st.evicted, st.stalled,
                                      st.busy});
        };
        listener("public", httpServer);
        if (adminServer) {
          listener("admin", *adminServer);
        }
        for (const common::Executor* e : {signIns, purchases, commits, adminWork}) {
          if (e) {
            gauges.pools.push_back({e->name(), e->threads(), e->queued(), e->running()});
          }
        }
        w.body = metrics->render(gauges);
        w.headers.set("Content-Type", "text/plain; version=0.0.4; charset=utf-8");
      },
      onAdmin);
  // The console: its pages and actions, each audited, on the admin executor like the rest.
  if (!adminAddr.empty()) {
    auto console = admin::Console::load(
        "templates/admin", "static/style.css", *store, adminToken, [](const admin::AuditEvent& e) {
          const server::Level level = e.failed ? server::Level::kWarning : server::Level::kInfo;
          const server::Field client{"client", e.client};
          const server::Field detail{e.detailName, e.detail};
          if (e.account.empty()) {
            server::logEvent(level, e.message, {client, detail});
          } else if (e.detailName.empty()) {
            server::logEvent(level, e.message, {{"account", e.account}, client});
          } else {
            server::logEvent(level, e.message, {{"account", e.account}, client, detail});
          }
        });
    if (!console) {
      server::fatal(console.error());
    }
    for (auto& route : (*console)->routes()) {
      adminRouter->handle(route.pattern, changes(std::move(route.handler)), onAdmin);
    }
    console->release();  // serves for the whole process
  }
  adminRouter->setFinish([](http::Response& w, const http::Request&) {
    server::addHtmlHeaders(w);
    w.headers.set("Cache-Control", "no-store");
  });
  auto* adminSite = new server::AdminSite(*adminRouter, adminToken);
  if (!adminAddr.empty()) {
    http::Limits adminLimits;
    adminLimits.loops = 1;
    adminLimits.connections = 256;
    adminLimits.unfinishedHeads = 64;
    adminLimits.memory = std::size_t{8} << 20;
    adminServer = new http::Server(
        *adminSite, [](std::string_view message) { server::logLine(message); }, adminLimits);
    if (auto listening = adminServer->listen(adminAddr); !listening) {
      server::fatal("admin: " + listening.error());
    }
    if (auto started = adminServer->start(); !started) {
      server::fatal("admin: " + started.error());
    }
    server::logLine("admin listener at " + adminAddr);
  }

  std::size_t threads = httpServer.loops();
  std::string parts;
  std::vector<const common::Executor*> executors{signIns, purchases, commits};
  if (adminServer) {
    executors.push_back(adminWork);
    threads += adminServer->loops();
  }
  for (const common::Executor* e : executors) {
    threads += e->threads();
    parts += " + " + e->name() + " " + std::to_string(e->threads());
  }
  // On standard output: the log on standard error keeps to its own lines.
  std::printf("threads: %zu = %zu event loops%s%s%s%s + 1 signal watcher\n",
              threads + (sharedStore ? 1 : 0) + (shop->resetOn() ? 1 : 0) + 1, httpServer.loops(),
              adminServer ? " + 1 admin event loop" : "", parts.c_str(),
              sharedStore ? " + 1 database change feed" : "",
              shop->resetOn() ? " + 1 mail outbox" : "");
  std::fflush(stdout);

  // A stop signal drains: /readyz answers 503 at once, the public listener stops accepting
  // and closes idle connections, requests in flight (purchases among them) have up to
  // STOP_TIMEOUT to finish. The admin listener stays up meanwhile so that balancers and the
  // operator see "draining"; it closes last.
  const auto grace = std::chrono::duration_cast<std::chrono::milliseconds>(*stopTimeout);
  static std::atomic<std::int64_t> signalledAtMs{0};
  auto nowMs = [] {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  };
  std::thread([&httpServer, readiness, stopSignals, grace, nowMs] {
    int signal = 0;
    if (sigwait(&stopSignals, &signal) != 0) {
      return;
    }
    signalledAtMs = nowMs();
    readiness->startDraining();
    server::logLine(std::string("stopping on ") + (signal == SIGINT ? "SIGINT" : "SIGTERM") +
                    ": no new connections; requests in flight have up to " +
                    std::to_string(grace.count() / 1000) + " s to finish");
    httpServer.stop(grace);
  }).detach();

  auto served = httpServer.serve();
  if (!served || !readiness->draining()) {
    server::fatal(served ? std::string("serving ended") : served.error());
  }
  const std::int64_t tookMs = nowMs() - signalledAtMs.load();
  if (adminServer) {
    adminServer->stop(std::chrono::seconds(1));
    delete adminServer;  // waits for its last requests
  }
  char took[32];
  std::snprintf(took, sizeof took, "%.1f s", static_cast<double>(tookMs) / 1000);
  server::logLine(tookMs < grace.count()
                      ? std::string("stopped: every request finished, in ") + took
                      : std::string("stopped: the stop timeout passed; requests still running "
                                    "were cut, after ") +
                            took);
  std::fflush(stdout);
  std::_Exit(0);
}
