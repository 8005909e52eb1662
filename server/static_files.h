// The "/static/" route: files and listings of the directory "static", with ranges and conditions.
#pragma once

#include <filesystem>

#include "http/request.h"
#include "http/response.h"

namespace server {

// Answers a request the router gave to "/static/" from the directory `dir`, read
// afresh every time. `r` is left as it is.
void serveStatic(http::Response& w, http::Request& r, const std::filesystem::path& dir);

}  // namespace server
