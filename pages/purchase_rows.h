// What each purchase on a page shows (its times, plan, download name, data: URL and QR
// code), worked out once per page and shared by every dictionary of it.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "pages/templates.h"

namespace pages {

// What one purchase shows, made once per page and shared by every dictionary of it.
struct PurchaseRow {
  const store::Purchase* p;
  const Plan* plan;  // null for a plan not on sale
  std::string createdAt;
  std::string createdAtISO;
  std::string validUntil;
  std::string validUntilISO;
  std::string fileName;
  std::string configURL;
  std::string png;
  std::string note;      // a purchase not (yet) bought: what the customer reads about it
  bool expired = false;  // its plan's term has ended
};

// `t` in local time as the pages show it ("2025-01-31 14:05 CET"), and in ISO 8601.
std::pair<std::string, std::string> shownTimes(std::chrono::system_clock::time_point t);

// `t` in local time as the pages of `lang` show it, and in ISO 8601.
std::pair<std::string, std::string> shownTimes(std::chrono::system_clock::time_point t, Lang lang);

// One row per purchase of `data`, numbered from 1 in their order.
std::vector<PurchaseRow> makeRows(const PageData& data);

}  // namespace pages
