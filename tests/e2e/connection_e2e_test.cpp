// The client's connection against peers that stop: a server that stops
// reading once it has answered the handshake (over TCP and TLS), a remote
// server that reads the handshake and never answers, and one that dies
// mid-transfer (both through a private sshd). Each must end the run by
// itself, soon after --timeout where one applies, with the line that says
// what happened.

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "certs.hpp"
#include "child_process.hpp"
#include "counting_relay.hpp"
#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

// Above the client's load limit and any socket buffer, so the contents are
// still on their way when the server stops reading.
constexpr std::uint64_t BIG = 100u << 20;
// Far above what a run that gives up in time takes, and still short of what
// the stand-ins take to go away by themselves.
constexpr int HOLDS_ON_MS = 120000;

void write_sparse(const std::string &path, std::uint64_t size) {
  write_file(path, "");
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(size)), 0) << path << ": " << std::strerror(errno);
}

const TestCerts *shared_certs(std::string *error) {
  static TempDir dir;
  static TestCerts certs;
  static std::string why;
  static const bool made = make_test_certs(dir.path(), &certs, &why);
  *error = why;
  return made ? &certs : nullptr;
}

// One end of the stand-in server's connection, plain or through TLS.
class StandInIo {
 public:
  explicit StandInIo(int fd, SSL *ssl = nullptr) : fd_(fd), ssl_(ssl) {}
  // n bytes, dropped; false at the end or after a wait of a minute.
  bool skip(std::uint64_t n) {
    char buf[4096];
    while (n > 0) {
      pollfd p{fd_, POLLIN, 0};
      if ((!ssl_ || SSL_pending(ssl_) == 0) && ::poll(&p, 1, 60000) != 1) return false;
      const int want = static_cast<int>(std::min<std::uint64_t>(n, sizeof buf));
      const int r =
          ssl_ ? SSL_read(ssl_, buf, want) : static_cast<int>(::read(fd_, buf, static_cast<std::size_t>(want)));
      if (r <= 0) return false;
      n -= static_cast<std::uint64_t>(r);
    }
    return true;
  }
  bool u64(std::uint64_t *v) {
    std::uint8_t b[8];
    for (std::uint8_t &byte : b)
      if (!read_one(&byte)) return false;
    *v = 0;
    for (int i = 7; i >= 0; --i) *v = *v << 8 | b[i];
    return true;
  }
  bool send(const void *p, int n) {
    return ssl_ ? SSL_write(ssl_, p, n) == n : ::send(fd_, p, static_cast<std::size_t>(n), MSG_NOSIGNAL) == n;
  }

 private:
  bool read_one(std::uint8_t *byte) {
    pollfd p{fd_, POLLIN, 0};
    if ((!ssl_ || SSL_pending(ssl_) == 0) && ::poll(&p, 1, 60000) != 1) return false;
    return ssl_ ? SSL_read(ssl_, byte, 1) == 1 : ::read(fd_, byte, 1) == 1;
  }
  int fd_;
  SSL *ssl_;
};

// Takes the handshake (three strings and the fixed part), answers OK, then
// reads no more, until the client goes, gone is set (a client that ended
// without a reset leaves its close behind the bytes never read), or a
// minute passes.
void answer_then_stop_reading(StandInIo &io, int fd, const std::atomic<bool> &gone) {
  for (int i = 0; i < 3; ++i) {
    std::uint64_t n = 0;
    if (!io.u64(&n) || n > 4096 || !io.skip(n)) return;
  }
  if (!io.skip(60)) return;
  const char ok[4] = {0, 0, 0, 0};
  if (!io.send(ok, 4)) return;
  for (int waited = 0; waited < 60000 && !gone; waited += 100) {
    pollfd p{fd, POLLRDHUP, 0};
    if (::poll(&p, 1, 100) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) return;
  }
}

struct StallCase {
  const char *name;
  std::vector<std::string> flags;
  bool tls;
};

