#include "transport_ssh.hpp"

#include <fcntl.h>
#include <linux/close_range.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <optional>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace tarnwell {

namespace {

constexpr int SOCKET_BUFFER_BYTES = 1048576;
// What fits ssh's destination argument, as user@host.
constexpr std::size_t MAX_TARGET_LENGTH = 511;

struct RemoteDest {
  std::string user;         // before the first '@' ahead of the first ':'; "" for none
  std::string host;         // from that '@' (or the start) to the first ':'
  std::string remote_path;  // after the first ':'; unused, the directory travels in the handshake
};

std::optional<RemoteDest> parse_remote_dest(std::string_view dest) {
  const std::size_t colon = dest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  const std::string_view before = dest.substr(0, colon);
  RemoteDest r;
  const std::size_t at = before.find('@');
  if (at == std::string_view::npos) {
    r.host = before;
  } else {
    r.user = before.substr(0, at);
    r.host = before.substr(at + 1);
  }
  r.remote_path = dest.substr(colon + 1);
  return r;
}

std::string ssh_target(const RemoteDest &r) { return r.user.empty() ? r.host : r.user + "@" + r.host; }

// ssh puts the user and host into the commands of its configuration (a
// proxy command's %h and %r, say), which a shell runs: text with a shell's
// quoting, grouping or control characters, or white space, must not reach
// it. No host name holds one; a user may hold a '$' or, ahead of its name,
// a domain's backslash.
bool shell_safe(std::string_view text, const char *refused) {
  for (unsigned char ch : text)
    if (std::strchr(refused, ch) != nullptr || std::iscntrl(ch) || std::isspace(ch)) return false;
  return true;
}

// ssh takes any argument that begins with '-' as an option, so such a user
// or host could smuggle in options (a proxy command, say). A target that
// does not fit is refused rather than cut, which would name another host.
bool usable(const RemoteDest &r) {
  if (r.host.empty() || r.host.front() == '-' || !shell_safe(r.host, "'`\"$\\;&<>|(){}")) return false;
  if (!r.user.empty() && (r.user.front() == '-' || r.user.back() == '\\' || !shell_safe(r.user, "'`\";&<>|(){}")))
    return false;
  return ssh_target(r).size() <= MAX_TARGET_LENGTH;
}

std::vector<std::string> ssh_command_line(const RemoteDest &r, int port, const SshLaunch &launch) {
  std::vector<std::string> argv = launch.command;
  if (argv.empty()) argv.push_back("ssh");
  for (const char *option :
       {"-o", "Compression=no", "-o", "ControlMaster=auto", "-o", "ControlPath=~/.cache/tarnwell-%r@%h:%p"})
    argv.push_back(option);
  if (port > 0 && port != 22) {
    argv.push_back("-p");
    argv.push_back(std::to_string(port));
  }
  argv.push_back(ssh_target(r));
  argv.push_back(launch.server_program.empty() ? "tarnwell-server" : launch.server_program);
  argv.push_back("--stdio");
  return argv;
}

// ssh expands the '~' of the control path from the password database, not
// from $HOME, so the directory is made where ssh will look for it.
std::string login_home() {
  passwd pw{};
  passwd *found = nullptr;
  std::vector<char> buf(16384);
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir) return {};
  return found->pw_dir;
}

// The child's wait status, or -1.
int reap(pid_t pid) {
  int status = -1;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return -1;
  }
  return status;
}

