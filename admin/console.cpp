// The console's pages and actions.
#include "admin/console.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>

#include <fstream>
#include <iterator>
#include <optional>

#include "admin/csv.h"
#include "admin/times.h"
#include "common/hex.h"
#include "http/replies.h"
#include "http/text.h"
#include "pages/form_rules.h"
#include "store/passwords.h"

namespace admin {

namespace {

// Serves the console from one template whose sections are switched on per page, beside a CSV
// download and a stylesheet. load() reads the template and stylesheet once, so replies do not
// touch those files; each page handler then fills a dictionary and hands it to sendPage. The
// customer page issues a token for each entry of kActions. action() checks that token, changes the
// store, audits the outcome and redirects back with done= naming the entry whose notice is to be
// shown.
constexpr std::string_view kTemplate = "console.html";

// What the customer page says after each action.
struct Done {
  std::string_view form;
  std::string_view notice;
  std::string_view audit;  // the audit line's message
  const char* tokenName;   // the template's name for the form's token
};
// The form name is also the end of the POST path, the name its token is issued for and the value
// of done=. Renaming one here changes all of these together, but the comparisons in action() have
// to follow by hand.
constexpr Done kActions[] = {
    {"sign-out", "Every session of this account has ended.", "admin: signed out everywhere",
     "SignOutToken"},
    {"disable", "The account is disabled: its sessions have ended and sign-in is refused.",
     "admin: account disabled", "DisableToken"},
    {"enable", "The account is enabled again.", "admin: account enabled", "EnableToken"},
    {"password", "The new password is set, and every session of the account has ended.",
     "admin: new password set", "PasswordToken"},
};

// Null for a name not in the table, so customerPage can pass it whatever done= holds.
const Done* actionOf(std::string_view form) {
  for (const auto& d : kActions) {
    if (d.form == form) {
      return &d;
    }
  }
  return nullptr;
}

// Accounts travel in links and form fields as hexadecimal, which needs no escaping there: "a@b"
// becomes "614062".
std::string hexOf(std::string_view bytes) {
  return common::toLowerHex(
      std::span(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()));
}

// The inverse of hexOf. An odd length or a character that is no digit gives nullopt, while empty
// input gives an empty string, which is left to the store lookup to refuse.
std::optional<std::string> fromHex(std::string_view hex) {
  if (hex.size() % 2 != 0) {
    return std::nullopt;
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int hi = common::lowerHexValue(hex[i]), lo = common::lowerHexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      return std::nullopt;
    }
    // Two digits make one byte: "4" and "0" give 4 * 16 + 0 = 64, the "@" sign.
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

// The length goes along, so the view needs no terminating null. The dictionary copies the bytes,
// which is why callers may pass temporaries such as the result of shortUtc.
void set(ctemplate::TemplateDictionary& d, const char* name, std::string_view value) {
  d.SetValue(name, ctemplate::TemplateString(value.data(), value.size()));
}

// False means the refusal is already written to the reply, and the handler has to return at once.
bool readOnly(http::Response& w, const http::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") {
    return true;
  }
  pages::methodNotAllowed(w, "GET, HEAD");
  return false;
}

// withCustomer is for lists that span accounts; the page of one customer already names whose
// purchases these are.
void addPurchaseRow(ctemplate::TemplateDictionary& section, const store::Purchase& p,
                    bool withCustomer) {
  auto* row = section.AddSectionDictionary("Purchases");
  set(*row, "Plan", p.Plan);
  set(*row, "Started", shortUtc(p.StartedAt));
  set(*row, "StartedISO", isoUtc(p.StartedAt));
  set(*row, "State", store::stateName(p.State));
  set(*row, "Reference", p.Reference.empty() ? std::string_view("none") : p.Reference);
  if (p.Where == store::Held::kJournal) {
    row->ShowSection("InJournal");
  } else if (p.Where == store::Held::kMemory) {
    row->ShowSection("InMemory");
  }
  // The kind alone decides whether a failure is shown. "Failure" names both the value and the
  // section around it, so both calls are needed.
  if (!p.FailureKind.empty()) {
    set(*row, "Failure", p.FailureKind + ": " + p.FailureText);
    row->ShowSection("Failure");
  }
  if (withCustomer) {
    set(*row, "Email", p.Email);
    set(*row, "Account", hexOf(p.Email));
    row->ShowSection("WithCustomer");
  }
}

}  // namespace

// Leaves cache_ and stylesheet_ empty. load() fills them before it hands the object out, so it is
// the way to get a usable Console.
Console::Console(store::Store& store, std::string_view secret, AuditLog audit)
    : store_(store),
      tokens_(secret),
      audit_(std::move(audit)),
      cache_(std::make_unique<ctemplate::TemplateCache>()) {}

// Defined here because the header only forward-declares TemplateCache, and unique_ptr needs the
// complete type to delete it.
Console::~Console() = default;

std::expected<std::unique_ptr<Console>, std::string> Console::load(
    const std::filesystem::path& templatesDir, const std::filesystem::path& stylesheet,
    store::Store& store, std::string_view secret, AuditLog audit) {
  auto read = [](const std::filesystem::path& path) -> std::optional<std::string> {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  };
  // make_unique cannot reach the private constructor. On an early return below, the unfinished
  // Console is destroyed with c.
  std::unique_ptr<Console> c(new Console(store, secret, std::move(audit)));
  const auto file = templatesDir / kTemplate;
  auto text = read(file);
  if (!text) {
    return std::unexpected("console: cannot read " + file.string());
  }
  // The key and the strip mode have to be the same as in sendPage, since the cache looks a
  // template up by both.
  if (!c->cache_->StringToTemplateCache(std::string(kTemplate), *text, ctemplate::DO_NOT_STRIP)) {
    return std::unexpected("console: cannot parse " + file.string());
  }
  // ExpandNoLoad works only on a frozen cache, and a frozen cache takes no new templates, so this
  // belongs after the insertion and before the first page.
  c->cache_->Freeze();
  auto css = read(stylesheet);
  if (!css) {
    return std::unexpected("console: cannot read " + stylesheet.string());
  }
  c->stylesheet_ = std::move(*css);
  return c;
}

// The handlers capture this without owning it, so the Console has to outlive the router that holds
// them.
std::vector<Console::Route> Console::routes() {
  auto bind = [this](void (Console::*h)(http::Response&, http::Request&)) -> http::Handler {
    return [this, h](http::Response& w, http::Request& r) { (this->*h)(w, r); };
  };
  std::vector<Route> out = {
      {"/", bind(&Console::customersPage)},
      {"/customer", bind(&Console::customerPage)},
      {"/purchases/attention", bind(&Console::attentionPage)},
      {"/purchases.csv", bind(&Console::csvExport)},
      {"/static/style.css", bind(&Console::stylesheet)},
  };
  for (const auto& d : kActions) {
    // The handler keeps its own copy of the name, and action() gets a view of that copy.
    std::string form(d.form);
    out.push_back({"/customer/" + form,
                   [this, form](http::Response& w, http::Request& r) { action(w, r, form); }});
  }
  return out;
}

namespace {

// The page, with the headers every console reply carries: it shows customers' data, so no
// cache keeps it and no other site frames it.
void sendPage(http::Response& w, const ctemplate::TemplateCache& cache,
              ctemplate::TemplateDictionary& dict) {
  std::string out;
  // Headers and body are set only after the whole page has rendered, so a failure sends the 500
  // reply without any half-built page.
  if (!cache.ExpandNoLoad(std::string(kTemplate), ctemplate::DO_NOT_STRIP, &dict, nullptr, &out)) {
    http::error(w, 500, "console: the page could not be rendered");
    return;
  }
  w.headers.set("Content-Type", "text/html; charset=utf-8");
  w.headers.set("Cache-Control", "no-store");
  w.headers.set("X-Frame-Options", "DENY");
  w.body = std::move(out);
}

}  // namespace

void Console::customersPage(http::Response& w, http::Request& r) {
  if (r.path != "/") {
    http::error(w, 404, "not found");
    return;
  }
  if (!readOnly(w, r)) {
    return;
  }
  const std::string query(http::trimmed(r.formValue("q")));
  ctemplate::TemplateDictionary dict("console");
  set(dict, "Title", "Customers");
  dict.ShowSection("List");
  set(dict, "Query", query);
  const auto found = store_.customers(query, kCustomersShown);
  if (found.empty()) {
    dict.ShowSection("NoCustomers");
  } else {
    dict.ShowSection("HasCustomers");
  }
  // Depends on the query and not on the result: a search without matches shows both "Searched" and
  // "NoCustomers".
  dict.ShowSection(query.empty() ? "Newest" : "Searched");
  for (const auto& c : found) {
    // A createdAt of 0 counts as no date: the row says "unknown" with an empty RegisteredISO
    // instead of a day in 1970.
    auto* row = dict.AddSectionDictionary("Customers");
    set(*row, "Email", c.email);
    set(*row, "Account", hexOf(c.email));
    set(*row, "Registered", c.createdAt ? shortUtc(fromSeconds(c.createdAt)) : "unknown");
    set(*row, "RegisteredISO", c.createdAt ? isoUtc(fromSeconds(c.createdAt)) : "");
    set(*row, "PurchaseCount", std::to_string(c.purchases));
    set(*row, "SessionCount", std::to_string(c.sessions));
    if (c.disabled) {
      row->ShowSection("Disabled");
    }
  }
  sendPage(w, *cache_, dict);
}

void Console::customerPage(http::Response& w, http::Request& r) {
  if (!readOnly(w, r)) {
    return;
  }
  const std::string account(r.formValue("account"));
  auto email = fromHex(account);
  std::optional<store::CustomerSummary> c;
  // A malformed account skips the lookup and ends in the same 404 as an unknown one.
  if (email) {
    c = store_.customer(*email);
  }
  if (!c) {
    http::error(w, 404, "no such account");
    return;
  }
  ctemplate::TemplateDictionary dict("console");
  set(dict, "Title", c->email);
  // The URL only selects one of the fixed notices; an unknown or absent value shows none.
  if (const Done* done = actionOf(r.formValue("done"))) {
    set(dict, "Notice", done->notice);
    dict.ShowSection("Notice");
  }
  dict.ShowSection("Customer");
  set(dict, "Email", c->email);
  set(dict, "Account", account);
  set(dict, "Registered", c->createdAt ? shortUtc(fromSeconds(c->createdAt)) : "unknown");
  set(dict, "RegisteredISO", c->createdAt ? isoUtc(fromSeconds(c->createdAt)) : "");
  set(dict, "SessionCount", std::to_string(c->sessions));
  dict.ShowSection(c->disabled ? "Disabled" : "Enabled");
  // Each token is bound to one form and to the account string exactly as it came in. action()
  // checks it against the account field it receives, so the form has to send back this same
  // string.
  for (const auto& d : kActions) {
    set(dict, d.tokenName, tokens_.issue(d.form, account));
  }
  const auto bought = store_.allPurchasesOf(c->email);
  dict.ShowSection(bought.empty() ? "NoPurchases" : "HasPurchases");
  for (const auto& p : bought) {
    addPurchaseRow(dict, *p, false);
  }
  sendPage(w, *cache_, dict);
}

void Console::action(http::Response& w, http::Request& r, std::string_view form) {
  if (r.method != "POST") {
    pages::methodNotAllowed(w, "POST");
    return;
  }
  // Not null here: routes() makes one action route per entry of kActions and passes that entry's
  // name.
  const Done* done = actionOf(form);
  const std::string account(r.formValue("account"));
  auto email = fromHex(account);
  // Checked before anything else: a request another site made the browser send gets no
  // further, not even to learn whether the account exists.
  if (!tokens_.check(form, account, r.formValue("csrf"))) {
    // The account stays empty in this event because the one in the request has not been looked up
    // yet; the form's name is the detail instead.
    audit_({"admin: refused, the form token is missing or wrong",
            {},
            r.remoteAddr,
            "form",
            form,
            true});
    http::error(w, 403,
                "the form token is missing or wrong: reload the console page and try again");
    return;
  }
  if (!email || !store_.customer(*email)) {
    http::error(w, 404, "no such account");
    return;
  }
  // A default std::expected<void> means success, so a branch that forgot to assign its outcome
  // would be audited and reported as done.
  std::expected<void, std::string> result;
  if (form == "sign-out") {
    result = store_.endOtherSessions(*email, {});
  } else if (form == "disable" || form == "enable") {
    // One call serves both forms: "disable" passes true and "enable" passes false.
    result = store_.setDisabled(*email, form == "disable");
  } else {
    // Whatever the tests above do not name is handled as a password change. With the present table
    // that is only "password"; a new form needs its own branch before this one.
    const std::string_view password = http::trimmed(r.formValue("password"));
    if (auto problem = pages::newPasswordProblem(password)) {
      http::error(w, 400, *problem);
      return;
    }
    // A failed hash is put into result, so it takes the same audit and 503 path as a failed store
    // call.
    auto hash = store::hashPassword(password);
    if (!hash) {
      result = std::unexpected(hash.error());
    } else {
      result = store_.changePassword(*email, std::move(*hash), {});
    }
  }
  if (!result) {
    // AuditEvent holds views, so this string has to live through the call. For "disable" it reads
    // "admin: not saved: disable".
    const std::string what = "admin: not saved: " + std::string(form);
    audit_({what, *email, r.remoteAddr, "error", result.error(), true});
    http::error(w, 503, "not saved: " + result.error());
    return;
  }
  // Success is audited only after the store has accepted the change. The 303 makes the browser
  // fetch the customer page with GET, so reloading it does not repeat the action.
  audit_({done->audit, *email, r.remoteAddr, {}, {}, false});
  http::redirect(w, r, "/customer?account=" + account + "&done=" + std::string(form), 303);
}

void Console::attentionPage(http::Response& w, http::Request& r) {
  if (!readOnly(w, r)) {
    return;
  }
  ctemplate::TemplateDictionary dict("console");
  set(dict, "Title", "Purchases that need attention");
  dict.ShowSection("Attention");
  const auto list = store_.purchasesNeedingAttention();
  dict.ShowSection(list.empty() ? "NoPurchases" : "HasPurchases");
  for (const auto& p : list) {
    addPurchaseRow(dict, *p, true);
  }
  sendPage(w, *cache_, dict);
}

void Console::csvExport(http::Response& w, http::Request& r) {
  if (!readOnly(w, r)) {
    return;
  }
  const auto all = store_.allPurchases();
  // Kept in a local because the audit event only views it.
  const std::string count = std::to_string(all.size());
  // Unlike the page handlers, this one audits a plain read, and a HEAD request is recorded too.
  audit_({"admin: purchases exported as CSV", {}, r.remoteAddr, "purchases", count, false});
  w.headers.set("Content-Type", "text/csv; charset=utf-8");
  w.headers.set("Content-Disposition", "attachment; filename=\"purchases.csv\"");
  w.headers.set("Cache-Control", "no-store");
  w.headers.set("X-Content-Type-Options", "nosniff");
  w.body = purchasesCsv(all);
}

void Console::stylesheet(http::Response& w, http::Request& r) {
  if (!readOnly(w, r)) {
    return;
  }
  w.headers.set("Content-Type", "text/css; charset=utf-8");
  // Copied, not moved: the same text answers later requests.
  w.body = stylesheet_;
}

}  // namespace admin
