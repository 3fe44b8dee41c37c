// Diagnostic lines on standard error, with one process-wide threshold.
#pragma once

#include <cerrno>
#include <string>
#include <string_view>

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

// Text from a file name, a peer or a user made fit for one line of a log or
// a terminal: control bytes (C0 and DEL), C1 controls, backslashes and
// invalid UTF-8 are shown as escapes (\n, \r, \t, \\, \xNN, \u00NN), so a name can neither forge a line nor steer a
// terminal. Every other name comes back unchanged.
std::string escape_name(std::string_view text);

// The text of an errno value, as strerror gives it.
std::string errno_text(int err);

// The one place an errno becomes text: "message: strerror(err)" on standard
// error (a "perror" line). err defaults to the current errno, which is kept.
void log_errno(const char *message, int err = errno);
// "message: <escaped name>: strerror(err)", for a line that names a file.
void log_errno(const char *message, std::string_view name, int err = errno);

}  // namespace tarnwell
