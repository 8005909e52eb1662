// Host names outside ASCII in their ASCII form (IDNA): "xn--" labels by Punycode, RFC 3492.
#pragma once

#include <string>
#include <string_view>

namespace remote {

// ASCII form of a host name: labels outside ASCII become "xn--" + Punycode; when any label
// needs it, ASCII letters are lower-cased too.
std::string idnaToAscii(std::string_view host);

}  // namespace remote
