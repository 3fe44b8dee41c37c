/*
 * Gives the tests their temporary files, child processes, ports, captured wire bytes and tree
 * comparisons. Child processes follow one pattern: arguments and environment are built before
 * fork, the child resets its signals and redirects its streams, and the parent polls against a
 * deadline and reaps it. Readiness of a server is read from /proc, not probed by connecting. Many
 * helpers record a gtest failure themselves and then return an empty or negative value, so a
 * caller can carry on without a check of its own. The descriptors and pids kept here become -1
 * once closed or reaped, which guards against using them twice.
 */
#include "test_support.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zstd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <thread>

extern char **environ;

namespace tarnwell::test {

namespace {

using Clock = std::chrono::steady_clock;

// A child that outlives this bound is killed, so a hung program fails its
// test instead of stalling the whole suite.
constexpr int RUN_DEADLINE_MS = 300000;

// Resetting to -1 makes a second call harmless, and run_program relies on it: its loop treats -1
// as a stream that has ended.
void close_fd(int &fd) {
  if (fd >= 0) {
    ::close(fd);
    fd = -1;
  }
}

// Short pause between polls of a condition that has no descriptor to wait on.
void poll_pause() { ::poll(nullptr, 0, 10); }

// Creates each prefix in turn. For "/a/b" the first search finds the slash at 2 and makes "/a",
// the next finds none and makes "/a/b". A prefix that already exists is accepted.
bool make_dirs(const std::string &path) {
  if (path.empty()) return true;
  std::string cur;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    std::size_t next = path.find('/', pos + 1);
    cur = path.substr(0, next);
    pos = next;
    if (cur.empty() || cur == "/") continue;
    if (::mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// "/a/f" gives "/a", "/f" gives "/", and a bare "f" gives "", which write_file takes to mean that
// there is nothing to create.
std::string parent_of(const std::string &path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// The environment of a child: the current one with the caller's changes.
std::vector<std::string> build_env(const std::vector<std::string> &changes) {
  // A change is "NAME=value" to set a variable or "-NAME" to remove it; an entry that fits neither
  // form is ignored.
  std::vector<std::string> env;
  for (char **e = environ; e && *e; ++e) env.emplace_back(*e);
  auto drop = [&env](const std::string &name) {
    std::erase_if(env, [&name](const std::string &entry) {
      // The '=' must follow the name directly, so dropping "PATH" leaves "PATHX=1" alone. The size
      // test comes first and keeps the index in range.
      return entry.size() > name.size() && entry.compare(0, name.size(), name) == 0 && entry[name.size()] == '=';
    });
  };
  for (const std::string &c : changes) {
    if (c.empty()) continue;
    if (c[0] == '-') {
      drop(c.substr(1));
      continue;
    }
    std::size_t eq = c.find('=');
    if (eq == std::string::npos) continue;
    // Removing the old entry first leaves one entry per name, so when a name is changed twice the
    // later change wins.
    drop(c.substr(0, eq));
    env.push_back(c);
  }
  return env;
}

void ignore_sigpipe_once() {
  // Writing to a child that has closed its stdin would otherwise kill the test process with
  // SIGPIPE; ignored, it becomes an EPIPE error from write. The static initializer runs once even
  // when several threads call this.
  static const bool done = [] {
    ::signal(SIGPIPE, SIG_IGN);
    return true;
  }();
  (void)done;
}

// Inodes of TCP sockets listening on port (any local IPv4 address). When
// only_loopback_or_any is set, only 127.0.0.1 and 0.0.0.0 count.
std::set<unsigned long> listening_inodes(int port, bool only_loopback_or_any) {
  std::set<unsigned long> inodes;
  std::ifstream in("/proc/net/tcp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
    // The inode is the tenth column, so the fields before it are read only to get past them.
    if (!(ls >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >> timeout >> inode)) continue;
    if (state != "0A") continue;  // LISTEN
    std::size_t colon = local.find(':');
    if (colon == std::string::npos) continue;
    // Ports are in hexadecimal: in "0100007F:1F90" the part after the colon is 8080.
    unsigned long lport = std::strtoul(local.c_str() + colon + 1, nullptr, 16);
    if (static_cast<int>(lport) != port) continue;
    std::string addr = local.substr(0, colon);
    if (only_loopback_or_any && addr != "0100007F" && addr != "00000000") continue;
    inodes.insert(std::strtoul(inode.c_str(), nullptr, 10));
  }
  return inodes;
}

// True when process pid holds one of the sockets in inodes.
bool process_holds_socket(pid_t pid, const std::set<unsigned long> &inodes) {
  if (inodes.empty()) return false;
  std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR *d = ::opendir(dir.c_str());
  if (!d) return false;
  bool found = false;
  while (dirent *e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    char target[128];
    std::string link = dir + "/" + e->d_name;
    // readlink does not terminate the string, hence the byte kept free for it.
    ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long ino = 0;
    // A socket descriptor links to text such as "socket:[12345]", and that number is the inode
    // column of /proc/net/tcp. This is what ties a port to a process.
    if (std::sscanf(target, "socket:[%lu]", &ino) == 1 && inodes.count(ino)) {
      found = true;
      break;
    }
  }
  ::closedir(d);
  return found;
}

// mtime holds whole seconds, so differences below a second do not show up in compare_trees.
struct TreeEntry {
  mode_t mode = 0;
  time_t mtime = 0;
  std::string full;
};

void collect_tree(const std::string &root, const std::string &rel, std::map<std::string, TreeEntry> &out) {
  std::string dir = rel.empty() ? root : root + "/" + rel;
  DIR *d = ::opendir(dir.c_str());
  if (!d) return;
  // Names are gathered and the directory closed before descending, so a deep tree does not hold
  // one open descriptor per level.
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(d);
  for (const std::string &name : names) {
    // Entries are keyed by their path relative to root, which lets two trees at different places
    // be matched key by key.
    std::string r = rel.empty() ? name : rel + "/" + name;
    std::string full = root + "/" + r;
    struct stat st {};
    // lstat records a symlink as a symlink and keeps the walk from following it out of the tree or
    // into a loop.
    if (::lstat(full.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      collect_tree(root, r, out);
    } else {
      out[r] = TreeEntry{st.st_mode, st.st_mtim.tv_sec, full};
    }
  }
}

}  // namespace

int decode_status(int wstatus) {
  if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
  // Follows the shell's convention: a child killed by SIGKILL (9) gives 137.
  if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
  return -1;
}

// The pointers lead into the caller's strings, which must stay alive and unchanged until execve.
// The closing null is what execve uses to find the end.
std::vector<char *> as_argv(std::vector<std::string> &strings) {
  std::vector<char *> out;
  out.reserve(strings.size() + 1);
  for (std::string &s : strings) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

void child_fail(const char *what) {
  // errno is read first because the writes below may change it.
  const char *err = std::strerror(errno);
  [[maybe_unused]] ssize_t r = ::write(2, what, std::strlen(what));
  r = ::write(2, ": ", 2);
  r = ::write(2, err, std::strlen(err));
  r = ::write(2, "\n", 1);
  ::_exit(127);
}

// Blocked and ignored signals survive execve, so the SIGPIPE setting of run_program would
// otherwise reach the program under test. The parent-death signal fires when the thread that
// forked ends, so a child must not be expected to outlive that thread.
void child_reset_signals() {
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::signal(SIGCHLD, SIG_DFL);
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
}

std::string client_bin() { return TARNWELL_CLIENT_BIN; }
std::string server_bin() { return TARNWELL_SERVER_BIN; }

// --- TempDir -----------------------------------------------------------------

TempDir::TempDir() {
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwell-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so it needs a writable, terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (::mkdtemp(buf.data()) == nullptr) {
    ADD_FAILURE() << "mkdtemp failed: " << std::strerror(errno);
    return;
  }
  path_ = buf.data();
}

TempDir::~TempDir() {
  // path_ is empty when mkdtemp failed, and then there is nothing to remove.
  if (!path_.empty()) remove_tree(path_);
}

std::string TempDir::sub(std::string_view rel) const { return path_ + "/" + std::string(rel); }

// --- files -------------------------------------------------------------------

void write_file(const std::string &path, std::string_view contents, mode_t mode) {
  std::string parent = parent_of(path);
  if (!parent.empty() && !make_dirs(parent)) {
    ADD_FAILURE() << "cannot create " << parent << ": " << std::strerror(errno);
    return;
  }
  // The file stays private while it is being written and gets its requested mode at the end. That
  // order also lets a read-only mode such as 0444 be asked for, as the descriptor is already open
  // for writing.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) {
    ADD_FAILURE() << "cannot open " << path << ": " << std::strerror(errno);
    return;
  }
  std::size_t done = 0;
  while (done < contents.size()) {
    ssize_t w = ::write(fd, contents.data() + done, contents.size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ADD_FAILURE() << "cannot write " << path << ": " << std::strerror(errno);
      break;
    }
    // write may accept only a part, so the loop goes on from where it stopped.
    done += static_cast<std::size_t>(w);
  }
  // fchmod, not the open mode, so the umask does not change the bits.
  if (::fchmod(fd, mode) != 0) ADD_FAILURE() << "cannot chmod " << path << ": " << std::strerror(errno);
  ::close(fd);
}

// Empty when the file cannot be read.
std::string read_file(const std::string &path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    out.append(buf, static_cast<std::size_t>(r));
  }
  ::close(fd);
  return out;
}

// The same n and seed give the same bytes on every run, and a shorter request is a prefix of a
// longer one with that seed.
std::string random_bytes(std::size_t n, std::uint32_t seed) {
  // splitmix64: cheap, deterministic, and good enough that compressors and
  // delta matchers see no accidental structure.
  std::uint64_t state = 0x9E3779B97F4A7C15ULL ^ seed;
  std::string out(n, '\0');
  std::size_t i = 0;
  while (i < n) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    z ^= z >> 31;
    // Each 64-bit word is laid out low byte first whatever the machine's byte order. For n = 10
    // the first word fills 8 bytes and the second only 2.
    for (int b = 0; b < 8 && i < n; ++b, ++i) out[i] = static_cast<char>(z >> (8 * b));
  }
  return out;
}

bool path_exists(const std::string &path) {
  struct stat st {};
  // lstat makes a dangling symlink count as existing.
  return ::lstat(path.c_str(), &st) == 0;
}

void remove_tree(const std::string &path) {
  struct stat st {};
  // lstat again: a symlink to a directory is unlinked itself, and the directory it points to is
  // left alone.
  if (::lstat(path.c_str(), &st) != 0) return;
  if (!S_ISDIR(st.st_mode)) {
    ::unlink(path.c_str());
    return;
  }
  // A test may have made a directory unreadable or unwritable.
  ::chmod(path.c_str(), 0700);
  if (DIR *d = ::opendir(path.c_str())) {
    std::vector<std::string> names;
    while (dirent *e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
      names.emplace_back(e->d_name);
    }
    ::closedir(d);
    for (const std::string &name : names) remove_tree(path + "/" + name);
  }
  ::rmdir(path.c_str());
}

// --- processes ---------------------------------------------------------------

RunResult run_program(const std::vector<std::string> &argv, const std::vector<std::string> &env,
                      std::string_view stdin_data, const std::string &cwd) {
  RunResult result;
  if (argv.empty()) {
    ADD_FAILURE() << "run_program: empty argv";
    return result;
  }
  ignore_sigpipe_once();

  // Everything the child needs is built before fork: after it only
  // async-signal-safe calls are allowed, as other threads may hold locks.
  std::vector<std::string> args = argv;
  std::vector<char *> cargv = as_argv(args);
  std::vector<std::string> envs = build_env(env);
  std::vector<char *> cenv = as_argv(envs);

  // Close-on-exec keeps the parent's ends out of the child. If the child inherited the write end
  // of its own stdin, it would never see end of file there.
  int in_pipe[2], out_pipe[2], err_pipe[2];
  if (::pipe2(in_pipe, O_CLOEXEC) != 0) return result;
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    return result;
  }
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1]}) ::close(fd);
    return result;
  }

  pid_t pid = ::fork();
  if (pid < 0) {
    ADD_FAILURE() << "fork failed: " << std::strerror(errno);
    for (int fd : {in_pipe[0], in_pipe[1], out_pipe[0], out_pipe[1], err_pipe[0], err_pipe[1]}) ::close(fd);
    return result;
  }
  if (pid == 0) {
    child_reset_signals();
    // dup2 clears close-on-exec on the copies, so exactly 0, 1 and 2 pass on.
    if (::dup2(in_pipe[0], 0) < 0 || ::dup2(out_pipe[1], 1) < 0 || ::dup2(err_pipe[1], 2) < 0) child_fail("dup2");
    // Done after dup2 so that an error message lands in the captured stderr. execve then resolves
    // a relative argv[0] against the new directory and does not search PATH.
    if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) child_fail("chdir");
    ::execve(cargv[0], cargv.data(), cenv.data());
    child_fail(cargv[0]);
  }

  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  ::close(err_pipe[1]);
  // The parent must drop its copies of the child's ends, or the output pipes would never report
  // end of file. stdin is made non-blocking because a blocking write could deadlock: the child may
  // be stuck on a full stdout pipe that nobody is reading meanwhile.
  int in_fd = in_pipe[1], out_fd = out_pipe[0], err_fd = err_pipe[0];
  ::fcntl(in_fd, F_SETFL, ::fcntl(in_fd, F_GETFL) | O_NONBLOCK);
  std::size_t written = 0;
  // With no input the child sees end of file at once instead of waiting for data.
  if (stdin_data.empty()) close_fd(in_fd);

  const auto deadline = Clock::now() + std::chrono::milliseconds(RUN_DEADLINE_MS);
  bool killed = false;
  char buf[65536];
  // Only the output streams keep the loop going; input the child has not taken by then is dropped.
  while (out_fd >= 0 || err_fd >= 0) {
    pollfd fds[3];
    int n = 0;
    // Closed streams are left out of fds, so positions shift from round to round. If only stderr
    // is open, err_idx is 0 and the other two stay -1.
    int in_idx = -1, out_idx = -1, err_idx = -1;
    if (in_fd >= 0) {
      in_idx = n;
      fds[n++] = {in_fd, POLLOUT, 0};
    }
    if (out_fd >= 0) {
      out_idx = n;
      fds[n++] = {out_fd, POLLIN, 0};
    }
    if (err_fd >= 0) {
      err_idx = n;
      fds[n++] = {err_fd, POLLIN, 0};
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      if (!killed) {
        ::kill(pid, SIGKILL);
        killed = true;
      }
      left = 1000;  // collect what is left once the child is gone
    }
    int r = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<long long>(left, 1000)));
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    if (in_idx >= 0 && fds[in_idx].revents) {
      if (fds[in_idx].revents & (POLLERR | POLLHUP)) {
        close_fd(in_fd);  // the child stopped reading
      } else {
        ssize_t w = ::write(in_fd, stdin_data.data() + written, stdin_data.size() - written);
        if (w > 0)
          written += static_cast<std::size_t>(w);
        else if (w < 0 && errno != EAGAIN && errno != EINTR)
          close_fd(in_fd);
        // Closing after the last byte is how the child learns that its input is complete.
        if (written == stdin_data.size()) close_fd(in_fd);
      }
    }
    auto drain = [&](int idx, int &fd, std::string &sink) {
      // Any event leads to a read, a hangup included, because data may still sit in the pipe. Only
      // a read of 0 bytes or a real error closes the stream.
      if (idx < 0 || !fds[idx].revents) return;
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got > 0)
        sink.append(buf, static_cast<std::size_t>(got));
      else if (got == 0 || (errno != EINTR && errno != EAGAIN))
        close_fd(fd);
    };
    drain(out_idx, out_fd, result.out);
    drain(err_idx, err_fd, result.err);
  }
  close_fd(in_fd);
  close_fd(out_fd);
  close_fd(err_fd);

  // The streams may close before the child ends (it can close them itself).
  int wstatus = 0;
  // Polls instead of blocking in waitpid, so the deadline also holds for a child that closed its
  // streams but keeps running.
  for (;;) {
    pid_t w = ::waitpid(pid, &wstatus, WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) {
      // The child could not be reaped, so its exit status is unknown; -1 carries that through to
      // result.status.
      wstatus = -1;
      break;
    }
    if (!killed && Clock::now() >= deadline) {
      ::kill(pid, SIGKILL);
      killed = true;
    }
    poll_pause();
  }
  result.status = wstatus == -1 ? -1 : decode_status(wstatus);
  if (killed) result.err += "\n[run_program: killed after the deadline]\n";
  return result;
}

