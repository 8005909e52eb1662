// The values a purchase shows on a page: local times, the plan on sale, the end of its
// term, a download name, the data: URL and the QR code.
#include "pages/purchase_rows.h"

#include <algorithm>
#include <array>
#include <ctime>
#include <tuple>
#include <utility>

#include "pages/catalog.h"
#include "pages/qr.h"
#include "pages/texts.h"

namespace pages {

namespace {

// `t` in local time, as shown and as in ISO 8601: one conversion for both.
std::pair<std::string, std::string> formatLocal(std::chrono::system_clock::time_point t,
                                                const char* shown, const char* iso) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  char buf[64];
  std::pair<std::string, std::string> out;
  out.first.assign(buf, std::strftime(buf, sizeof buf, shown, &tm));
  out.second.assign(buf, std::strftime(buf, sizeof buf, iso, &tm));
  return out;
}

const Plan* planOnSale(std::string_view value) {
  for (const Plan& plan : kPlans) {
    if (plan.value == value) {
      return &plan;
    }
  }
  return nullptr;
}

// A download name made of the plan's letters and digits only.
std::string confFileName(const store::Purchase& p, std::size_t number) {
  std::string name = "vpn";
  for (char c : p.Plan) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    if (keep && name.size() < 40) {
      if (name.size() == 3) {
        name += '-';
      }
      name += c;
    }
  }
  return name + "-" + std::to_string(number) + ".conf";
}

constexpr const char* kShownTime = "%Y-%m-%d %H:%M %Z";
constexpr const char* kISOTime = "%Y-%m-%dT%H:%M:%S%z";
// The English pattern of a chosen language's pages (as unambiguous as before), and the
// catalogs' key for theirs.
constexpr std::string_view kLocalizedTime = "%Y-%m-%d %H:%M %Z";

}  // namespace

std::pair<std::string, std::string> shownTimes(std::chrono::system_clock::time_point t) {
  return formatLocal(t, kShownTime, kISOTime);
}

std::pair<std::string, std::string> shownTimes(std::chrono::system_clock::time_point t, Lang lang) {
  // The catalog holds each language's date pattern (strftime; numeric months, since the
  // C library's month names are English only).
  const std::string pattern(tr(lang, kLocalizedTime));
  return formatLocal(t, pattern.c_str(), kISOTime);
}

std::chrono::system_clock::time_point addMonths(std::chrono::system_clock::time_point t,
                                                int months) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&tt, &tm);
  const int day = tm.tm_mday;
  // The first of the target month, to learn its length.
  std::tm first = tm;
  first.tm_mday = 1;
  first.tm_mon += months;
  first.tm_isdst = -1;
  std::mktime(&first);
  std::tm next = first;
  next.tm_mon += 1;
  next.tm_mday = 0;  // the day before the next month's first: the target month's last day
  next.tm_isdst = -1;
  std::mktime(&next);
  std::tm out = first;
  out.tm_mday = std::min(day, next.tm_mday);
  out.tm_isdst = -1;
  std::time_t result = std::mktime(&out);
  auto sub = t - std::chrono::system_clock::from_time_t(tt);  // keep the seconds' fraction
  return std::chrono::system_clock::from_time_t(result) + sub;
}

std::string dataUrlEncode(std::string_view text) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  static const std::array<bool, 256> kKept = [] {
    std::array<bool, 256> kept{};
    for (int c = 0; c < 256; ++c) {
      kept[static_cast<std::size_t>(c)] =
          (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          std::string_view("-._~/+=:,@").find(static_cast<char>(c)) != std::string_view::npos;
    }
    return kept;
  }();
  std::string out;
  out.reserve(text.size() + text.size() / 2);
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (kKept[c]) {
      out += ch;
    } else {
      out += '%';
      out += kDigits[c >> 4];
      out += kDigits[c & 15];
    }
  }
  return out;
}

std::vector<PurchaseRow> makeRows(const PageData& data) {
  std::vector<PurchaseRow> rows;
  if (!data.Purchases) {
    return rows;
  }
  rows.reserve(data.Purchases->size());
  std::size_t number = 0;
  const auto now = std::chrono::system_clock::now();
  auto times = [&](std::chrono::system_clock::time_point t) {
    return data.Language ? shownTimes(t, *data.Language) : shownTimes(t);
  };
  for (const auto& p : *data.Purchases) {
    ++number;
    auto [createdAt, createdAtISO] = times(p->CreatedAt);
    if (p->State != store::PurchaseState::kBought) {
      // Recorded as begun, its outcome not here (yet): nothing to download or scan.
      PurchaseRow row{p.get(),
                      planOnSale(p->Plan),
                      std::move(createdAt),
                      std::move(createdAtISO),
                      {},
                      {},
                      {},
                      {},
                      {},
                      {},
                      false};
      const std::string_view note =
          p->State == store::PurchaseState::kPending ? texts::kBeingSaved : texts::kOutcomeUnknown;
      row.note =
          texts::withReference(data.Language ? tr(*data.Language, note) : note, p->Reference);
      rows.push_back(std::move(row));
      continue;
    }
    PurchaseRow row{
        p.get(), planOnSale(p->Plan),      std::move(createdAt),        std::move(createdAtISO), {},
        {},      confFileName(*p, number), dataUrlEncode(p->ConfigRaw), qrPng(qrOf(*p)),         {},
        false};
    if (row.plan != nullptr) {
      const auto end = addMonths(p->CreatedAt, row.plan->months);
      std::tie(row.validUntil, row.validUntilISO) = times(end);
      row.expired = end < now;
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace pages
