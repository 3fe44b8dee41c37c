/*
 * Brings up a throwaway sshd on loopback and points the ssh client at it. start() first checks
 * that the machine can run sshd at all, then writes keys, a remote PATH directory and an
 * authorized_keys file once, and after that, for each port it tries, both configurations and the
 * ssh wrapper. Everything lives under dir_, and the paths in the configurations and the wrapper
 * refer to one another, so the files have to exist before sshd is launched. Tests then run the
 * client with client_path() as its environment and read the outcome from sshd's log.
 */
#include "sshd.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <sstream>

namespace tarnwell::test {

namespace {

constexpr const char *SSHD = "/usr/sbin/sshd";
// sshd refuses to start without its privilege-separation directory.
constexpr const char *PRIVSEP_DIR = "/run/sshd";

bool executable(const std::string &path) { return ::access(path.c_str(), X_OK) == 0; }

std::string dirname_of(const std::string &path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? "." : path.substr(0, slash);
}

// Why sshd cannot run here, or "".
std::string unavailable() {
  if (!executable(SSHD)) return std::string(SSHD) + " is missing (package openssh-server)";
  if (find_on_path("ssh").empty()) return "ssh is not on PATH (package openssh-client)";
  if (find_on_path("ssh-keygen").empty()) return "ssh-keygen is not on PATH (package openssh-client)";
  if (::geteuid() != 0) return "sshd needs root for privilege separation here";
  if (!::getpwnam("sshd")) return "no privilege-separation user 'sshd'";
  struct stat st {};
  // Runs after the root check, since creating a directory under /run normally needs root. An
  // existing directory is left as it is.
  if (::stat(PRIVSEP_DIR, &st) != 0 && ::mkdir(PRIVSEP_DIR, 0755) != 0)
    return std::string("cannot create ") + PRIVSEP_DIR;
  return "";
}

bool keygen(const std::string &path) {
  RunResult r =
      run_program({find_on_path("ssh-keygen"), "-q", "-t", "ed25519", "-N", "", "-C", "tarnwell-test", "-f", path});
  // unavailable() has already found ssh-keygen, so a failure here counts as a test failure and not
  // as a reason to skip.
  if (r.status != 0) ADD_FAILURE() << "ssh-keygen " << path << ": " << r.err;
  return r.status == 0;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace

std::string find_on_path(const std::string &name) {
  const char *path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // Relative and empty entries are skipped, so a result never depends on the current directory.
    if (dir.empty() || dir.front() != '/') continue;
    const std::string candidate = dir + "/" + name;
    struct stat st {};
    // A directory passes the X_OK check too, so the regular-file test is needed as well.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && executable(candidate)) return candidate;
  }
  return "";
}

void write_fake_ssh(const std::string &dir, const std::string &body) {
  write_file(dir + "/ssh", "#!/bin/sh\n" + body + "\n", 0755);
}

Sshd::Sshd(SshdOptions options) : options_(options) {}

Sshd::~Sshd() = default;

pid_t Sshd::pid() const { return sshd_ ? sshd_->pid() : -1; }

std::string Sshd::client_path() const {
  // The wrapper directory comes first so that its ssh hides the real one. The wrapper itself calls
  // the real ssh by absolute path and so cannot find itself again.
  const char *path = std::getenv("PATH");
  return "PATH=" + wrapper_dir() + ":" + (path ? path : "/usr/bin:/bin");
}

std::string Sshd::log() const { return sshd_ ? sshd_->err() : ""; }

int Sshd::logins() const {
  std::istringstream in(log());
  int n = 0;
  // sshd writes this line at level INFO, which the configuration sets. A lower LogLevel would make
  // the count stay at 0.
  for (std::string line; std::getline(in, line);)
    if (line.find("Accepted publickey") != std::string::npos) ++n;
  return n;
}

std::string Sshd::start() {
  // Returned without recording a failure, so the caller can skip the test.
  if (std::string why = unavailable(); !why.empty()) return why;
  const std::string host_key = dir_.sub("host_key");
  const std::string user_key = dir_.sub("id");
  if (!keygen(host_key) || !keygen(user_key)) return "keys could not be generated";

  // The remote PATH holds exactly the built server, under its own name.
  const std::string remote_bin = dir_.sub("remote-bin");
  // write_file creates missing parent directories, so the placeholder brings the directory into
  // being. symlink() below would not create it.
  write_file(remote_bin + "/.keep", "");
  // A script takes precedence over remote_server. With no script and remote_server false, the
  // directory holds no server and the client meets a host without one.
  if (!options_.remote_script.empty()) {
    write_file(remote_bin + "/tarnwell-server",
               "#!/bin/sh\nTARNWELL_REAL_SERVER='" + server_bin() + "'\n" + options_.remote_script + "\n", 0755);
  } else if (options_.remote_server &&
             ::symlink(server_bin().c_str(), (remote_bin + "/tarnwell-server").c_str()) != 0) {
    ADD_FAILURE() << "symlink to the server failed";
    return "setup failed";
  }
  // Without authorization the file exists but is empty, so sshd offers public-key login and then
  // refuses the key.
  write_file(dir_.sub("authorized_keys"), options_.authorized ? read_file(user_key + ".pub") : "", 0600);
  write_file(control_dir() + "/.keep", "");
  ::chmod(control_dir().c_str(), 0700);

  // A port taken between free_port and sshd's bind makes sshd exit; try again.
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each attempt picks a new port, so all files that contain it, directly or through a path, are
    // written again below.
    port_ = free_port();
    const std::string port = std::to_string(port_);
    write_file(dir_.sub("sshd_config"), "Port " + port + "\n" +
                                            "ListenAddress 127.0.0.1\n"
                                            "HostKey " +
                                            host_key + "\n" +
                                            "PidFile none\n"
                                            "AuthorizedKeysFile " +
                                            dir_.sub("authorized_keys") + "\n" +
                                            "PubkeyAuthentication yes\n"
                                            "PasswordAuthentication no\n"
                                            "KbdInteractiveAuthentication no\n"
                                            "PermitRootLogin prohibit-password\n"
                                            "UsePAM no\n"
                                            // The temp directory's parents are not the user's own.
                                            "StrictModes no\n"
                                            "PrintMotd no\n"
                                            "LogLevel INFO\n"
                                            "SetEnv PATH=" +
                                            remote_bin + ":/usr/bin:/bin\n");
    write_file(dir_.sub("known_hosts"), "[127.0.0.1]:" + port + " " + trimmed(read_file(host_key + ".pub")) + "\n");
    write_file(dir_.sub("ssh_config"),
               "Host *\n"
               "  Port " +
                   port + "\n" + "  IdentityFile " + user_key + "\n" +
                   "  IdentitiesOnly yes\n"
                   "  UserKnownHostsFile " +
                   dir_.sub("known_hosts") + "\n" +
                   "  GlobalKnownHostsFile /dev/null\n"
                   "  StrictHostKeyChecking yes\n"
                   "  BatchMode yes\n"
                   "  LogLevel ERROR\n");
    // A ControlPath given first on the command line wins over the client's,
    // so the shared connections live in this test's directory.
    write_fake_ssh(wrapper_dir(), "exec " + find_on_path("ssh") + " -F " + dir_.sub("ssh_config") +
                                      " -o 'ControlPath=" + control_dir() + "/%r@%h:%p' \"$@\"");

    // sshd insists on being started by absolute path. -D keeps it in the foreground, so the child
    // is sshd itself, and -e sends its log to stderr, where log() reads it. Assigning a new object
    // also destroys the child of the previous attempt.
    sshd_ = std::make_unique<ChildProcess>(std::vector<std::string>{SSHD, "-D", "-e", "-f", dir_.sub("sshd_config")});
    if (!sshd_->start()) {
      ADD_FAILURE() << "sshd could not be started";
      return "setup failed";
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    bool ended = false;
    while (!ended && std::chrono::steady_clock::now() < deadline) {
      // Waiting in slices of 100 ms lets an early exit be noticed quickly instead of after the
      // full 20 seconds.
      if (wait_for_port(port_, 100)) return "";
      ended = sshd_->wait_exit(0) >= 0;
    }
    // sshd still runs but never listened, which another port would not cure, so only an exit leads
    // to a new attempt.
    if (!ended) {
      ADD_FAILURE() << "sshd does not listen: " << log();
      return "setup failed";
    }
  }
  ADD_FAILURE() << "sshd would not start: " << log();
  return "setup failed";
}

}  // namespace tarnwell::test