// --- ports -------------------------------------------------------------------

int free_port() {
  // Binding to port 0 lets the kernel choose a free port, which getsockname then reveals. The
  // socket is closed before returning, so the port is not reserved and another process may take
  // it; callers that start a server have to allow for that.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
      ::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

// Reads the kernel's table of listening sockets rather than connecting: a
// probe connection would be accepted and served, and leave an error line in
// the server's log.
bool wait_for_port(int port, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // The look comes before the deadline check, so a timeout of 0 still tests once.
    if (!listening_inodes(port, true).empty()) return true;
    if (Clock::now() >= deadline) return false;
    poll_pause();
  }
}

// --- ServerProcess -----------------------------------------------------------

ServerProcess::ServerProcess(std::vector<std::string> extra_args, std::string cwd)
    : args_(std::move(extra_args)), cwd_(std::move(cwd)) {
  // stderr goes to a file and not to a pipe, so the server cannot block on output nobody reads,
  // and stderr_text() can be called while it runs or after it has ended.
  const char *base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tarnwell-server-err-XXXXXX";
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  int fd = ::mkostemp(buf.data(), O_CLOEXEC);
  if (fd < 0) {
    ADD_FAILURE() << "mkostemp failed: " << std::strerror(errno);
    return;
  }
  ::close(fd);
  err_path_ = buf.data();
}