// ssh's own failures end it with 255, and a remote shell that finds no
// such command with 127; both print their cause above, but not what to do.
// Once the remote server has answered, the login worked: a 255 then is the
// remote side gone mid-transfer (a server that died, a dropped link).
// program is the --server-program given, if any.
void explain_ssh_end(int status, const std::string &host, int port, bool answered, const std::string &program) {
  if (status < 0 || !WIFEXITED(status)) return;
  const std::string command = port > 0 && port != 22 ? "ssh -p " + std::to_string(port) + " " + host : "ssh " + host;
  if (answered && WEXITSTATUS(status) == 255)
    std::fprintf(stderr,
                 "Hint: the remote tarnwell-server on %s ended the connection mid-transfer (ssh exited with status "
                 "%d): the remote side's log, or ssh's message above, says why\n",
                 host.c_str(), WEXITSTATUS(status));
  else if (WEXITSTATUS(status) == 255)
    std::fprintf(stderr,
                 "Hint: ssh could not reach %s or log in there (its message is above): check the host, the port "
                 "given with -p, and that '%s' works on its own\n",
                 host.c_str(), command.c_str());
  else if (WEXITSTATUS(status) == 127 && !program.empty())
    std::fprintf(stderr, "Hint: %s has no %s (--server-program): give the path of tarnwell-server there\n",
                 host.c_str(), escape_name(program).c_str());
  else if (WEXITSTATUS(status) == 127)
    std::fprintf(stderr,
                 "Hint: %s has no tarnwell-server on the remote user's PATH: install it there, or make it "
                 "reachable from a non-interactive shell\n",
                 host.c_str());
}

// The child between fork and exec: only async-signal-safe calls, since a
// pipeline thread may hold a lock the child would wait on for ever.
[[noreturn]] void run_ssh(int child_end, int parent_end, int launch_read, int launch_write, char *const argv[]) {
  ::close(parent_end);
  ::close(launch_read);
  // ssh starts as it would from a shell: the client's ignored SIGPIPE and a
  // thread's blocked signals are not its business.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  // Above the standard descriptors first, so that neither dup2 below can
  // overwrite one of them when the client was started with 0 or 1 closed.
  if (child_end < 3) child_end = ::fcntl(child_end, F_DUPFD_CLOEXEC, 3);
  if (launch_write < 3) launch_write = ::fcntl(launch_write, F_DUPFD_CLOEXEC, 3);
  if (child_end >= 0 && launch_write >= 0 && ::dup2(child_end, STDIN_FILENO) >= 0 &&
      ::dup2(child_end, STDOUT_FILENO) >= 0) {
    ::close(child_end);
    // Anything else left open, by a library say, stays behind: only 0, 1
    // and 2 reach ssh. The launch pipe closes with the exec.
    ::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC);
    ::execvp(argv[0], argv);
  }
  // The parent reports it: stdio is not safe to use here.
  const int err = errno;
  if (launch_write >= 0) {
    [[maybe_unused]] ssize_t w = ::write(launch_write, &err, sizeof err);
  }
  ::_exit(1);
}

}  // namespace

std::optional<std::vector<std::string>> ssh_split_command(std::string_view text, std::string *error) {
  std::vector<std::string> words;
  std::string word;
  bool in_word = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char ch = text[i];
    if (ch == ' ' || ch == '\t' || ch == '\n') {
      if (in_word) words.push_back(std::move(word));
      word.clear();
      in_word = false;
      continue;
    }
    in_word = true;
    if (ch == '\\') {
      if (++i == text.size()) {
        *error = "ends with a backslash";
        return std::nullopt;
      }
      word += text[i];
    } else if (ch == '\'') {
      const std::size_t end = text.find('\'', i + 1);
      if (end == std::string_view::npos) {
        *error = "has an unclosed single quote";
        return std::nullopt;
      }
      word.append(text.substr(i + 1, end - i - 1));
      i = end;
    } else if (ch == '"') {
      // Inside double quotes a backslash only escapes what a shell lets it.
      for (++i;; ++i) {
        if (i == text.size()) {
          *error = "has an unclosed double quote";
          return std::nullopt;
        }
        if (text[i] == '"') break;
        if (text[i] == '\\' && i + 1 < text.size() && std::strchr("\"\\$`", text[i + 1])) ++i;
        word += text[i];
      }
    } else {
      word += ch;
    }
  }
  if (in_word) words.push_back(std::move(word));
  if (words.empty()) {
    *error = "is empty";
    return std::nullopt;
  }
  return words;
}

