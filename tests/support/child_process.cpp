/*
 * Runs a program in the background with its output in temporary files, and looks up child
 * processes in /proc. pid_ is positive from a successful start() until the child has been reaped
 * by wait_exit() or kill_now(), and -1 otherwise; status_ keeps the result after that. The
 * destructor kills what still runs before it removes the output files.
 */
#include "child_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "test_support.hpp"

extern char **environ;

namespace tarnwell::test {

namespace {

using Clock = std::chrono::steady_clock;

// mkostemp fills in the X's in place, hence the writable, terminated copy. The empty file stays
// for start() to reopen by name; an empty result makes start() return false.
std::string temp_file(const char *tag) {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwell-" + tag + "-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "mkostemp failed: " << std::strerror(errno);
    return "";
  }
  ::close(fd);
  return buf.data();
}

}  // namespace

ChildProcess::ChildProcess(std::vector<std::string> argv, std::string cwd)
    : argv_(std::move(argv)), cwd_(std::move(cwd)), out_path_(temp_file("out")), err_path_(temp_file("err")) {}

ChildProcess::~ChildProcess() {
  kill_now();
  if (!out_path_.empty()) ::unlink(out_path_.c_str());
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

bool ChildProcess::start() {
  if (pid_ > 0 || argv_.empty() || out_path_.empty() || err_path_.empty()) return false;
  // Everything the child needs is built before fork: other threads of the
  // test may hold locks that the child would wait on forever.
  std::vector<char *> cargv = as_argv(argv_);
  int null_fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  int out_fd = ::open(out_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  // If an open failed, no fork happens and -1 takes the same way out as a failed fork, after the
  // descriptors are closed.
  pid_t pid = null_fd >= 0 && out_fd >= 0 && err_fd >= 0 ? ::fork() : -1;
  if (pid == 0) {
    child_reset_signals();
    ::setpgid(0, 0);
    // The copies made by dup2 lose close-on-exec and survive execve, while the originals close by
    // themselves.
    if (::dup2(null_fd, 0) < 0 || ::dup2(out_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail("dup2");
    if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) child_fail("chdir");
    ::execve(cargv[0], cargv.data(), environ);
    child_fail(cargv[0]);
  }
  for (int fd : {null_fd, out_fd, err_fd})
    if (fd >= 0) ::close(fd);
  if (pid < 0) return false;
  pid_ = pid;
  status_ = -1;
  return true;
}

// The deadline is checked after waitpid, so a timeout of 0 still collects a child that has already
// ended.
int ChildProcess::wait_exit(int timeout_ms) {
  if (pid_ <= 0) return status_;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      pid_ = -1;
      status_ = decode_status(st);
      return status_;
    }
    if (w < 0 && errno != EINTR) {
      pid_ = -1;
      return status_;
    }
    // pid_ stays set, so a later call can go on waiting.
    if (Clock::now() >= deadline) return -1;
    ::poll(nullptr, 0, 10);
  }
}

// The child made itself leader of a process group, so the negative pid also reaches processes it
// started that stayed in the group. The second kill covers a child that has not got as far as
// setpgid.
void ChildProcess::kill_now() {
  if (pid_ <= 0) return;
  ::kill(-pid_, SIGKILL);
  ::kill(pid_, SIGKILL);
  int st = 0;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
  status_ = 128 + SIGKILL;
}

std::string ChildProcess::out() const { return read_file(out_path_); }
std::string ChildProcess::err() const { return read_file(err_path_); }

std::vector<pid_t> child_pids(pid_t pid) {
  std::vector<pid_t> out;
  DIR *d = ::opendir("/proc");
  if (!d) return out;
  while (dirent *e = ::readdir(d)) {
    char *end = nullptr;
    long p = std::strtol(e->d_name, &end, 10);
    // Keeps the numeric entries, which are the processes; "self" or "meminfo" fail here.
    if (end == e->d_name || *end != '\0') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // The process may have ended since readdir returned its name.
    if (!std::getline(in, line)) continue;
    // The name in parentheses may hold spaces; the fields after it do not.
    std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    // For "42 (a b) S 7 ..." the scan starts after the last ')' and reads state S and parent 7.
    if (std::sscanf(line.c_str() + close + 1, " %c %ld", &state, &ppid) == 2 && ppid == pid)
      out.push_back(static_cast<pid_t>(p));
  }
  ::closedir(d);
  return out;
}

bool wait_for_children(pid_t pid, std::size_t count, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (child_pids(pid).size() == count) return true;
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
}

}  // namespace tarnwell::test
