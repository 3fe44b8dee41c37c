#include "log.hpp"

#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <string>

namespace tarnwell {

namespace {
std::atomic<int> current_log_level{LOG_LEVEL_WARNING};
const char *const log_level_strings[] = {"DEBUG", "INFO", "WARN", "ERROR"};
}  // namespace

void set_log_level(LogLevel level) { current_log_level.store(level, std::memory_order_relaxed); }

LogLevel get_log_level() { return static_cast<LogLevel>(current_log_level.load(std::memory_order_relaxed)); }

bool log_enabled(LogLevel level) { return level >= current_log_level.load(std::memory_order_relaxed); }

void log_message(LogLevel level, const char *format, ...) {
  if (!log_enabled(level)) return;
  if (level < LOG_LEVEL_DEBUG || level > LOG_LEVEL_ERROR) level = LOG_LEVEL_ERROR;

  char prefix[64];
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  int n = std::snprintf(prefix, sizeof prefix, "%04d-%02d-%02d %02d:%02d:%02d [%s]: ", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, log_level_strings[level]);
  if (n < 0) return;

  va_list args;
  va_start(args, format);
  va_list again;
  va_copy(again, args);
  int m = std::vsnprintf(nullptr, 0, format, args);
  va_end(args);
  std::string line;
  try {
    line.assign(prefix, static_cast<std::size_t>(n));
    if (m > 0) {
      line.resize(static_cast<std::size_t>(n) + static_cast<std::size_t>(m) + 1);
      std::vsnprintf(line.data() + n, static_cast<std::size_t>(m) + 1, format, again);
      line.resize(line.size() - 1);
    }
    line.push_back('\n');
  } catch (...) {
    va_end(again);
    return;
  }
  va_end(again);
  // One write per line, so lines of two threads never interleave.
  std::fflush(stderr);
  std::size_t off = 0;
  while (off < line.size()) {
    ssize_t w = ::write(STDERR_FILENO, line.data() + off, line.size() - off);
    if (w <= 0) break;
    off += static_cast<std::size_t>(w);
  }
}

}  // namespace tarnwell