bool ssh_program_usable(std::string_view path) {
  if (path.empty() || path.front() == '-') return false;
  for (unsigned char ch : path)
    if (!std::isalnum(ch) && !std::strchr("/._+-~", ch)) return false;
  return true;
}

bool ssh_prepare_control_dir(const std::string &home) {
  if (home.empty()) return false;
  const std::string dir = home + "/.cache";
  if (::mkdir(dir.c_str(), 0700) == 0) {
    // A strict umask may have taken the owner's bits too, and ssh must be
    // able to create its socket there.
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      ::fchmod(fd, 0700);
      ::close(fd);
    }
    return true;
  }
  if (errno != EEXIST) return false;
  struct stat st {};
  return ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::unique_ptr<Client> client_connect_ssh(const char *destination, int port, const SshLaunch &how) {
  const char *shown = destination ? destination : "";
  // Everything the child needs is built here, before fork.
  std::vector<std::string> args;
  std::vector<char *> argv;
  std::string host;  // for the hint when ssh fails
  try {
    const std::optional<RemoteDest> r = parse_remote_dest(shown);
    if (r && usable(*r)) {
      args = ssh_command_line(*r, port, how);
      host = ssh_target(*r);
    }
    for (std::string &a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
  } catch (const std::bad_alloc &) {
    args.clear();
  }
  if (args.empty()) {
    std::fprintf(stderr, "Invalid remote destination: %s\n", shown);
    return nullptr;
  }
  std::unique_ptr<Client> client(new (std::nothrow) Client);
  if (!client) return nullptr;
  try {
    client->counters = std::make_shared<WireCounters>();
  } catch (const std::bad_alloc &) {
    return nullptr;
  }

  // Where ssh keeps the shared connection; without it ssh only warns.
  ssh_prepare_control_dir(login_home());

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    log_errno("socketpair failed");
    return nullptr;
  }
  for (int fd : pair) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &SOCKET_BUFFER_BYTES, sizeof SOCKET_BUFFER_BYTES);
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &SOCKET_BUFFER_BYTES, sizeof SOCKET_BUFFER_BYTES);
  }
  // Stays open in the child until its exec: end of file here means ssh is
  // running, an error number means it could not be started.
  int launch[2];
  if (::pipe2(launch, O_CLOEXEC) != 0) {
    log_errno("pipe failed");
    ::close(pair[0]);
    ::close(pair[1]);
    return nullptr;
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    log_errno("fork failed");
    for (int fd : {pair[0], pair[1], launch[0], launch[1]}) ::close(fd);
    return nullptr;
  }
  if (pid == 0) run_ssh(pair[1], pair[0], launch[0], launch[1], argv.data());

  ::close(pair[1]);
  ::close(launch[1]);
  int err = 0;
  ssize_t got;
  do {
    got = ::read(launch[0], &err, sizeof err);
  } while (got < 0 && errno == EINTR);
  ::close(launch[0]);
  // A read that fails leaves it to the first exchange to tell.
  if (got > 0) {
    log_errno("exec of ssh failed", err);
    ::close(pair[0]);
    reap(pid);
    std::fputs("Error: could not launch 'tarnwell-server --stdio' on remote\n", stderr);
    return nullptr;
  }

  client->file_descriptor = pair[0];
  client->address.ss_family = AF_UNIX;
  client->address_length = 0;
  // Closing the descriptor ends ssh's input, and with it the remote
  // server's, so ssh can end; the client must not exit before it has. After
  // a timeout the remote side is not answering, and ssh would wait for it:
  // it is ended instead, and its end then says nothing new.
  try {
    client->after_close = [pid, host = std::move(host), port, counters = client->counters,
                           program = how.server_program] {
      if (counters->timed_out) {
        ::kill(pid, SIGTERM);
        reap(pid);
        return;
      }
      try {
        explain_ssh_end(reap(pid), host, port, counters->received > 0, program);
      } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_ERROR, "Could not allocate the explanation of how ssh ended");
      }
    };
  } catch (const std::bad_alloc &) {
    client->after_close = [pid] { reap(pid); };
  }
  return client;
}

}  // namespace tarnwell
