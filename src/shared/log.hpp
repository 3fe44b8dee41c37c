// Diagnostic lines on standard error, with one process-wide threshold.
#pragma once

#include <string>

namespace tarnwell {

enum LogLevel {
  LOG_LEVEL_DEBUG = 0,
  LOG_LEVEL_INFO = 1,
  LOG_LEVEL_WARNING = 2,
  LOG_LEVEL_ERROR = 3,
};

void set_log_level(LogLevel level);
LogLevel get_log_level();
// True when a line at this level would be written; lets callers skip work.
bool log_enabled(LogLevel level);

// "YYYY-MM-DD hh:mm:ss [LEVEL]: message\n" in local time, when level is at or
// above the threshold. Whole lines are written with one call, so lines of two
// threads never interleave.
void log_message(LogLevel level, const char *format, ...) __attribute__((format(printf, 2, 3)));

// A line for the operator of a server (it started, a connection ended),
// labelled INFO but shown at the default threshold too: only a threshold
// above WARNING drops it.
void log_notice(const char *format, ...) __attribute__((format(printf, 1, 2)));

// Names the connection this process serves, as "client <address>" and
// more. While it is set, every warning and error line is followed, in the
// same write, by a line "  <text>", so that each can be told apart from the
// lines of other connections in one log. Empty clears it. Any thread.
void log_set_connection(std::string text);

}  // namespace tarnwell
