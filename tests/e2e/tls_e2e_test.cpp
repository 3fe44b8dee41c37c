// The real client and server over TLS on loopback, with certificates made
// by the openssl command: verified transfers in every sending mode, what
// the wire shows, each way a certificate or key is refused, an old protocol
// version, the server's handshake bound and connection cap, and a server
// that ends the TCP connection without a TLS close.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "certs.hpp"
#include "check.hpp"
#include "child_process.hpp"
#include "counting_relay.hpp"
#include "file.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

using Clock = std::chrono::steady_clock;

// size bytes in 1 MiB blocks, random and repeated text in turn, so that a
// compressor meets both; deterministic per seed.
void write_big_file(const std::string &path, std::uint64_t size, std::uint32_t seed) {
  write_file(path, "");
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  constexpr std::size_t BLOCK = 1 << 20;
  std::string text;
  while (text.size() < BLOCK) text += "every framed byte goes through the session 0123456789\n";
  for (std::uint64_t done = 0, block = 0; done < size; ++block) {
    const std::size_t n = size - done < BLOCK ? static_cast<std::size_t>(size - done) : BLOCK;
    const std::string piece = block % 2 ? text.substr(0, n) : random_bytes(n, seed + static_cast<std::uint32_t>(block));
    ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ::close(fd);
}

class TlsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!make_test_certs(keys.path(), &certs, &error)) GTEST_SKIP() << "no test certificates: " << error;
  }

  static std::vector<std::string> server_args(const CertPair &own, const std::string &ca = "") {
    std::vector<std::string> args = {"--tls", "--cert", own.cert, "--key", own.key};
    if (!ca.empty()) args.insert(args.end(), {"--ca", ca});
    return args;
  }
  static std::vector<std::string> client_flags(const CertPair &own, const std::string &ca,
                                               std::vector<std::string> extra = {}) {
    std::vector<std::string> flags = {"--tls", "--cert", own.cert, "--key", own.key, "--ca", ca};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return flags;
  }

  // A small tree under src; the server writes it at dst + src.
  void make_small_tree() {
    write_file(src + "/a.txt", "alpha\n");
    write_file(src + "/empty", "");
    write_file(src + "/sub/deeper/b.bin", random_bytes(300000, 7), 0600);
  }
  // A good client sends the small tree to the server on port and it arrives.
  void expect_good_transfer(int port, const std::string &to) {
    RunResult r = run_client(client_flags(certs.client, certs.ca), port, src, to);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(src, to + src), "");
  }

  // Fails the test when the server has not logged every part within the
  // deadline.
  void expect_server_logs(const ServerProcess &server, const std::vector<std::string> &parts) {
    const bool seen = eventually([&] {
      const std::string log = server.stderr_text();
      for (const auto &part : parts)
        if (!contains(log, part)) return false;
      return true;
    });
    EXPECT_TRUE(seen) << server.stderr_text();
  }

  TempDir keys;
  TestCerts certs;
  TempDir tmp;
  std::string src = tmp.sub("src");
  std::string dst = tmp.sub("dst");
};

// ---- verified transfers ------------------------------------------------------

struct Mode {
  const char *name;
  std::vector<std::string> flags;
};

class TlsTransfer : public TlsTest, public ::testing::WithParamInterface<Mode> {};

// Small files, an empty one, and one above the load limit that travels in
// pieces through the session (with -f too: no kernel copy past TLS).
TEST_P(TlsTransfer, TreeArrivesWhole) {
  make_small_tree();
  write_big_file(src + "/big/large.bin", 100ull << 20, 3);
  ASSERT_GT(100ull << 20, LOAD_LIMIT);
  ServerProcess server(server_args(certs.server, certs.ca));
  ASSERT_TRUE(server.start());

  RunResult r = run_client(client_flags(certs.client, certs.ca, GetParam().flags), server.port(), src, dst);
  ASSERT_EQ(r.status, 0) << r.err << "\nserver:\n" << server.stderr_text();
  const std::vector<std::string> &flags = GetParam().flags;
  const bool metadata = std::find(flags.begin(), flags.end(), "-M") != flags.end();
  EXPECT_EQ(compare_trees(src, dst + src, metadata), "");
  EXPECT_FALSE(contains(server.stderr_text(), "[ERROR]")) << server.stderr_text();
}

INSTANTIATE_TEST_SUITE_P(Modes, TlsTransfer,
                         ::testing::Values(Mode{"plain", {}}, Mode{"compressed", {"-c"}}, Mode{"sendfile", {"-f"}},
                                           Mode{"metadata_sendfile", {"-f", "-M"}}, Mode{"batched", {"-s"}}),
                         [](const auto &info) { return std::string(info.param.name); });

