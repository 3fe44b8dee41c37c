// A private sshd on a free loopback port for the SSH transport's tests, and
// stand-in ssh scripts.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>

#include "child_process.hpp"
#include "test_support.hpp"

namespace tarnwell::test {

struct SshdOptions {
  bool remote_server = true;  // tarnwell-server on the remote PATH
  // When set, the remote tarnwell-server is this /bin/sh body instead of the
  // built server, which it finds as $TARNWELL_REAL_SERVER.
  std::string remote_script = {};
  bool authorized = true;  // the client's key in authorized_keys
};

// sshd -D on 127.0.0.1 with a generated host key, an authorized user key
// and a remote PATH that holds the built server. The client reaches it
// through an ssh wrapper in wrapper_dir(), which adds the test's client
// configuration: identity, port, a known_hosts with the host key, batch
// mode, and a control-socket directory of its own, so no test touches the
// user's ~/.ssh or another test's shared connection.
class Sshd {
 public:
  explicit Sshd(SshdOptions options = {});
  ~Sshd();  // stops sshd
  Sshd(const Sshd &) = delete;
  Sshd &operator=(const Sshd &) = delete;

  // Empty once sshd accepts connections. Otherwise the reason it cannot run
  // on this machine (the test skips with it); a failure of a machine that
  // could run it is also a test failure.
  std::string start();
  int port() const { return port_; }
  pid_t pid() const;
  // "PATH=<wrapper dir>:$PATH", for run_program's environment.
  std::string client_path() const;
  std::string wrapper_dir() const { return dir_.sub("bin"); }
  // Where the wrapper has ssh keep its control sockets.
  std::string control_dir() const { return dir_.sub("cm"); }
  std::string log() const;
  // "Accepted publickey" lines in the log: one per login.
  int logins() const;

 private:
  SshdOptions options_;
  TempDir dir_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> sshd_;
};

// Writes an executable "ssh" into dir that runs body with /bin/sh.
void write_fake_ssh(const std::string &dir, const std::string &body);
// The first absolute path of name on PATH, or "".
std::string find_on_path(const std::string &name);

}  // namespace tarnwell::test
