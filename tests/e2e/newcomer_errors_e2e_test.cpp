// What a new user reads on each error path of connecting: a server that is
// not running, another port, another kind of service at the port, TLS on
// one side only, certificates that are missing or not trusted, ssh that
// cannot reach its host or finds no server there. Every line of standard
// error is checked as text: the programs' own lines unchanged, and where
// they leave the cause unclear, one line that says what to do.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "certs.hpp"
#include "server_log.hpp"
#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

// One expected line: any of its forms, where '*' stands for any text.
using Line = std::vector<std::string>;

bool glob_matches(const std::string &pattern, const std::string &text) {
  std::size_t p = 0, t = 0, star = std::string::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      mark = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

std::string replaced(std::string text, const std::string &key, const std::string &value) {
  for (std::size_t at; (at = text.find(key)) != std::string::npos;) text.replace(at, key.size(), value);
  return text;
}

// Empty when the lines of err are the expected ones, in order, with
// "{port}" read as port; otherwise both, for the failure message.
std::string mismatch(const std::string &err, const std::vector<Line> &expected, int port) {
  const std::vector<std::string> got = log_lines(err);
  bool same = got.size() == expected.size();
  for (std::size_t i = 0; same && i < got.size(); ++i) {
    bool any = false;
    for (const std::string &form : expected[i])
      any = any || glob_matches(replaced(form, "{port}", std::to_string(port)), got[i]);
    same = any;
  }
  if (same) return "";
  std::string want;
  for (const Line &l : expected) want += replaced(l.front(), "{port}", std::to_string(port)) + "\n";
  return "expected:\n" + want + "got:\n" + joined(got) + "raw:\n" + err;
}

// A listener of another kind at a loopback port: an SSH server, which
// speaks first, or a web server, which answers what it is sent. Each
// connection is read to its end before it is closed, so the client always
// reads the whole answer.
class ForeignService {
 public:
  enum Kind { SSH, HTTP };
  explicit ForeignService(Kind kind) : kind_(kind) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~ForeignService() {
    stop_ = true;
    if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      char buf[4096];
      if (kind_ == SSH) {
        const std::string banner = "SSH-2.0-OpenSSH_9.6\r\n";
        [[maybe_unused]] ssize_t w = ::write(c, banner.data(), banner.size());
      } else {
        [[maybe_unused]] ssize_t r = ::read(c, buf, sizeof buf);
        const std::string answer = "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        [[maybe_unused]] ssize_t w = ::write(c, answer.data(), answer.size());
        ::shutdown(c, SHUT_WR);
      }
      while (::read(c, buf, sizeof buf) > 0) {
      }
      ::close(c);
    }
  }
  Kind kind_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

class NewcomerErrors : public ::testing::Test {
 protected:
  void SetUp() override { write_file(site.src + "/a.txt", "alpha\n"); }
  RunResult client(const std::vector<std::string> &flags, int port) {
    return run_client(flags, port, site.src, site.dst);
  }
  Site site;
};

// --- the Must-show: a server that is not running -------------------------------

// Nothing listens at the port: the connect's line says so, a hint names
// the address and port tried and the options that change them, and the
// driver's line says the transfer did not start. Three lines, and no more,
// whether the port is the wrong one or no server runs, whether the host is
// an address or a name with two addresses, and under -m too.
TEST_F(NewcomerErrors, AServerThatIsNotRunningGivesThreeLines) {
  LoggedServer running;
  ASSERT_TRUE(running.start()) << running.log();
  const int nothing = free_port();
  struct Case {
    const char *what;
    std::vector<std::string> flags;
    int status;
    const char *host;  // as the hint names it
  };
  const Case cases[] = {
      {"no server at the port", {}, 1, "127.0.0.1"},
      {"no server at the port, host given as a name", {"--server-host", "localhost"}, 1, "localhost"},
      {"no server at the port, IPv6 address", {"--server-host", "::1"}, 1, "[::1]"},
      {"no server at the port, threaded client", {"-m"}, 255, "127.0.0.1"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = client(c.flags, nothing);
    const std::string hint =
        "Hint: no tarnwell-server answered at " + std::string(c.host) + ":" + std::to_string(nothing) +
        ": start one there, or give the address and port it listens on with --server-host and --server-port\n";
    EXPECT_EQ(r.err,
              "Could not connect to Server!: Connection refused\n" + hint + "Error: could not connect to server\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(dir_is_empty(site.dst) || !path_exists(site.dst));
  }
  // A running server is not told of the attempt at another port.
  EXPECT_EQ(running.lines().size(), 2u) << running.log();
}

// --- the connection table ----------------------------------------------------

class NewcomerConnectErrors : public NewcomerErrors {
 protected:
  void SetUp() override {
    NewcomerErrors::SetUp();
    std::string why;
    if (!make_test_certs(keys.path(), &certs, &why)) GTEST_SKIP() << "no test certificates: " << why;
  }
  TempDir keys;
  TestCerts certs;
};

TEST_F(NewcomerConnectErrors, EachCauseIsNamedAndSaysWhatToDo) {
  ForeignService ssh(ForeignService::SSH);
  ForeignService web(ForeignService::HTTP);
  ASSERT_GT(ssh.port(), 0);
  ASSERT_GT(web.port(), 0);
  LoggedServer plain({"--root", site.dst});
  // A plain server waits for the rest of what it takes for a handshake
  // until its handshake bound; --timeout shortens that bound.
  LoggedServer plain_short({"--root", site.dst, "--timeout", "1"});
  LoggedServer tls({"--root", site.dst, "--tls", "--cert", certs.server.cert, "--key", certs.server.key});
  LoggedServer tls_ca(
      {"--root", site.dst, "--tls", "--cert", certs.server.cert, "--key", certs.server.key, "--ca", certs.ca});
  write_file(site.dst + "/.keep", "");
  ASSERT_TRUE(plain.start()) << plain.log();
  ASSERT_TRUE(plain_short.start()) << plain_short.log();
  ASSERT_TRUE(tls.start()) << tls.log();
  ASSERT_TRUE(tls_ca.start()) << tls_ca.log();

  const std::vector<std::string> own = {"--tls",          "--cert", certs.client.cert, "--key",
                                        certs.client.key, "--ca",   certs.ca};
  const std::string handshake_hint =
      "Hint: 127.0.0.1:{port} did not take the handshake: check that a tarnwell-server (protocol 1.3.0) listens "
      "there, and give --tls to both programs or to neither";
  const std::string missing = keys.sub("missing.pem");
  struct Case {
    const char *what;
    int port;
    std::vector<std::string> flags;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"an SSH server at the port", ssh.port(), {}, {{"[ERROR]: Error transmitting config"}, {handshake_hint}}},
      {"a web server at the port", web.port(), {}, {{"[ERROR]: Error transmitting config"}, {handshake_hint}}},
      {"a TLS server, the client without --tls",
       tls.port(),
       {},
       {{"[ERROR]: Error transmitting config", "[ERROR]: Connection closed while receiving data",
         "[ERROR]: Could not receive bytes"},
        {handshake_hint}}},
      {"a plain server, the client with --tls",
       plain_short.port(),
       own,
       {{"[ERROR]: SSL connect failed"},
        {"Hint: 127.0.0.1:{port} did not complete a TLS handshake: check that the server there runs with --tls"},
        {"Error: could not connect to server via TLS"}}},
      {"a server certificate no trusted CA issued",
       tls.port(),
       {"--tls", "--cert", certs.client.cert, "--key", certs.client.key, "--ca", certs.other_ca},
       {{"[ERROR]: SSL connect failed"},
        {"[ERROR]: Certificate verification failed: unable to get local issuer certificate"},
        {"Hint: no CA this client trusts issued the server's certificate: name the CA that did with --ca"},
        {"Error: could not connect to server via TLS"}}},
      {"a client certificate the server's CA did not issue",
       tls_ca.port(),
       {"--tls", "--cert", certs.other_client.cert, "--key", certs.other_client.key, "--ca", certs.ca},
       {{"[ERROR]: Could not send data", "[ERROR]: Could not receive bytes",
         "[ERROR]: Connection closed while receiving data"},
        {"Hint: 127.0.0.1:{port} refused this client's certificate (unknown CA): give --cert and --key of a "
         "certificate issued by the CA that the server's --ca names"}}},
      {"a certificate file that is not there",
       tls.port(),
       {"--tls", "--cert", missing, "--key", certs.client.key, "--ca", certs.ca},
       {{"[ERROR]: Failed to load certificate: " + missing},
        {"Hint: --cert must name a readable PEM file holding the certificate"},
        {"Error: could not connect to server via TLS"}}},
      {"a key file that holds no key",
       tls.port(),
       {"--tls", "--cert", certs.client.cert, "--key", certs.client.cert, "--ca", certs.ca},
       {{"[ERROR]: Failed to load private key: " + certs.client.cert},
        {"Hint: --key must name a readable PEM file holding the private key of that certificate, unencrypted"},
        {"Error: could not connect to server via TLS"}}},
      {"a host that cannot be one",
       plain.port(),
       {"--server-host", "my server"},
       {{"Could not convert host address!: Invalid argument"},
        {"Hint: --server-host takes a host name, an IPv4 address or an IPv6 address"},
        {"Error: could not connect to server"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = client(c.flags, c.port);
    EXPECT_EQ(mismatch(r.err, c.lines, c.port), "");
    EXPECT_EQ(r.status, 1) << r.err;
  }
  // Nothing was written by any of them.
  EXPECT_EQ(tree_paths(site.dst), std::vector<std::string>{".keep"});
}

// The server's own start with certificates it cannot use.
TEST_F(NewcomerConnectErrors, ServerCertificateFilesThatCannotBeUsed) {
  const std::string missing = keys.sub("missing.pem");
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<Line> lines;
  };
  const Case cases[] = {
      {"a certificate file that is not there",
       {"--tls", "--cert", missing, "--key", certs.server.key},
       {{"[ERROR]: Failed to load certificate: " + missing},
        {"Hint: --cert must name a readable PEM file holding the certificate"},
        {"[ERROR]: Failed to set up TLS"}}},
      {"a CA file that holds no certificate",
       {"--tls", "--cert", certs.server.cert, "--key", certs.server.key, "--ca", certs.server.key},
       {{"[ERROR]: Failed to load CA: " + certs.server.key},
        {"Hint: --ca must name a readable PEM file holding the certificate of the CA to trust"},
        {"[ERROR]: Failed to set up TLS"}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> argv = {server_bin(), "-p", std::to_string(free_port()), "--root", site.dst};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    write_file(site.dst + "/.keep", "");
    const RunResult r = run_program(argv);
    EXPECT_EQ(mismatch(r.err, c.lines, 0), "");
    EXPECT_EQ(r.status, 1);
  }
}

// --- ssh ---------------------------------------------------------------------

// ssh itself, with no configuration but its defaults, at a loopback port
// where nothing listens: ssh's own line says it could not connect, the
// framing's line says the server never answered, and the last line says
// what to try.
TEST_F(NewcomerErrors, SshThatCannotReachItsHost) {
  const std::string ssh = find_on_path("ssh");
  if (ssh.empty()) GTEST_SKIP() << "ssh is not on PATH (package openssh-client)";
  TempDir bin;
  write_fake_ssh(bin.path(), "exec " + ssh + " -F /dev/null -o BatchMode=yes \"$@\"");
  const int port = free_port();
  const char *path = std::getenv("PATH");
  const RunResult r = run_program({client_bin(), "-p", std::to_string(port), site.src, "127.0.0.1:" + site.dst},
                                  {"PATH=" + bin.path() + ":" + (path ? path : "/usr/bin:/bin")});
  const std::vector<Line> lines = {
      {"ssh: connect to host 127.0.0.1 port {port}: Connection refused"},
      {"[ERROR]: Could not receive bytes", "[ERROR]: Connection closed while receiving data",
       "[ERROR]: Could not send data"},
      {"Hint: ssh could not reach 127.0.0.1 or log in there (its message is above): check the host, the port given "
       "with -p, and that 'ssh -p {port} 127.0.0.1' works on its own"},
  };
  EXPECT_EQ(mismatch(r.err, lines, port), "");
  EXPECT_EQ(r.status, 1);
  EXPECT_FALSE(path_exists(site.dst));
}

// A host ssh logs in to, whose remote PATH has no server: the remote
// shell's line, the framing's, and the line that says where it is missing.
TEST_F(NewcomerErrors, SshHostWithoutTheServer) {
  Sshd sshd({.remote_server = false});
  if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << why;
  const RunResult r = run_program({client_bin(), site.src, "127.0.0.1:" + site.dst}, {sshd.client_path()});
  const std::vector<Line> lines = {
      {"*tarnwell-server*not found*"},
      {"[ERROR]: Could not receive bytes", "[ERROR]: Connection closed while receiving data",
       "[ERROR]: Could not send data"},
      {"Hint: 127.0.0.1 has no tarnwell-server on the remote user's PATH: install it there, or make it reachable "
       "from a non-interactive shell"},
  };
  EXPECT_EQ(mismatch(r.err, lines, sshd.port()), "");
  EXPECT_EQ(r.status, 1);
}

}  // namespace
}  // namespace tarnwell::test
