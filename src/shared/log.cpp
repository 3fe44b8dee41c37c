#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>

namespace tarnwell {

namespace {
std::atomic<int> current_log_level{LOG_LEVEL_WARNING};
const char *const log_level_strings[] = {"DEBUG", "INFO", "WARN", "ERROR"};

// The connection text of log_set_connection; read only for warnings and
// errors, so the lock is never on a busy path.
std::mutex connection_lock;
std::string connection_text;

std::string connection() {
  std::lock_guard<std::mutex> g(connection_lock);
  return connection_text;
}

// "YYYY-MM-DD hh:mm:ss [LEVEL]: " for now; empty on failure.
std::string line_prefix(LogLevel level) {
  char prefix[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d [%s]: ", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, log_level_strings[level]);
  return n < 0 ? std::string() : std::string(prefix, static_cast<std::size_t>(n));
}

void write_line(LogLevel level, const char *format, va_list args) {
  // Clamped first because line_prefix indexes log_level_strings with it: a level of 7 is labelled
  // ERROR.
  if (level < LOG_LEVEL_DEBUG || level > LOG_LEVEL_ERROR) level = LOG_LEVEL_ERROR;
  va_list again;
  // The sizing pass below uses up args, so the second pass needs its own copy, which each way out
  // must va_end.
  va_copy(again, args);
  int m = std::vsnprintf(nullptr, 0, format, args);
  std::string line;
  try {
    const std::string prefix = line_prefix(level);
    if (prefix.empty()) {
      va_end(again);
      return;
    }
    line = prefix;
    const std::size_t n = line.size();
    if (m > 0) {
      // The extra byte is for the NUL that vsnprintf writes: with a 28-byte prefix and a 5-byte
      // message the line grows to 34, then shrinks to 33.
      line.resize(n + static_cast<std::size_t>(m) + 1);
      std::vsnprintf(line.data() + n, static_cast<std::size_t>(m) + 1, format, again);
      line.resize(line.size() - 1);
    }
    line.push_back('\n');
    if (level >= LOG_LEVEL_WARNING) {
      const std::string context = connection();
      if (!context.empty()) line += prefix + "  " + context + "\n";
    }
  } catch (...) {
    va_end(again);
    return;
  }
  va_end(again);
  // One write per line (and its connection line), so lines of two threads
  // never interleave.
  std::fflush(stderr);
  std::size_t off = 0;
  // A short write resumes at off; an error or a zero result drops the rest.
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

}  // namespace

void set_log_level(LogLevel level) { current_log_level.store(level, std::memory_order_relaxed); }

LogLevel get_log_level() { return static_cast<LogLevel>(current_log_level.load(std::memory_order_relaxed)); }

bool log_enabled(LogLevel level) { return level >= current_log_level.load(std::memory_order_relaxed); }

void log_message(LogLevel level, const char *format, ...) {
  if (!log_enabled(level)) return;
  va_list args;
  va_start(args, format);
  write_line(level, format, args);
  va_end(args);
}

void log_notice(const char *format, ...) {
  if (!log_enabled(LOG_LEVEL_WARNING)) return;
  va_list args;
  va_start(args, format);
  // Tested as WARNING but written as INFO, so it passes the default threshold yet gets no
  // connection line.
  write_line(LOG_LEVEL_INFO, format, args);
  va_end(args);
}

void log_set_connection(std::string text) {
  std::lock_guard<std::mutex> g(connection_lock);
  connection_text = std::move(text);
}

namespace {

// Length of the well-formed UTF-8 sequence at p (1 to 4), or 0.
std::size_t utf8_length(const unsigned char *p, std::size_t left, std::uint32_t *cp) {
  const unsigned char b = p[0];
  std::size_t n;
  std::uint32_t c, min;
  if (b < 0x80) {
    *cp = b;
    return 1;
  } else if ((b & 0xe0) == 0xc0) {
    n = 2, c = b & 0x1f, min = 0x80;
  } else if ((b & 0xf0) == 0xe0) {
    n = 3, c = b & 0x0f, min = 0x800;
  } else if ((b & 0xf8) == 0xf0) {
    n = 4, c = b & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < n) return 0;
  for (std::size_t i = 1; i < n; i++) {
    if ((p[i] & 0xc0) != 0x80) return 0;
    c = (c << 6) | (p[i] & 0x3f);
  }
  // Overlong forms, surrogates and values past Unicode are not text.
  if (c < min || c > 0x10ffff || (c >= 0xd800 && c <= 0xdfff)) return 0;
  *cp = c;
  return n;
}

}  // namespace

std::string escape_name(std::string_view text) {
  static const char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size());
  const auto *p = reinterpret_cast<const unsigned char *>(text.data());
  std::size_t i = 0;
  while (i < text.size()) {
    std::uint32_t cp = 0;
    const std::size_t n = utf8_length(p + i, text.size() - i, &cp);
    if (n == 0) {
      out += "\\x";
      out.push_back(hex[p[i] >> 4]);
      out.push_back(hex[p[i] & 15]);
      i++;
      continue;
    }
    if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp < 0x20 || cp == 0x7f) {
      out += "\\x";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
    } else if (cp >= 0x80 && cp <= 0x9f) {
      out += "\\u00";
      out.push_back(hex[cp >> 4]);
      out.push_back(hex[cp & 15]);
    } else {
      out.append(text.substr(i, n));
    }
    i += n;
  }
  return out;
}

std::string errno_text(int err) {
  char buf[256];
  // The GNU strerror_r may return a static string instead of filling buf.
  const char *s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string();
}

void log_errno(const char *message, int err) {
  std::string line = message ? std::string(message) + ": " : std::string();
  line += errno_text(err);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  errno = err;
}

void log_errno(const char *message, std::string_view name, int err) {
  std::string line = message ? std::string(message) + ": " : std::string();
  line += escape_name(name);
  line += ": ";
  line += errno_text(err);
  line.push_back('\n');
  std::fputs(line.c_str(), stderr);
  errno = err;
}

}  // namespace tarnwell
