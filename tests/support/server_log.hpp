// What the programs write to standard error, as lines to compare as text,
// and a server that counts as started once its log says where it listens.
#pragma once

#include <poll.h>

#include <chrono>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "test_support.hpp"

namespace tarnwell::test {

// The lines of text with the time of each log line dropped, so that
// "2024-03-05 14:07:09 [WARN]: x" reads "[WARN]: x", and a line ended
// "\r\n" ends with its text. OpenSSL's own
// "SSL error:" lines, whose wording is the library's, are left out unless
// asked for, with the line naming the connection that a server writes
// after each.
inline std::vector<std::string> log_lines(const std::string &text, bool keep_ssl_errors = false) {
  static const std::regex stamp(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} (\[[A-Z]+\]: ))");
  std::vector<std::string> lines;
  std::istringstream in(text);
  bool dropped = false;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();  // ssh ends its lines so
    line = std::regex_replace(line, stamp, "$1");
    const bool connection_line = line.rfind("[ERROR]:   ", 0) == 0;
    if (dropped && connection_line) continue;
    dropped = !keep_ssl_errors && line.rfind("[ERROR]: SSL error: ", 0) == 0;
    if (!dropped) lines.push_back(line);
  }
  return lines;
}

inline std::string joined(const std::vector<std::string> &lines) {
  std::string out;
  for (const std::string &l : lines) out += l + "\n";
  return out;
}

// tarnwell-server with "-p <port>" and args, in cwd, on a free port. Unlike
// ServerProcess it waits for the "Listening on" line, so it also serves a
// server bound to an IPv6 address, and its log can be read line by line
// from the start.
class LoggedServer {
 public:
  explicit LoggedServer(std::vector<std::string> args = {}, std::string cwd = "")
      : args_(std::move(args)), cwd_(std::move(cwd)) {}

  // True once the server listens. A port taken before the server could
  // bind it is replaced, a few times.
  bool start() {
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_port();
      std::vector<std::string> argv = {server_bin(), "-p", std::to_string(port_)};
      argv.insert(argv.end(), args_.begin(), args_.end());
      process_ = std::make_unique<ChildProcess>(argv, cwd_);
      if (!process_->start()) return false;
      if (wait_for("[INFO]: Listening on ")) return true;
      if (process_->wait_exit(0) < 0 ||
          log().find("Could not bind server: Address already in use") == std::string::npos)
        return false;
    }
    return false;
  }
  int port() const { return port_; }
  std::string log() const { return process_ ? process_->err() : ""; }
  std::vector<std::string> lines() const { return log_lines(log()); }
  // Polls until the log holds text, or the deadline passes.
  bool wait_for(const std::string &text, int timeout_ms = 10000) const { return wait_for_count(text, 1, timeout_ms); }
  // Polls until the log holds text at least count times.
  bool wait_for_count(const std::string &text, int count, int timeout_ms = 10000) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
    const auto seen = [&] {
      const std::string l = log();
      int n = 0;
      for (std::size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1)) ++n;
      return n >= count;
    };
    for (;;) {
      if (seen()) return true;
      if (process_ && process_->wait_exit(0) >= 0) return seen();
      if (std::chrono::steady_clock::now() >= deadline) return false;
      ::poll(nullptr, 0, 10);
    }
  }

 private:
  std::vector<std::string> args_;
  std::string cwd_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> process_;
};

}  // namespace tarnwell::test