// The server stops reading once a large file is on its way: the client gives
// up once nothing has moved for --timeout, not once each retry or piece has
// waited that long again (which took three to four times as long), whether
// the kernel copies the file, the contents go in pieces under a limit, or
// they go through TLS.
TEST(ConnectionTimeout, AServerThatStopsReadingEndsTheRunAfterTheTimeout) {
  constexpr int TIMEOUT = 4;
  const StallCase cases[] = {
      {"kernel copy", {}, false},
      {"pieces under a limit", {"--bwlimit", "4000000"}, false},
      {"tls", {}, true},
  };
  for (const StallCase &c : cases) {
    SCOPED_TRACE(c.name);
    const TestCerts *certs = nullptr;
    if (c.tls) {
      std::string error;
      certs = shared_certs(&error);
      if (!certs) GTEST_SKIP() << "no test certificates: " << error;
    }
    Site site;
    write_sparse(site.src + "/big.bin", BIG);
    std::atomic<bool> gone{false};
    ScriptedPeer server([&](int fd) {
      if (!c.tls) {
        StandInIo io(fd);
        answer_then_stop_reading(io, fd, gone);
        return;
      }
      SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
      ASSERT_NE(ctx, nullptr);
      ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, certs->server.cert.c_str(), SSL_FILETYPE_PEM), 1);
      ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs->server.key.c_str(), SSL_FILETYPE_PEM), 1);
      SSL *ssl = SSL_new(ctx);
      SSL_set_fd(ssl, fd);
      if (SSL_accept(ssl) == 1) {
        StandInIo io(fd, ssl);
        answer_then_stop_reading(io, fd, gone);
      }
      SSL_free(ssl);
      SSL_CTX_free(ctx);
    });
    ASSERT_TRUE(server.start());

    std::vector<std::string> argv = {client_bin(), "--timeout", std::to_string(TIMEOUT), "--server-port",
                                     std::to_string(server.port())};
    if (c.tls)
      argv.insert(argv.end(), {"--tls", "--cert", certs->client.cert, "--key", certs->client.key, "--ca", certs->ca});
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {site.src, site.dst});
    ChildProcess client(argv);
    ASSERT_TRUE(client.start());
    // Twice the timeout is far more than giving up takes once nothing
    // moves, and less than the old waits of three or four times it.
    const int status = client.wait_exit(2 * TIMEOUT * 1000);
    if (status < 0) client.kill_now();
    gone = true;
    EXPECT_EQ(status, 255) << "still running after twice --timeout\n" << client.err();
    EXPECT_NE(client.err().find("Connection timed out: nothing moved for 4 s"), std::string::npos) << client.err();
    server.join();
  }
}

// ---- through a private sshd ------------------------------------------------------

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

std::unique_ptr<ChildProcess> start_ssh_client(const Sshd &sshd, const std::vector<std::string> &flags,
                                               const Site &site) {
  std::vector<std::string> argv = {"/usr/bin/env", sshd.client_path(), client_bin(), "-p", std::to_string(sshd.port())};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {site.src, "127.0.0.1:" + site.dst});
  auto child = std::make_unique<ChildProcess>(argv);
  EXPECT_TRUE(child->start());
  return child;
}

// The remote side reads the handshake and never answers, holding its end
// open for 30 s: the client gives up at --timeout and does not wait on
// for ssh, which would wait for that remote side to end.
TEST(SshTimeout, ARemoteServerThatNeverAnswersEndsTheRunAtTheTimeout) {
  SshdOptions options;
  options.remote_script = "head -c 40 >/dev/null\nexec sleep 30";
  Sshd sshd(options);
  if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
  Site site;
  write_file(site.src + "/a.txt", "a");
  std::unique_ptr<ChildProcess> client = start_ssh_client(sshd, {"--timeout", "2"}, site);
  // Well before the remote side ends by itself.
  const int status = client->wait_exit(20000);
  if (status < 0) client->kill_now();
  EXPECT_EQ(status, 1) << "still waiting after 20 s\n" << client->err();
  EXPECT_TRUE(has(client->err(), "Connection timed out: nothing moved for 2 s")) << client->err();
  EXPECT_FALSE(has(client->err(), "Hint: ssh could not reach")) << client->err();
}

// The remote server is killed once the transfer is well under way: the
// client had logged in and been answered, so its last hint says that the
// remote server ended the connection mid-transfer, with ssh's status, not
// that ssh could not reach the host or log in.
TEST(SshRemoteEnd, ARemoteServerThatDiesMidTransferIsNamedInTheHint) {
  SshdOptions options;
  // The server gets the ssh channel as its standard streams (a background
  // job would otherwise read /dev/null); once it has read 4 MiB, it and the
  // remote command die as a crash would.
  options.remote_script =
      "exec 3<&0\n"
      "\"$TARNWELL_REAL_SERVER\" \"$@\" <&3 3<&- &\n"
      "server=$!\n"
      "while [ \"$(sed -n 's/^rchar: //p' /proc/$server/io 2>/dev/null || echo 0)\" -lt 4194304 ]; do\n"
      "  kill -0 $server 2>/dev/null || exit 1\n"
      "  sleep 0.05\n"
      "done\n"
      "kill -9 $server\n"
      "kill -9 $$";
  Sshd sshd(options);
  if (std::string why = sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
  Site site;
  write_file(site.src + "/big.bin", random_bytes(32u << 20, 3));
  // Slow enough that the file is surely still in flight when the kill comes.
  std::unique_ptr<ChildProcess> client = start_ssh_client(sshd, {"--bwlimit", "4096"}, site);
  const int status = client->wait_exit(HOLDS_ON_MS);
  if (status < 0) client->kill_now();
  EXPECT_EQ(status, 255) << client->err();
  EXPECT_TRUE(has(client->err(),
                  "Hint: the remote tarnwell-server on 127.0.0.1 ended the connection mid-transfer (ssh exited with "
                  "status 255)"))
      << client->err();
  EXPECT_FALSE(has(client->err(), "Hint: ssh could not reach")) << client->err();
}

}  // namespace
}  // namespace tarnwell::test
