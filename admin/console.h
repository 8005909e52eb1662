// The operator's console: customers and their purchases, account actions, purchases that need
// attention and a CSV export. Plain HTML forms; every change is audited and each form
// carries its own token against requests made from other sites.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "admin/form_tokens.h"
#include "http/server.h"
#include "store/store.h"

namespace ctemplate {
class TemplateCache;
}

namespace admin {

// One audited action: what was done (or refused), to which account, from which address, and
// one more detail where there is one. Never a password.
struct AuditEvent {
  std::string_view message;             // "admin: account disabled"
  std::string_view account;             // the account's e-mail as registered; empty when none
  std::string_view client;              // the address the request came from
  std::string_view detailName, detail;  // e.g. "error" and its text; empty when none
  bool failed = false;                  // refused or not saved
};
// Receives one event per action; the caller writes it as an audit line.
using AuditLog = std::function<void(const AuditEvent&)>;

// The most customers the first page lists.
inline constexpr std::size_t kCustomersShown = 50;

class Console {
 public:
  // Loads "console.html" from `templatesDir` and the stylesheet at `stylesheet`; `secret`
  // keys the form tokens (the admin token).
  static std::expected<std::unique_ptr<Console>, std::string> load(
      const std::filesystem::path& templatesDir, const std::filesystem::path& stylesheet,
      store::Store& store, std::string_view secret, AuditLog audit);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  struct Route {
    std::string pattern;  // exact paths
    http::Handler handler;
  };
  // The console's routes, for the admin listener's router:
  //   GET  /                          customers, newest first; ?q= searches by e-mail
  //   GET  /customer?account=HEX      one customer (the e-mail's bytes in hexadecimal)
  //   POST /customer/sign-out         ends every session of the account
  //   POST /customer/disable          disables it (its sessions end; sign-in is refused)
  //   POST /customer/enable           enables it again
  //   POST /customer/password         sets a new password (sessions end)
  //   GET  /purchases/attention       purchases with unknown outcomes or not yet in the database
  //   GET  /purchases.csv             every purchase as CSV
  //   GET  /static/style.css          the shop's stylesheet
  std::vector<Route> routes();

 private:
  Console(store::Store& store, std::string_view secret, AuditLog audit);
  void customersPage(http::Response& w, http::Request& r);
  void customerPage(http::Response& w, http::Request& r);
  void action(http::Response& w, http::Request& r, std::string_view form);
  void attentionPage(http::Response& w, http::Request& r);
  void csvExport(http::Response& w, http::Request& r);
  void stylesheet(http::Response& w, http::Request& r);

  store::Store& store_;
  FormTokens tokens_;
  AuditLog audit_;
  std::unique_ptr<ctemplate::TemplateCache> cache_;
  std::string stylesheet_;
};

}  // namespace admin
