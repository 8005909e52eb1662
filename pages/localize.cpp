// Pages in the visitor's language: the texts handlers put on a page translated in one
// place, the language switcher's route, and the greeting after registering.
#include <algorithm>
#include <iterator>
#include <span>

#include "common/hex.h"
#include "http/cookies.h"
#include "http/replies.h"
#include "pages/catalog.h"
#include "pages/form_rules.h"
#include "pages/shop.h"
#include "pages/texts.h"

namespace pages {

namespace {

// Texts whose exact English wording clients look for: on a page in another language
// they stay beside the translation, marked as English.
constexpr std::string_view kFixedTexts[] = {"User already exists.", "Invalid credentials.",
                                            "Fill all fields."};

// Long-standing titles that read better in a chosen language's pages (English included).
struct Retitle {
  std::string_view from, to;
};
constexpr Retitle kRetitles[] = {{"Authorization", "Sign in"},
                                 {"Registration", "Create account"},
                                 {"Personal cabinet", "My cabinet"}};

void translate(std::optional<std::string>& text, Lang lang) {
  if (text && !text->empty()) {
    std::string_view t = tr(lang, *text);
    if (t.data() != text->data()) {
      *text = std::string(t);
    }
  }
}

}  // namespace

void localizePage(PageData& data, std::optional<Lang> lang) {
  if (!lang) {
    // The long-standing pages: what only the chosen-language pages show is dropped.
    data.TypedEmail.reset();
    data.SelectedPlan.reset();
    data.ErrorDetail.reset();
    return;
  }
  data.Language = lang;
  if (data.Title) {
    for (const Retitle& r : kRetitles) {
      if (*data.Title == r.from) {
        *data.Title = std::string(r.to);
      }
    }
    translate(data.Title, *lang);
  }
  if (data.Error && data.Error->starts_with(texts::kApiError)) {
    // The service's own words are the detail; the customer first reads what happened.
    data.ErrorDetail = std::move(*data.Error);
    data.Error = std::string(tr(*lang, texts::kPurchaseFailed));
  } else if (data.Error) {
    const bool fixed = std::find(std::begin(kFixedTexts), std::end(kFixedTexts), *data.Error) !=
                       std::end(kFixedTexts);
    if (fixed && *lang != Lang::kEn) {
      data.ErrorDetail = *data.Error;
    }
    translate(data.Error, *lang);
  }
  translate(data.Notice, *lang);
  translate(data.Message, *lang);
  translate(data.LinkText, *lang);
  translate(data.PasswordRule, *lang);
  translate(data.SessionCount, *lang);
}

void Server::varyByLanguage(http::Response& w) { w.headers.set("Vary", "Accept-Language, Cookie"); }

bool Server::render(http::Response& w, const http::Request& r, std::string_view page,
                    PageData data) const {
  localizePage(data, statedLanguage(r));
  varyByLanguage(w);
  return render(w, page, data);
}

void Server::renderPrivate(http::Response& w, const http::Request& r, std::string_view page,
                           PageData data) const {
  if (render(w, r, page, std::move(data))) {
    markPrivate(w);
  }
}

void Server::languageHandler(http::Response& w, http::Request& r) {
  if (r.method != "GET" && r.method != "HEAD") {
    methodNotAllowed(w, "GET");
    return;
  }
  std::string cookie = std::string(kLangCookie) + "=";
  if (auto lang = langOfTag(r.formValue("set"))) {
    cookie += info(*lang).tag;
    cookie += "; Path=/; Max-Age=31536000; SameSite=Lax";
  } else {
    cookie += "; Path=/; Max-Age=0";  // an unknown choice goes back to the browser's
  }
  w.headers.add("Set-Cookie", cookie);
  // Back to the page the switcher was on, when it was one of this site's.
  std::string back = "/";
  std::string_view referer = r.headers.get("Referer");
  std::string_view host = r.headers.get("Host");
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!host.empty() && referer.starts_with(scheme) &&
        referer.substr(scheme.size()).starts_with(host)) {
      std::string_view rest = referer.substr(scheme.size() + host.size());
      if (rest.starts_with('/') && !rest.starts_with("//") &&
          rest.find_first_of("\r\n\\") == std::string_view::npos) {
        back = std::string(rest.substr(0, rest.find('#')));
      }
    }
  }
  w.headers.set("Cache-Control", "no-store");
  http::redirect(w, r, back, 303);
}

std::string greetingCookie(std::string_view email) {
  const std::span<const unsigned char> bytes(reinterpret_cast<const unsigned char*>(email.data()),
                                             email.size());
  return std::string(kGreetingCookie) + "=" + common::toLowerHex(bytes) +
         "; Path=/login; Max-Age=600; HttpOnly; SameSite=Lax";
}

std::optional<std::string> takeGreeting(http::Response& w, const http::Request& r) {
  auto value = http::findCookie(r.headers, kGreetingCookie);
  if (!value) {
    return std::nullopt;
  }
  w.headers.add("Set-Cookie", std::string(kGreetingCookie) + "=; Path=/login; Max-Age=0");
  const std::string& hex = *value;
  if (hex.empty() || hex.size() % 2 != 0 || hex.size() > 2 * kMaxEmailBytes) {
    return std::nullopt;
  }
  std::string email;
  for (std::size_t i = 0; i < hex.size(); i += 2) {
    const int high = common::hexValue(hex[i]);
    const int low = common::hexValue(hex[i + 1]);
    if (high < 0 || low < 0) {
      return std::nullopt;
    }
    email += static_cast<char>(high * 16 + low);
  }
  return email;
}

}  // namespace pages
