// Request target splitting and form parsing (URL-encoded bodies, query, multipart).
#include "http/request.h"

#include <algorithm>

#include "http/text.h"

namespace http {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// A media type and its parameters: "multipart/form-data; boundary=x".
struct MediaType {
  std::string type;  // lower case
  std::map<std::string, std::string, std::less<>> params;  // names lower case
};

std::optional<MediaType> parseMediaType(std::string_view text) {
  MediaType mt;
  std::size_t semi = text.find(';');
  mt.type = lowerAscii(trimOws(text.substr(0, semi)));
  if (mt.type.empty()) {
    return std::nullopt;
  }
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : text.substr(semi + 1);
  while (!rest.empty()) {
    rest = trimOws(rest);
    std::size_t eq = rest.find('=');
    if (eq == std::string_view::npos) {
      break;
    }
    std::string name = lowerAscii(trimOws(rest.substr(0, eq)));
    rest.remove_prefix(eq + 1);
    rest = trimOws(rest);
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
        return std::nullopt;  // unterminated quoted string
      }
      rest.remove_prefix(i + 1);
      std::size_t next = rest.find(';');
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    } else {
      std::size_t next = rest.find(';');
      value = std::string(trimOws(rest.substr(0, next)));
      rest = next == std::string_view::npos ? std::string_view() : rest.substr(next + 1);
    }
    if (!name.empty()) {
      mt.params.emplace(std::move(name), std::move(value));
    }
  }
  return mt;
}

}  // namespace

std::optional<std::string> StringBody::readAll(std::size_t limit) {
  if (read_) {
    return std::string();
  }
  read_ = true;
  if (body_.size() > limit) {
    return std::nullopt;
  }
  return std::move(body_);
}

std::optional<std::string> percentDecode(std::string_view text, bool plusAsSpace) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '%') {
      if (i + 2 >= text.size()) {
        return std::nullopt;
      }
      int hi = hexValue(text[i + 1]);
      int lo = hexValue(text[i + 2]);
      if (hi < 0 || lo < 0) {
        return std::nullopt;
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && plusAsSpace) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool Request::setTarget(std::string_view t) {
  target.assign(t);
  rawPath.clear();
  path.clear();
  rawQuery.clear();
  for (unsigned char c : t) {
    if (c < 0x20 || c == 0x7f || c == ' ') {
      return false;
    }
  }
  if (t == "*") {
    rawPath = path = "*";
    return true;
  }
  std::string_view rest = t;
  if (!t.empty() && t.front() != '/') {
    std::size_t scheme = t.find("://");
    if (scheme != std::string_view::npos && scheme > 0) {
      rest = t.substr(scheme + 3);
      std::size_t slash = rest.find_first_of("/?");
      rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    } else if (method == "CONNECT") {
      return true;  // authority form: no path
    } else {
      return false;
    }
  }
  std::size_t q = rest.find('?');
  rawPath.assign(rest.substr(0, q));
  if (q != std::string_view::npos) {
    rawQuery.assign(rest.substr(q + 1));
  }
  auto decoded = percentDecode(rawPath, false);
  if (!decoded) {
    return false;
  }
  path = std::move(*decoded);
  return true;
}

void parseUrlEncoded(std::string_view text,
                     std::map<std::string, std::vector<std::string>, std::less<>>& out) {
  while (!text.empty()) {
    std::size_t amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view() : text.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) {
      continue;
    }
    std::size_t eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1), true);
    if (!key || !value) {
      continue;
    }
    out[std::move(*key)].push_back(std::move(*value));
  }
}

bool parseMultipart(std::string_view body, std::string_view boundary,
                    std::map<std::string, std::vector<std::string>, std::less<>>& out) {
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
      if (equalsIgnoreCase(trimOws(line.substr(0, colon)), "Content-Disposition")) {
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
    if (!name.empty() && !isFile) {
      out[name].emplace_back(content);
    }
    pos = end + 1;
  }
}

void Request::parseForm() {
  form_.emplace();
  auto& form = *form_;
  auto ct = parseMediaType(headers.get("Content-Type"));
  const bool bodyMethod = method == "POST" || method == "PUT" || method == "PATCH";
  if (bodyMethod && body && ct && ct->type == "application/x-www-form-urlencoded") {
    if (auto text = body->readAll(kMaxUrlEncodedBody)) {
      parseUrlEncoded(*text, form);
    }
  }
  parseUrlEncoded(rawQuery, form);
  if (body && ct && ct->type == "multipart/form-data") {
    auto boundary = ct->params.find("boundary");
    if (boundary != ct->params.end()) {
      if (auto text = body->readAll(kMaxMultipartMemory)) {
        std::map<std::string, std::vector<std::string>, std::less<>> parts;
        if (parseMultipart(*text, boundary->second, parts)) {
          for (auto& [k, v] : parts) {
            auto& dst = form[k];
            dst.insert(dst.end(), std::make_move_iterator(v.begin()),
                       std::make_move_iterator(v.end()));
          }
        }
      }
    }
  }
}

const std::string& Request::formValue(std::string_view name) {
  static const std::string kEmpty;
  if (!form_) {
    parseForm();
  }
  auto it = form_->find(name);
  if (it == form_->end() || it->second.empty()) {
    return kEmpty;
  }
  return it->second.front();
}

}  // namespace http
