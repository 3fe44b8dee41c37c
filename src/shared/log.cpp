#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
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
  if (level < LOG_LEVEL_DEBUG || level > LOG_LEVEL_ERROR) level = LOG_LEVEL_ERROR;
  va_list again;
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
  write_line(LOG_LEVEL_INFO, format, args);
  va_end(args);
}

void log_set_connection(std::string text) {
  std::lock_guard<std::mutex> g(connection_lock);
  connection_text = std::move(text);
}

}  // namespace tarnwell
