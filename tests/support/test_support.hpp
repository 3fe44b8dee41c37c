// Fixtures shared by the unit and end-to-end tests.
#pragma once

#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace tarnwell::test {

// Paths of the built programs.
std::string client_bin();
std::string server_bin();

// A fresh directory under $TMPDIR (or /tmp), removed with its contents.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir &) = delete;
  TempDir &operator=(const TempDir &) = delete;
  const std::string &path() const { return path_; }
  std::string sub(std::string_view rel) const;  // path_ + "/" + rel

 private:
  std::string path_;
};

// A source tree and a destination under one temp dir. The server writes the
// sent (absolute) source path below the destination: received() is where
// the source lands.
struct Site {
  TempDir tmp;
  std::string src = tmp.sub("src");
  std::string dst = tmp.sub("dst");
  std::string received() const { return dst + src; }
};

// Writes contents at path, creating parent directories; sets the mode.
void write_file(const std::string &path, std::string_view contents, mode_t mode = 0644);
std::string read_file(const std::string &path);
// Deterministic pseudo-random bytes.
std::string random_bytes(std::size_t n, std::uint32_t seed);
bool path_exists(const std::string &path);
// Removes a tree (rm -rf semantics, no symlink following).
void remove_tree(const std::string &path);

struct RunResult {
  int status = -1;  // exit status, or 128 + signal
  std::string out;
  std::string err;
};
// Runs argv[0] (a path) with argv, the current environment plus env entries
// ("NAME=value"; "NAME=" with no value after '=' is kept as empty; "-NAME"
// removes it), stdin_data on standard input, in cwd if given.
RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env = {},
                      std::string_view stdin_data = {}, const std::string &cwd = "");

// Runs the built client with flags, then "--server-port <port> src dst".
RunResult run_client(const std::vector<std::string> &flags, int port, const std::string &src, const std::string &dst);

// The start of an argv that runs the built client where permission bits
// stop it: itself when not root; as root, a copy in tmp (made traversable)
// run as the unprivileged user uid (65534 unless given). Empty, with *why,
// when that user cannot run it here.
std::vector<std::string> unprivileged_client(const TempDir &tmp, std::string *why, unsigned uid = 65534);

// A socket connected to 127.0.0.1:port, or -1.
int connect_loopback(int port);

// A loopback TCP port that nothing listens on right now.
int free_port();
// Polls until something accepts on 127.0.0.1:port, or the deadline passes.
bool wait_for_port(int port, int timeout_ms = 10000);

// A tarnwell-server child process listening on a free loopback port.
class ServerProcess {
 public:
  // extra_args go after "-p <port>"; cwd is the server's working directory.
  explicit ServerProcess(std::vector<std::string> extra_args = {}, std::string cwd = "");
  ~ServerProcess();  // SIGKILL if still running
  ServerProcess(const ServerProcess &) = delete;
  ServerProcess &operator=(const ServerProcess &) = delete;
  bool start();  // true once the port accepts connections
  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  void signal(int sig);
  int wait_exit(int timeout_ms = 10000);  // exit status, 128+sig, or -1 on timeout
  std::string stderr_text() const;        // what the server wrote to stderr so far

 private:
  std::vector<std::string> args_;
  std::string cwd_;
  std::string err_path_;
  int port_ = 0;
  pid_t pid_ = -1;
};

// Compares two trees: the set of relative paths, file contents, and when
// asked the permission bits and the modification second. Empty when equal,
// otherwise a readable description of the first differences.
std::string compare_trees(const std::string &a, const std::string &b, bool check_mode = false,
                          bool check_mtime = false);

// Every path below root, relative to it, sorted; links are not followed.
std::vector<std::string> tree_paths(const std::string &root);

// Sets a file's modification time (access time left alone); fails the test on error.
void set_mtime(const std::string &path, std::int64_t sec, long nsec);

// Everything send(fd) writes to one end of a socketpair, read whole at the
// other end after it shuts its side down. Expects send's result to be expect_ok.
std::string wire_bytes(const std::function<bool(int)> &send, bool expect_ok = true);
// The 8 little-endian bytes of v.
std::string le64(std::uint64_t v);

// Sets or clears the immutable attribute, which even root cannot delete
// past. False when the file system or the privileges do not allow it.
bool set_immutable(const std::string &path, bool on);

// True for an existing directory with no entries.
bool dir_is_empty(const std::string &path);

// One zstd frame of in whose header leaves the content size out, as a
// streaming producer without a pledged size writes it.
std::string zstd_frame_without_size(const std::string &in);

// The same bytes as a vector, send's result expected to be true.
std::vector<std::uint8_t> wire_vector(const std::function<bool(int)> &send);
// Everything fd gives until its writer closes.
std::vector<std::uint8_t> drain_fd(int fd);

// A connected AF_UNIX socketpair (SOCK_STREAM or SOCK_SEQPACKET), closed on
// destruction.
struct SocketPair {
  explicit SocketPair(int type = SOCK_STREAM);
  ~SocketPair();
  SocketPair(const SocketPair &) = delete;
  SocketPair &operator=(const SocketPair &) = delete;
  // Closes a now, so that b reads its end.
  void close_a();
  int a = -1;
  int b = -1;
};

// For starting programs from a forked child.
// Exit status of a waitpid status: the code, 128 + signal, or -1.
int decode_status(int wstatus);
// argv form of strings, null-terminated; points into strings.
std::vector<char *> as_argv(std::vector<std::string> &strings);
// In a forked child: "what: strerror(errno)" on fd 2 with raw writes, then _exit(127).
[[noreturn]] void child_fail(const char *what);
// In a forked child: the signal state a fresh program expects, and death with the parent.
void child_reset_signals();

// Polls done every 20 ms until it holds or timeout_ms pass; whether it held.
bool eventually(const std::function<bool()> &done, int timeout_ms = 30000);
bool contains(const std::string &text, const std::string &part);

// Whether two files hold the same bytes, read a piece at a time.
bool same_contents(const std::string &a, const std::string &b);

}  // namespace tarnwell::test