ServerProcess::~ServerProcess() {
  // The child makes itself a group leader only after fork, so the group may not exist yet; the
  // second kill reaches the child in that case. The wait then reaps it, so no zombie remains.
  if (pid_ > 0) {
    // The whole group: connection children of the server go with it.
    ::kill(-pid_, SIGKILL);
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  if (!err_path_.empty()) ::unlink(err_path_.c_str());
}

bool ServerProcess::start() {
  if (pid_ > 0) {
    ADD_FAILURE() << "ServerProcess::start: already running";
    return false;
  }
  // A port picked fresh may be taken by someone else before the server binds
  // it; then another is tried. A port kept from an earlier run is reused as is.
  const bool fresh = port_ == 0;
  const int attempts = fresh ? 5 : 1;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (fresh) port_ = free_port();
    // free_port reports failure as -1.
    if (port_ <= 0) return false;

    std::vector<std::string> args = {server_bin(), "-p", std::to_string(port_)};
    args.insert(args.end(), args_.begin(), args_.end());
    std::vector<char *> cargv = as_argv(args);
    std::vector<std::string> envs = build_env({});
    std::vector<char *> cenv = as_argv(envs);

    // Truncating here means that stderr_text() shows the latest launch only, not earlier attempts.
    int err_fd = ::open(err_path_.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    int null_fd = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (err_fd < 0 || null_fd < 0) {
      close_fd(err_fd);
      close_fd(null_fd);
      return false;
    }
    pid_t pid = ::fork();
    if (pid < 0) {
      close_fd(err_fd);
      close_fd(null_fd);
      return false;
    }
    // The child leads a process group of its own, which the kills with a negative pid rely on to
    // reach its children too.
    if (pid == 0) {
      child_reset_signals();
      ::setpgid(0, 0);
      if (::dup2(null_fd, 0) < 0 || ::dup2(null_fd, 1) < 0 || ::dup2(err_fd, 2) < 0) child_fail("dup2");
      if (!cwd_.empty() && ::chdir(cwd_.c_str()) != 0) child_fail("chdir");
      ::execve(cargv[0], cargv.data(), cenv.data());
      child_fail(cargv[0]);
    }
    close_fd(err_fd);
    close_fd(null_fd);
    pid_ = pid;

    // Ready when the server itself holds a listening socket on the port, on
    // whatever address it was told to bind.
    const auto deadline = Clock::now() + std::chrono::seconds(20);
    for (;;) {
      // Matching the inode against this process's own descriptors keeps a stranger listening on
      // the same port from passing for the server.
      if (process_holds_socket(pid_, listening_inodes(port_, false))) return true;
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // The pid has been reaped and may be reused by the system, so it is forgotten at once and
        // no later signal can hit another process.
        pid_ = -1;
        break;  // ended early: most likely the port was taken
      }
      if (Clock::now() >= deadline) {
        ::kill(-pid_, SIGKILL);
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &st, 0);
        pid_ = -1;
        // A server that runs but does not listen within 20 seconds is not retried; only an early
        // exit leads to another port.
        return false;
      }
      poll_pause();
    }
  }
  return false;
}

