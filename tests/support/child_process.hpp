// A program run in the background, for tests that must act while it runs
// and check that it ends by itself.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string>
#include <vector>

namespace tarnwell::test {

class ChildProcess {
 public:
  // argv[0] is a path. Standard input is /dev/null; standard output and
  // error go to files that out() and err() read back.
  explicit ChildProcess(std::vector<std::string> argv, std::string cwd = "");
  ~ChildProcess();  // SIGKILL to its whole process group if still running
  ChildProcess(const ChildProcess &) = delete;
  ChildProcess &operator=(const ChildProcess &) = delete;

  bool start();
  pid_t pid() const { return pid_; }
  // Exit status, or 128 + signal; -1 while it still runs after timeout_ms.
  // Once it has ended, returns the same status again.
  int wait_exit(int timeout_ms);
  void kill_now();  // SIGKILL and reap; the status becomes 128 + 9
  std::string out() const;
  std::string err() const;

 private:
  std::vector<std::string> argv_;
  std::string cwd_;
  std::string out_path_;
  std::string err_path_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Processes whose parent is pid, zombies included: a child that has ended
// but that its parent has not reaped still counts.
std::vector<pid_t> child_pids(pid_t pid);
// Polls until pid has exactly count children; false at the deadline.
bool wait_for_children(pid_t pid, std::size_t count, int timeout_ms);

}  // namespace tarnwell::test
