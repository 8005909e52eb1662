// Form values read from URL-encoded texts (bodies, the query) and multipart/form-data
// bodies.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace http {

class Request;

// How many bytes of a request's body its form may read: a URL-encoded body of a POST,
// PUT or PATCH up to 10 MiB, a multipart one (any method) up to 32 MiB; none of others.
std::size_t formBodyLimit(const Request& head);

// Parses "a=1&b=2" into the map, appending values; pairs that cannot be decoded
// are left out.
void parseUrlEncoded(std::string_view text,
                     std::map<std::string, std::vector<std::string>, std::less<>>& out);

// The first value of `name` in a URL-encoded text, if a decodable pair has it.
std::optional<std::string> firstUrlEncoded(std::string_view text, std::string_view name);

// Parses a multipart/form-data body with the given boundary, appending the values
// of its non-file fields. False when the body is malformed.
bool parseMultipart(std::string_view body, std::string_view boundary,
                    std::map<std::string, std::vector<std::string>, std::less<>>& out);

// The first value of the non-file field `name` in a multipart body, if it has one
// and is well-formed up to there.
std::optional<std::string> firstMultipart(std::string_view body, std::string_view boundary,
                                          std::string_view name);

}  // namespace http