void ServerProcess::signal(int sig) {
  if (pid_ > 0) ::kill(pid_, sig);
}

int ServerProcess::wait_exit(int timeout_ms) {
  // -1 stands for not running, a failed wait and a timeout alike. After a timeout pid_ is kept, so
  // the call can be repeated; once an exit status has been returned, the next call gives -1.
  if (pid_ <= 0) return -1;
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    int st = 0;
    pid_t w = ::waitpid(pid_, &st, WNOHANG);
    if (w == pid_) {
      pid_ = -1;
      return decode_status(st);
    }
    if (w < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (Clock::now() >= deadline) return -1;
    poll_pause();
  }
}

std::string ServerProcess::stderr_text() const { return err_path_.empty() ? std::string() : read_file(err_path_); }

// --- trees -------------------------------------------------------------------

// Directories are not items of a transfer (they are made for the files in
// them), so only the entries that are not directories are compared; mode and
// mtime are compared for regular files.
std::string compare_trees(const std::string &a, const std::string &b, bool check_mode, bool check_mtime) {
  // The maps are sorted by path, so the report comes out in the same order on every run. An empty
  // result means that no difference was found.
  std::map<std::string, TreeEntry> ta, tb;
  collect_tree(a, "", ta);
  collect_tree(b, "", tb);
  std::ostringstream diff;
  int reported = 0;
  const int max_reported = 20;
  auto note = [&](const std::string &line) {
    // The counter runs on past the limit: 25 differences print 20 lines and then "... and 5 more".
    if (reported++ < max_reported) diff << line << "\n";
  };
  for (const auto &[rel, ea] : ta) {
    auto it = tb.find(rel);
    if (it == tb.end()) {
      note("missing in " + b + ": " + rel);
      continue;
    }
    const TreeEntry &eb = it->second;
    if ((ea.mode & S_IFMT) != (eb.mode & S_IFMT)) {
      note("type differs: " + rel);
      // Contents, mode and mtime mean little across different types, so one line is enough for the
      // entry.
      continue;
    }
    if (!S_ISREG(ea.mode)) continue;
    std::string ca = read_file(ea.full), cb = read_file(eb.full);
    if (ca != cb) {
      std::ostringstream m;
      m << "contents differ: " << rel << " (" << ca.size() << " vs " << cb.size() << " bytes)";
      note(m.str());
    }
    // The mask takes in the setuid, setgid and sticky bits besides the permissions, and leaves out
    // the file type compared above.
    if (check_mode && (ea.mode & 07777) != (eb.mode & 07777)) {
      std::ostringstream m;
      m << "mode differs: " << rel << " (0" << std::oct << (ea.mode & 07777) << " vs 0" << (eb.mode & 07777) << ")";
      note(m.str());
    }
    if (check_mtime && ea.mtime != eb.mtime) {
      std::ostringstream m;
      m << "mtime differs: " << rel << " (" << ea.mtime << " vs " << eb.mtime << ")";
      note(m.str());
    }
  }
  // The first pass cannot see entries that exist only in b. Those in both trees have been compared
  // already, so only the names matter here.
  for (const auto &[rel, eb] : tb) {
    (void)eb;
    if (!ta.count(rel)) note("extra in " + b + ": " + rel);
  }
  if (reported > max_reported) diff << "... and " << (reported - max_reported) << " more\n";
  return diff.str();
}