// What crosses the wire, seen by a relay: the file's text in the clear over
// plain TCP (so the check can see it), never over TLS, with -f included.
struct WireCase {
  const char *name;
  bool tls;
  std::vector<std::string> flags;
  bool text_visible;
};

class TlsWire : public TlsTest, public ::testing::WithParamInterface<WireCase> {};

TEST_P(TlsWire, FileTextInTheClearOnlyWithoutTls) {
  const WireCase &c = GetParam();
  const std::string marker = "plain words that only the receiver may read";
  std::string body;
  while (body.size() < (2u << 20)) body += marker + "\n";
  write_file(src + "/secret.txt", body);

  ServerProcess server(c.tls ? server_args(certs.server, certs.ca) : std::vector<std::string>{});
  ASSERT_TRUE(server.start());
  CountingRelay relay(server.port());
  relay.keep_client_bytes(8u << 20);
  ASSERT_TRUE(relay.start());

  std::vector<std::string> flags = c.tls ? client_flags(certs.client, certs.ca, c.flags) : c.flags;
  RunResult r = run_client(flags, relay.port(), src, dst);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dst + src + "/secret.txt"), body);
  const std::string wire = relay.client_bytes();
  ASSERT_GT(wire.size(), body.size());
  EXPECT_EQ(contains(wire, marker), c.text_visible);
}

INSTANTIATE_TEST_SUITE_P(Transports, TlsWire,
                         ::testing::Values(WireCase{"tcp_sendfile", false, {"-f"}, true},
                                           WireCase{"tls", true, {}, false},
                                           WireCase{"tls_sendfile", true, {"-f"}, false}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- certificates the client refuses -----------------------------------------

struct ServerCertCase {
  const char *name;
  CertPair TestCerts::*server_pair;
  std::string TestCerts::*client_ca;
  const char *reason;
};

class TlsServerCertificate : public TlsTest, public ::testing::WithParamInterface<ServerCertCase> {};

TEST_P(TlsServerCertificate, ClientRefusesAndSendsNothing) {
  const ServerCertCase &c = GetParam();
  make_small_tree();
  ServerProcess server(server_args(certs.*c.server_pair, certs.ca));
  ASSERT_TRUE(server.start());

  RunResult r = run_client(client_flags(certs.client, certs.*c.client_ca), server.port(), src, dst);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, "[ERROR]: SSL connect failed\n")) << r.err;
  EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: could not connect to server via TLS\n")) << r.err;
  EXPECT_FALSE(path_exists(dst));
}

INSTANTIATE_TEST_SUITE_P(Refusals, TlsServerCertificate,
                         ::testing::Values(ServerCertCase{"other_ca", &TestCerts::server, &TestCerts::other_ca,
                                                          "self-signed certificate in certificate chain"},
                                           ServerCertCase{"issued_for_another_ip", &TestCerts::wrong_ip, &TestCerts::ca,
                                                          "IP address mismatch"},
                                           ServerCertCase{"expired", &TestCerts::expired, &TestCerts::ca,
                                                          "certificate has expired"}),
                         [](const auto &info) { return std::string(info.param.name); });

// ---- client certificates the server refuses ----------------------------------

struct ClientCertCase {
  const char *name;
  CertPair TestCerts::*client_pair;  // null: a peer that presents none
  const char *reason;
};

class TlsClientCertificate : public TlsTest, public ::testing::WithParamInterface<ClientCertCase> {};

// The refused connection ends only its own child: the next client is served.
TEST_P(TlsClientCertificate, ServerRefusesAndServesTheNext) {
  const ClientCertCase &c = GetParam();
  make_small_tree();
  ServerProcess server(server_args(certs.server, certs.ca));
  ASSERT_TRUE(server.start());

  if (c.client_pair) {
    RunResult r = run_client(client_flags(certs.*c.client_pair, certs.ca), server.port(), src, dst);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_FALSE(path_exists(dst));
  } else {
    RunResult r = run_program(
        {openssl_path(), "s_client", "-connect", "127.0.0.1:" + std::to_string(server.port()), "-CAfile", certs.ca});
    (void)r;  // its own view of a TLS 1.3 handshake may end before the alert
  }
  expect_server_logs(server, {"[ERROR]: SSL accept failed\n", c.reason});

  expect_good_transfer(server.port(), tmp.sub("next"));
}

