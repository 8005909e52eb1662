// Process log lines on standard error.
#include "server/log.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "store/store.h"

namespace server {

namespace {

// Builds log lines and writes them to standard error. logLine, logEvent and fatal go through
// formatted(), which reads the clock and picks the text or JSON builder by this shared format, and
// then hand the finished line to write(). Lines are built before the write lock is taken, so
// threads wait for each other only while writing.
std::atomic<LogFormat> format{LogFormat::kText};

std::string_view levelName(Level level) {
  switch (level) {
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
    case Level::kInfo:
      break;
  }
  return "info";
}

// A field's value as it stands in a default line: bare when it is plain printable ASCII
// without spaces, quotes or "=", so that no value can pass for another field or line.
void appendTextValue(std::string& out, std::string_view value) {
  // An empty value does not count as plain, so it goes through quotedForLog too.
  bool plain = !value.empty();
  for (char c : value) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f || c == '"' || c == '\\' || c == '=') {
      plain = false;
      break;
    }
  }
  if (plain) {
    out.append(value);
  } else {
    out.append(store::quotedForLog(value));
  }
}

// `text` as a JSON string; bytes that are not UTF-8 are kept as \u00XX of their value so that
// the line stays valid JSON whatever a client sent.
void appendJsonString(std::string& out, std::string_view text) {
  out.push_back('"');
  std::size_t i = 0;
  auto hex = [&](unsigned value) {
    char buf[8];
    std::snprintf(buf, sizeof buf, "\\u%04x", value);
    out.append(buf);
  };
  while (i < text.size()) {
    // Where char is signed, bytes from 0x80 up would be negative without the cast and land in the
    // control character branch.
    auto u = static_cast<unsigned char>(text[i]);
    if (u == '"' || u == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(u));
      ++i;
    } else if (u == '\n') {
      out.append("\\n");
      ++i;
    } else if (u == '\t') {
      out.append("\\t");
      ++i;
    } else if (u < 0x20 || u == 0x7f) {
      hex(u);
      ++i;
    } else if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      ++i;
    } else {
      // A well-formed UTF-8 sequence passes whole; any other byte is escaped alone.
      std::size_t n = u >= 0xf0 && u < 0xf5 ? 4 : u >= 0xe0 ? 3 : u >= 0xc2 && u < 0xe0 ? 2 : 0;
      // A sequence cut short by the end of the text fails here, before the loop could read past
      // it.
      bool ok = n != 0 && i + n <= text.size();
      for (std::size_t k = 1; ok && k < n; ++k) {
        ok = (static_cast<unsigned char>(text[i + k]) & 0xc0) == 0x80;
      }
      if (ok && n == 3) {
        auto b1 = static_cast<unsigned char>(text[i + 1]);
        // Refuses overlong forms (0xe0 followed by less than 0xa0) and UTF-16 surrogates: 0xed
        // 0xa0 0x80 would decode to U+D800.
        ok = !(u == 0xe0 && b1 < 0xa0) && !(u == 0xed && b1 >= 0xa0);
      } else if (ok && n == 4) {
        auto b1 = static_cast<unsigned char>(text[i + 1]);
        // The same for four bytes: 0xf0 followed by less than 0x90 is overlong, and 0xf4 followed
        // by 0x90 or more lies beyond U+10FFFF.
        ok = !(u == 0xf0 && b1 < 0x90) && !(u == 0xf4 && b1 >= 0x90);
      }
      if (ok) {
        out.append(text.substr(i, n));
        i += n;
      } else {
        hex(u);
        ++i;
      }
    }
  }
  out.push_back('"');
}

void write(const std::string& line) {
  static std::mutex writeMu;
  // Held until the whole line is out, because one line may take several system calls.
  std::lock_guard lock(writeMu);
  std::string_view rest = line;
  while (!rest.empty()) {
    ssize_t n = ::write(STDERR_FILENO, rest.data(), rest.size());
    // An error ends the loop and drops the rest of the line, so a failing descriptor cannot keep
    // it spinning under the lock.
    if (n <= 0) {
      break;
    }
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string formatted(Level level, std::string_view message, std::initializer_list<Field> fields) {
  auto now = std::chrono::system_clock::now();
  if (format.load(std::memory_order_relaxed) == LogFormat::kJson) {
    return formatJsonLine(now, level, message, fields);
  }
  // The level is not passed on: it appears only in JSON lines.
  return formatTextLine(std::chrono::system_clock::to_time_t(now), message, fields);
}

}  // namespace

std::expected<LogFormat, std::string> parseLogFormat(std::string_view text) {
  if (text.empty() || text == "text") {
    return LogFormat::kText;
  }
  if (text == "json") {
    return LogFormat::kJson;
  }
  return std::unexpected("LOG_FORMAT: \"text\" or \"json\", not " + store::quotedForLog(text));
}

void setLogFormat(LogFormat f) { format.store(f, std::memory_order_relaxed); }

std::string formatLogLine(std::time_t t, std::string_view message) {
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char stamp[80];
  std::snprintf(stamp, sizeof stamp, "%04d/%02d/%02d %02d:%02d:%02d ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string line(stamp);
  line.append(message);
  // The stamp ends in a space, so back() has a character to read even when the message is empty.
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  return line;
}

std::string formatTextLine(std::time_t t, std::string_view message,
                           std::initializer_list<Field> fields) {
  if (fields.size() == 0) {
    return formatLogLine(t, message);
  }
  std::string text(message);
  for (const Field& f : fields) {
    text.push_back(' ');
    // The name is written as it is; only the value gets quoted, so a name must hold no space or
    // "=".
    text.append(f.name);
    text.push_back('=');
    appendTextValue(text, f.value);
  }
  return formatLogLine(t, text);
}

std::string formatJsonLine(std::chrono::system_clock::time_point t, Level level,
                           std::string_view message, std::initializer_list<Field> fields) {
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
  // 1500 ms after the epoch splits into second 1 here and ".500" in the stamp.
  std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  ::gmtime_r(&seconds, &tm);
  char stamp[64];
  std::snprintf(stamp, sizeof stamp, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900,
                tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec,
                static_cast<int>(ms % 1000));
  std::string line = "{\"time\":\"";
  line.append(stamp);
  line.append("\",\"level\":\"");
  line.append(levelName(level));
  line.append("\",\"msg\":");
  // Line feeds at the end would otherwise show up as \n inside "msg"; the one that ends the line
  // is added after the closing brace.
  while (!message.empty() && message.back() == '\n') {
    message.remove_suffix(1);
  }
  appendJsonString(line, message);
  // Values are written as JSON strings, numbers included. A field named "time", "level" or "msg"
  // would repeat a member already on the line.
  for (const Field& f : fields) {
    line.push_back(',');
    appendJsonString(line, f.name);
    line.push_back(':');
    appendJsonString(line, f.value);
  }
  line.append("}\n");
  return line;
}

void logLine(std::string_view message) { write(formatted(Level::kInfo, message, {})); }

void logEvent(Level level, std::string_view message, std::initializer_list<Field> fields) {
  write(formatted(level, message, fields));
}

void fatal(std::string_view message) {
  write(formatted(Level::kError, message, {}));
  // _Exit runs no destructors or exit handlers and need not flush stdio; the line is already out,
  // since write() goes straight to the descriptor.
  std::_Exit(1);
}

}  // namespace server
