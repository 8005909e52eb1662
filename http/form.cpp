// Form values: URL-encoded pairs (bodies and the query), multipart/form-data bodies,
// and the request's lazily read form.
#include "http/form.h"

#include <utility>

#include "common/ascii.h"
#include "http/request.h"
#include "http/text.h"

namespace http {

namespace {

// A media type and its parameters: "multipart/form-data; boundary=x".
struct MediaType {
  std::string type;                                        // lower case
  std::map<std::string, std::string, std::less<>> params;  // names lower case
};

std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType mt;
  std::size_t semi = text.find(';');
  mt.type = common::toLower(common::trimOws(text.substr(0, semi)));
  if (mt.type.empty()) {
    return std::nullopt;
  }
  std::string_view rest =
      semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!rest.empty()) {
    rest = common::trimOws(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      break;
    }
    std::string name = common::toLower(common::trimOws(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = common::trimOws(rest);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      std::size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) {
          ++i;
        }
        value.push_back(rest[i]);
      }
      if (i >= rest.size()) {
        break;  // an unterminated quoted value ends the parameters; the type still holds
      }
      rest.remove_prefix(i + 1);
      std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      std::size_t next = rest.find(';');
      value = std::string(common::trimOws(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (!name.empty()) {
      mt.params.emplace(std::move(name), std::move(value));
    }
  }
  return mt;
}

// Calls f(key, value), both still encoded, for each pair of a URL-encoded text that
// can hold a field (not empty, no ";"), until f returns true.
template <typename F>
void forEachPair(std::string_view text, F&& f) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    if (f(pair.substr(0, eq), value)) {
      return;
    }
  }
}

// True when `encoded` decodes (form rules: "+" is a space) to exactly `name`; false
// also when it does not decode at all. Nothing is allocated.
bool decodesTo(std::string_view encoded, std::string_view name) {
  std::size_t j = 0;
  return percentDecodeEach(encoded, true,
                           [&](char c) { return j < name.size() && name[j++] == c; }) &&
         j == name.size();
}

// Calls f(name, content) for each non-file field with a name of a multipart body, in
// order, until f returns true. False when the body is malformed up to where it stopped.
template <typename F>
bool forEachMultipartField(std::string_view body, std::string_view boundary, F&& f) {
  if (boundary.empty()) {
    return false;
  }
  const std::string dash = "--" + std::string(boundary);
  // The first delimiter may start the body or follow a preamble line.
  std::size_t pos;
  if (body.starts_with(dash)) {
    pos = 0;
  } else {
    pos = body.find("\n" + dash);
    if (pos == std::string_view::npos) {
      return false;
    }
    pos += 1;
  }
  const std::string delim = "\n" + dash;
  while (true) {
    pos += dash.size();
    if (body.substr(pos, 2) == "--") {
      return true;  // closing delimiter
    }
    // Rest of the delimiter line (transport padding), then the part's headers.
    std::size_t eol = body.find('\n', pos);
    if (eol == std::string_view::npos) {
      return false;
    }
    pos = eol + 1;
    std::string name;
    bool isFile = false;
    while (true) {
      eol = body.find('\n', pos);
      if (eol == std::string_view::npos) {
        return false;
      }
      std::string_view line = body.substr(pos, eol - pos);
      pos = eol + 1;
      if (!line.empty() && line.back() == '\r') {
        line.remove_suffix(1);
      }
      if (line.empty()) {
        break;
      }
      std::size_t colon = line.find(':');
      if (colon == std::string_view::npos) {
        return false;
      }
      if (common::equalsIgnoreCase(common::trimOws(line.substr(0, colon)), "Content-Disposition")) {
        auto mt = parseMediaType(line.substr(colon + 1));
        if (mt && mt->type == "form-data") {
          if (auto it = mt->params.find("name"); it != mt->params.end()) {
            name = it->second;
          }
          isFile = mt->params.contains("filename");
        }
      }
    }
    std::size_t end = body.find(delim, pos);
    if (end == std::string_view::npos) {
      return false;
    }
    std::string_view content = body.substr(pos, end - pos);
    if (!content.empty() && content.back() == '\r') {
      content.remove_suffix(1);
    }
    if (!name.empty() && !isFile && f(std::string_view(name), content)) {
      return true;
    }
    pos = end + 1;
  }
}

}  // namespace

