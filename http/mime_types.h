// Content types by file extension: the system's table plus the web's common types.
#pragma once

#include <string>
#include <string_view>

namespace http {

// The content type for a file name's extension (".css" -> "text/css; charset=utf-8"),
// or empty when the extension is unknown. Text types carry "; charset=utf-8".
std::string typeByExtension(std::string_view fileName);

}  // namespace http
