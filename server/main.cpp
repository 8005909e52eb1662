// Start-up: settings from the environment, templates, the Server, routes, then serve.
#include <malloc.h>

#include <memory>

#include "http/cross_site.h"
#include "http/replies.h"
#include "http/server.h"
#include "mail/outbox.h"
#include "mail/smtp.h"
#include "pages/shop.h"
#include "pages/templates.h"
#include "remote/config_client.h"
#include "remote/failure.h"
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
  // Routes that hash a password: /register, /login, /reset, /account/password and
  // /account/delete. Routes that commit to the store: those and /logout, /buy and
  // /account/sessions. /forgot only queues a job for the outbox's own thread.
  router->handle("/", bind(&pages::Server::homeHandler));
  router->handle("/register", changes(bind(&pages::Server::registerHandler)));
  router->handle("/login", changes(bind(&pages::Server::loginHandler)));
  router->handle("/logout", changes(bind(&pages::Server::logoutHandler)));
  router->handle("/cabinet", bind(&pages::Server::cabinetHandler));
  router->handle("/buy", changes(bind(&pages::Server::buyHandler)));
  router->handle("/account", bind(&pages::Server::accountHandler));
  router->handle("/account/password", changes(bind(&pages::Server::changePasswordHandler)));
  router->handle("/account/sessions", changes(bind(&pages::Server::signOutOthersHandler)));
  router->handle("/account/delete", changes(bind(&pages::Server::deleteAccountHandler)));
  if (srv->resetOn()) {
    router->handle("/forgot", changes(bind(&pages::Server::forgotHandler)));
    router->handle("/reset", changes(bind(&pages::Server::resetHandler)));
  }
  router->handle("/static/",
                 [](http::Response& w, http::Request& r) { server::serveStatic(w, r, "static"); });

  server::logLine("server started at " + addr);
  http::Listener httpServer(
      addr,
      [router](http::Response& w, http::Request& r) {
        router->serve(w, r);
        server::addHtmlHeaders(w);
      },
      [](std::string_view message) { server::logLine(message); });
  server::fatal(httpServer.listenAndServe());
}