// --- SocketPair --------------------------------------------------------------

SocketPair::SocketPair(int type) {
  int fds[2];
  if (::socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, fds) != 0) {
    ADD_FAILURE() << "socketpair failed: " << std::strerror(errno);
    return;
  }
  a = fds[0];
  b = fds[1];
}

SocketPair::~SocketPair() {
  close_fd(a);
  close_fd(b);
}

bool set_immutable(const std::string &path, bool on) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // The flags are read first and only one bit is changed, so other attributes of the file
    // survive. Setting this bit takes the CAP_LINUX_IMMUTABLE capability and a filesystem that
    // supports it; otherwise the result is false.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

void SocketPair::close_a() {
  close_fd(a);
  a = -1;
}

// On a blocking descriptor this returns only at end of file or on an error, so the other side must
// be closed or shut down first. On a non-blocking one it stops as soon as nothing is waiting.
std::vector<std::uint8_t> drain_fd(int fd) {
  std::vector<std::uint8_t> out;
  std::uint8_t buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.insert(out.end(), buf, buf + n);
  }
  return out;
}

std::vector<std::uint8_t> wire_vector(const std::function<bool(int)> &send) {
  const std::string s = wire_bytes(send);
  return std::vector<std::uint8_t>(s.begin(), s.end());
}

