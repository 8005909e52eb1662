// Directory listings of the static route: reading a directory's entries and the HTML page
// that links to them.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "common/unique_fd.h"

namespace server {

// One entry of a directory listing.
struct ListingEntry {
  std::string name;
  bool isDirectory = false;
};

// The HTML listing of a directory: entries sorted by name byte by byte, each a
// link to its escaped name, sub-directories with "/" added.
std::string renderListing(std::vector<ListingEntry> entries);

// The entries of the open directory `fd` (taken over), without "." and "..".
std::expected<std::vector<ListingEntry>, std::error_code> readEntries(common::UniqueFd fd);

// A path segment written as a relative URL reference: escaped, and behind "./"
// when a ":" would otherwise make its first part look like a scheme.
std::string relativeReference(std::string_view path);

}  // namespace server