INSTANTIATE_TEST_SUITE_P(
    Refusals, TlsClientCertificate,
    ::testing::Values(ClientCertCase{"self_signed", &TestCerts::self_signed, "certificate verify failed"},
                      ClientCertCase{"from_another_ca", &TestCerts::other_client, "certificate verify failed"},
                      ClientCertCase{"none", nullptr, "peer did not return a certificate"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(TlsTest, ServerWithoutCaAcceptsSelfSignedClient) {
  make_small_tree();
  ServerProcess server(server_args(certs.server));
  ASSERT_TRUE(server.start());
  RunResult r = run_client(client_flags(certs.self_signed, certs.ca), server.port(), src, dst);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(src, dst + src), "");
}

TEST_F(TlsTest, PeerOfferingOnlyTls11IsRefused) {
  make_small_tree();
  ServerProcess server(server_args(certs.server, certs.ca));
  ASSERT_TRUE(server.start());
  // The lowest security level lets this openssl offer 1.1 at all.
  RunResult r =
      run_program({openssl_path(), "s_client", "-tls1_1", "-cipher", "DEFAULT@SECLEVEL=0", "-cert", certs.client.cert,
                   "-key", certs.client.key, "-connect", "127.0.0.1:" + std::to_string(server.port())});
  if (contains(r.out + r.err, "no protocols available") || contains(r.out + r.err, "unknown option"))
    GTEST_SKIP() << "this openssl cannot offer TLS 1.1: " << r.err;
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(contains(r.err, "alert protocol version")) << r.err;
  expect_server_logs(server, {"[ERROR]: SSL accept failed\n", "unsupported protocol"});
  expect_good_transfer(server.port(), tmp.sub("next"));
}

// ---- certificate and key files that cannot be used ---------------------------

struct BadFilesCase {
  const char *name;
  // The certificate, key and CA a program is given, from the good client's
  // or server's own.
  std::function<std::vector<std::string>(const TestCerts &, const CertPair &own)> files;
  std::function<std::string(const TestCerts &, const CertPair &own)> reason;
};

class TlsBadFiles : public TlsTest, public ::testing::WithParamInterface<BadFilesCase> {};

// Either program names what is wrong and ends with status 1.
TEST_P(TlsBadFiles, BothProgramsRefuseToStart) {
  const BadFilesCase &c = GetParam();
  make_small_tree();

  const int port = free_port();
  std::vector<std::string> server_argv = {server_bin(), "-p", std::to_string(port), "--tls"};
  for (const auto &a : c.files(certs, certs.server)) server_argv.push_back(a);
  RunResult s = run_program(server_argv);
  EXPECT_EQ(s.status, 1) << s.err;
  EXPECT_TRUE(contains(s.err, c.reason(certs, certs.server))) << s.err;
  EXPECT_TRUE(contains(s.err, "[ERROR]: Failed to set up TLS\n")) << s.err;

  ServerProcess server(server_args(certs.server, certs.ca));
  ASSERT_TRUE(server.start());
  std::vector<std::string> flags = {"--tls"};
  for (const auto &a : c.files(certs, certs.client)) flags.push_back(a);
  RunResult r = run_client(flags, server.port(), src, dst);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(contains(r.err, c.reason(certs, certs.client))) << r.err;
  EXPECT_TRUE(contains(r.err, "Error: could not connect to server via TLS\n")) << r.err;
  EXPECT_FALSE(path_exists(dst));
}

INSTANTIATE_TEST_SUITE_P(
    Files, TlsBadFiles,
    ::testing::Values(
        // The wrong IP certificate's key is the same type as everyone's.
        BadFilesCase{"key_of_another_certificate",
                     [](const TestCerts &t, const CertPair &own) {
                       return std::vector<std::string>{"--cert", own.cert, "--key", t.wrong_ip.key, "--ca", t.ca};
                     },
                     [](const TestCerts &, const CertPair &) {
                       return std::string("[ERROR]: Private key does not match certificate\n");
                     }},
        BadFilesCase{"missing_certificate",
                     [](const TestCerts &t, const CertPair &own) {
                       return std::vector<std::string>{"--cert", own.cert + ".gone", "--key", own.key, "--ca", t.ca};
                     },
                     [](const TestCerts &, const CertPair &own) {
                       return "[ERROR]: Failed to load certificate: " + own.cert + ".gone\n";
                     }},
        BadFilesCase{"certificate_as_key",
                     [](const TestCerts &t, const CertPair &own) {
                       return std::vector<std::string>{"--cert", own.cert, "--key", own.cert, "--ca", t.ca};
                     },
                     [](const TestCerts &, const CertPair &own) {
                       return "[ERROR]: Failed to load private key: " + own.cert + "\n";
                     }},
        BadFilesCase{
            "key_as_ca",
            [](const TestCerts &, const CertPair &own) {
              return std::vector<std::string>{"--cert", own.cert, "--key", own.key, "--ca", own.key};
            },
            [](const TestCerts &, const CertPair &own) { return "[ERROR]: Failed to load CA: " + own.key + "\n"; }}),
    [](const auto &info) { return std::string(info.param.name); });

// ---- the server's bounds ------------------------------------------------------

// True once the peer has ended the connection.
bool peer_closed(int fd) {
  char byte;
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, 0) == 1 && ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A peer that connects and never says a word holds its child only as long
// as the handshake bound (the idle timeout, here shorter).
TEST_F(TlsTest, SilentPeerIsDroppedAtTheHandshakeBound) {
  std::vector<std::string> args = server_args(certs.server, certs.ca);
  args.insert(args.end(), {"--timeout", "1"});
  ServerProcess server(args);
  ASSERT_TRUE(server.start());
  const int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(eventually([&] { return peer_closed(fd); }));
  ::close(fd);
  expect_server_logs(server, {"[ERROR]: SSL accept failed\n", "the TLS handshake did not end within 1 s"});
}

// The connection cap counts TLS children too, and frees up as they end.
TEST_F(TlsTest, ConnectionCapHolds) {
  make_small_tree();
  std::vector<std::string> args = server_args(certs.server, certs.ca);
  args.insert(args.end(), {"--max-connections", "1"});
  ServerProcess server(args);
  ASSERT_TRUE(server.start());
  const int holder = connect_loopback(server.port());
  ASSERT_GE(holder, 0);
  ASSERT_TRUE(wait_for_children(server.pid(), 1, 30000));

  RunResult refused = run_client(client_flags(certs.client, certs.ca), server.port(), src, dst);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_TRUE(contains(refused.err, "Error: the server refused the transfer: the server is at its connection limit"))
      << refused.err;
  expect_server_logs(server, {"Refusing connection"});

  ::close(holder);
  ASSERT_TRUE(wait_for_children(server.pid(), 0, 30000));
  expect_good_transfer(server.port(), dst);
}

// ---- a server that ends the TCP connection without a TLS close ---------------

struct CutCase {
  const char *name;
  bool half_close;  // FIN and keep reading, or close with bytes unread
};

class TlsCutShort : public TlsTest, public ::testing::WithParamInterface<CutCase> {};

// The fake answers the handshake, reads a part of the payload, then ends
// the TCP stream with no close_notify. That is a failed transfer, not the
// end of the stream.
TEST_P(TlsCutShort, ClientFails) {
  const CutCase &c = GetParam();
  write_file(src + "/payload.bin", random_bytes(20u << 20, 11));
  const CertPair own = certs.server;
  ScriptedPeer fake([&](int fd) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, own.cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, own.key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    std::vector<char> buf(1 << 16);
    bool ok = SSL_accept(ssl) == 1;
    // The client's Config comes as one record, and waits for its answer.
    ok = ok && SSL_read(ssl, buf.data(), static_cast<int>(buf.size())) > 0;
    const char status_ok[4] = {0, 0, 0, 0};
    ok = ok && SSL_write(ssl, status_ok, 4) == 4;
    std::size_t got = 0;
    while (ok && got < (1u << 20)) {
      const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
      ok = n > 0;
      if (ok) got += static_cast<std::size_t>(n);
    }
    EXPECT_TRUE(ok);
    SSL_free(ssl);  // no SSL_shutdown: no close_notify
    SSL_CTX_free(ctx);
    if (c.half_close) {
      ::shutdown(fd, SHUT_WR);
      while (::read(fd, buf.data(), buf.size()) > 0) {
      }
    }
  });
  ASSERT_TRUE(fake.start());

  RunResult r = run_client(client_flags(certs.client, certs.ca), fake.port(), src, dst);
  fake.join();
  EXPECT_EQ(r.status, 255) << r.err;
  // The client was reading for the answer when the stream ended.
  if (c.half_close) {
    EXPECT_TRUE(contains(r.err, "unexpected eof while reading")) << r.err;
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, TlsCutShort, ::testing::Values(CutCase{"half_close", true}, CutCase{"close", false}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell::test