void parseUrlEncoded(std::string_view text,
                     std::map<std::string, std::vector<std::string>, std::less<>>& out) {
  forEachPair(text, [&](std::string_view rawKey, std::string_view rawValue) {
    auto key = percentDecode(rawKey, true);
    auto value = percentDecode(rawValue, true);
    if (key && value) {
      out[std::move(*key)].push_back(std::move(*value));
    }
    return false;
  });
}

std::optional<std::string> firstUrlEncoded(std::string_view text, std::string_view name) {
  std::optional<std::string> found;
  forEachPair(text, [&](std::string_view rawKey, std::string_view rawValue) {
    if (!decodesTo(rawKey, name)) {
      return false;
    }
    found = percentDecode(rawValue, true);
    return found.has_value();  // an undecodable value leaves the pair out
  });
  return found;
}

bool parseMultipart(std::string_view body, std::string_view boundary,
                    std::map<std::string, std::vector<std::string>, std::less<>>& out) {
  return forEachMultipartField(body, boundary,
                               [&](std::string_view name, std::string_view content) {
                                 out[std::string(name)].emplace_back(content);
                                 return false;
                               });
}

std::optional<std::string> firstMultipart(std::string_view body, std::string_view boundary,
                                          std::string_view name) {
  std::optional<std::string> found;
  forEachMultipartField(body, boundary, [&](std::string_view field, std::string_view content) {
    if (field != name) {
      return false;
    }
    found.emplace(content);
    return true;
  });
  return found;
}

std::size_t formBodyLimit(const Request& head) {
  auto ct = parseMediaType(head.headers.get("Content-Type"));
  if (!ct) {
    return 0;
  }
  const bool bodyMethod = head.method == "POST" || head.method == "PUT" || head.method == "PATCH";
  if (bodyMethod && ct->type == "application/x-www-form-urlencoded") {
    return kMaxUrlEncodedBody;
  }
  if (ct->type == "multipart/form-data" && ct->params.contains("boundary")) {
    return kMaxMultipartMemory;
  }
  return 0;
}

void Request::readForm() {
  form_.emplace();
  auto& form = *form_;
  auto ct = parseMediaType(headers.get("Content-Type"));
  if (!body || !ct) {
    return;
  }
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (bodyMethod && ct->type == "application/x-www-form-urlencoded") {
    if (auto text = body->readAll(kMaxUrlEncodedBody)) {
      form.urlEncoded = std::move(*text);
    }
    return;
  }
  if (ct->type != "multipart/form-data") {
    return;
  }
  auto boundary = ct->params.find("boundary");
  if (boundary == ct->params.end()) {
    return;
  }
  if (auto text = body->readAll(kMaxMultipartMemory)) {
    // A malformed body gives no fields at all, wherever the fault lies.
    if (forEachMultipartField(*text, boundary->second, [](auto, auto) { return false; })) {
      form.multipart = std::move(*text);
      form.boundary = boundary->second;
    }
  }
}

const std::string& Request::formValue(std::string_view name) {
  if (!form_) {
    readForm();
  }
  auto& form = *form_;
  if (auto it = form.found.find(name); it != form.found.end()) {
    return it->second;
  }
  std::optional<std::string> value = firstUrlEncoded(form.urlEncoded, name);
  if (!value) {
    value = firstUrlEncoded(rawQuery, name);
  }
  if (!value && !form.multipart.empty()) {
    value = firstMultipart(form.multipart, form.boundary, name);
  }
  return form.found.emplace(std::string(name), value.value_or(std::string())).first->second;
}

}  // namespace http
