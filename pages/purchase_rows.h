// What each purchase on a page shows (its times, plan, download name, data: URL and QR
// code), worked out once per page and shared by every dictionary of it.
#pragma once

#include <string>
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
  std::string note;  // a purchase not (yet) bought: what the customer reads about it
};

// One row per purchase of `data`, numbered from 1 in their order.
std::vector<PurchaseRow> makeRows(const PageData& data);

}  // namespace pages