void set_mtime(const std::string &path, std::int64_t sec, long nsec) {
  // UTIME_OMIT leaves the access time untouched. The call follows symlinks, so a link's target is
  // what changes.
  const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

std::string wire_bytes(const std::function<bool(int)> &send, bool expect_ok) {
  SocketPair sp;
  bool ok = false;
  // The sender needs a thread of its own: a message larger than the socket buffer would block it
  // until someone reads. The shutdown afterwards is what ends the read loop below, whether or not
  // send succeeded.
  std::thread t([&] {
    ok = send(sp.a);
    ::shutdown(sp.a, SHUT_WR);
  });
  std::string got;
  char buf[65536];
  for (;;) {
    ssize_t r = ::read(sp.b, buf, sizeof buf);
    if (r <= 0) break;
    got.append(buf, static_cast<std::size_t>(r));
  }
  // ok is a plain bool written by the thread, so it may be read only after the join.
  t.join();
  EXPECT_EQ(ok, expect_ok);
  return got;
}

std::string le64(std::uint64_t v) {
  std::string s(8, '\0');
  // The lowest byte goes first: 258 becomes 02 01 followed by six zero bytes.
  for (int i = 0; i < 8; ++i) s[static_cast<std::size_t>(i)] = static_cast<char>(v >> (8 * i));
  return s;
}

bool dir_is_empty(const std::string &path) {
  DIR *d = ::opendir(path.c_str());
  // A directory that is missing or cannot be opened counts as not empty, so a check for emptiness
  // cannot pass by mistake.
  if (!d) return false;
  int entries = 0;
  while (dirent *e = ::readdir(d))
    if (std::string(e->d_name) != "." && std::string(e->d_name) != "..") ++entries;
  ::closedir(d);
  return entries == 0;
}

std::string zstd_frame_without_size(const std::string &in) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  // With the whole input given at once, zstd would record its size in the frame header. Turning
  // the flag off before compression starts yields a frame whose reader has to cope without a known
  // size.
  ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 0);
  // ZSTD_compressBound is the worst case for this input, so the output buffer never needs to grow;
  // the unused tail is cut off below.
  std::string out(ZSTD_compressBound(in.size()), '\0');
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  while (ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

RunResult run_client(const std::vector<std::string> &flags, int port, const std::string &src, const std::string &dst) {
  std::vector<std::string> argv = {client_bin()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--server-port", std::to_string(port), src, dst});
  return run_program(argv);
}

// The caller owns the returned descriptor and must close it. -1 means that no connection was made.
int connect_loopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::vector<std::string> tree_paths(const std::string &root) {
  std::vector<std::string> out;
  for (const auto &e : std::filesystem::recursive_directory_iterator(root))
    out.push_back(e.path().lexically_relative(root).string());
  // Directory iteration has no defined order, so sorting is what makes two listings comparable.
  // Directories are listed along with files.
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> unprivileged_client(const TempDir &tmp, std::string *why, unsigned uid) {
  // A process that is not root already lacks the privileges, so the client is run directly.
  if (::geteuid() != 0) return {client_bin()};
  // mkdtemp creates the directory with mode 0700, which would keep the other user from reaching
  // anything in it.
  if (::chmod(tmp.path().c_str(), 0755) != 0) {
    *why = "cannot open the temp dir to other users";
    return {};
  }
  const std::string client = tmp.sub("bin/tarnwell");
  // A copy is used because the build directory may lie below one that the other user cannot enter.
  write_file(client, read_file(client_bin()), 0755);
  ::chmod(tmp.sub("bin").c_str(), 0755);
  const std::string id = std::to_string(uid);
  std::vector<std::string> argv = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id, "--clear-groups", client};
  std::vector<std::string> probe = argv;
  probe.push_back("--help");
  // Runs the client once with --help, so a missing setpriv or a refused change of user gives a
  // reason and an empty result here instead of a confusing failure later.
  RunResult r = run_program(probe);
  if (r.status != 0) {
    *why = "cannot run the client as an unprivileged user here: " + r.err;
    return {};
  }
  return argv;
}

bool eventually(const std::function<bool()> &done, int timeout_ms) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    // done() is called at least once, even with a timeout of 0, and once more after the last pause
    // before giving up.
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 20);
  }
}

bool contains(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// Reads both files in step, 1 MiB at a time, so large files need not fit in memory. A file that
// cannot be opened makes the result false, even if both are missing.
bool same_contents(const std::string &a, const std::string &b) {
  constexpr std::size_t PIECE = 1 << 20;
  const int fa = ::open(a.c_str(), O_RDONLY | O_CLOEXEC), fb = ::open(b.c_str(), O_RDONLY | O_CLOEXEC);
  bool same = fa >= 0 && fb >= 0;
  std::string pa(PIECE, '\0'), pb(PIECE, '\0');
  while (same) {
    const ssize_t na = ::read(fa, pa.data(), PIECE), nb = ::read(fb, pb.data(), PIECE);
    // Different lengths show up as different read counts. Two counts of 0 mean that both files
    // ended together, and memcmp over 0 bytes then leaves same true.
    same = na == nb && na >= 0 && std::memcmp(pa.data(), pb.data(), static_cast<std::size_t>(na)) == 0;
    if (na <= 0) break;
  }
  if (fa >= 0) ::close(fa);
  if (fb >= 0) ::close(fb);
  return same;
}

}  // namespace tarnwell::test
