// Where the client connects and the server listens: host names, IPv4 and
// IPv6 addresses on loopback, through the real programs; and over TLS, the
// server's certificate checked against the name or address the client was
// given, with the server name sent for names only.

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "certs.hpp"
#include "server_log.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

bool ipv6_loopback() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Whether the name "localhost" has an address of family here.
bool localhost_has(int family) {
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo *found = nullptr;
  if (::getaddrinfo("localhost", nullptr, &hints, &found) != 0) return false;
  ::freeaddrinfo(found);
  return true;
}

// Why a row that needs ::1 (and, with a name, "localhost" as ::1) cannot
// run here, or "".
std::string ipv6_missing(bool by_name) {
  if (!ipv6_loopback()) return "no IPv6 loopback address here";
  if (by_name && !localhost_has(AF_INET6)) return "localhost has no IPv6 address here";
  return "";
}

void write_tree(const std::string &root) {
  write_file(root + "/a.txt", "alpha\n");
  write_file(root + "/d/b.bin", random_bytes(5000, 3));
}

// The destination each client here names, beneath a server's --root of
// site.dst, and where the source lands then.
constexpr const char *DEST = "out";
std::string landing(const Site &site) { return site.dst + "/" + DEST + site.src; }

// --- plain connections ---------------------------------------------------------

// The server listens where --bind says, and the client reaches it through
// whatever --server-host names it: the tree arrives, and the server's lines
// show both ends in the form of their family.
TEST(Addresses, EachFormOfHostReachesTheServer) {
  struct Case {
    const char *bind;
    const char *host;
    bool ipv6;
    const char *listening;  // the address part of "Listening on"
    const char *client;     // how the connection's client is shown
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", false, "127.0.0.1", "127.0.0.1"},
      {"127.0.0.1", "localhost", false, "127.0.0.1", "127.0.0.1"},
      {"::1", "::1", true, "[::1]", "[::1]"},
      {"::1", "[::1]", true, "[::1]", "[::1]"},
      {"::1", "localhost", true, "[::1]", "[::1]"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.bind) + " <- " + c.host);
    if (c.ipv6) {
      const std::string why = ipv6_missing(std::string(c.host) == "localhost");
      if (!why.empty()) {
        std::cout << "skipping the row: " << why << "\n";
        continue;
      }
    }
    Site site;
    write_tree(site.src);
    std::filesystem::create_directories(site.dst);
    LoggedServer server({"--bind", c.bind, "--root", site.dst});
    ASSERT_TRUE(server.start()) << server.log();
    const RunResult r = run_client({"--server-host", c.host}, server.port(), site.src, DEST);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(compare_trees(site.src, landing(site)), "");
    ASSERT_TRUE(server.wait_for("Connection from"));
    const std::vector<std::string> lines = server.lines();
    ASSERT_EQ(lines.size(), 2u) << server.log();
    EXPECT_EQ(lines[0], "[INFO]: Listening on " + std::string(c.listening) + ":" + std::to_string(server.port()) +
                            ", root " + site.dst + ", TLS off");
    EXPECT_EQ(lines[1].rfind("[INFO]: Connection from " + std::string(c.client) + ":", 0), 0u) << lines[1];
  }
}

// A name tried address by address: "localhost" with a server on 127.0.0.1
// only still arrives when ::1 comes first and refuses.
TEST(Addresses, ANameWithAnAddressThatRefusesTriesTheNext) {
  if (!localhost_has(AF_INET6) || !localhost_has(AF_INET) || !ipv6_loopback())
    GTEST_SKIP() << "localhost needs both an IPv4 and an IPv6 loopback address here";
  Site site;
  write_tree(site.src);
  std::filesystem::create_directories(site.dst);
  LoggedServer server({"--bind", "127.0.0.1", "--root", site.dst});
  ASSERT_TRUE(server.start()) << server.log();
  const RunResult r = run_client({"--server-host", "localhost"}, server.port(), site.src, DEST);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(compare_trees(site.src, landing(site)), "");
}

// --- TLS: the name checked ---------------------------------------------------

class TlsNames : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    if (!make_test_certs(keys.path(), &certs, &why)) GTEST_SKIP() << "no test certificates: " << why;
    write_file(keys.sub("names.cnf"),
               "[localhost]\nsubjectAltName = DNS:localhost\nextendedKeyUsage = serverAuth\n"
               "[ipv6]\nsubjectAltName = IP:::1\nextendedKeyUsage = serverAuth\n"
               "[elsewhere]\nsubjectAltName = DNS:elsewhere.test\nextendedKeyUsage = serverAuth\n");
    ASSERT_TRUE(issue("localhost", &by_name));
    ASSERT_TRUE(issue("ipv6", &by_ipv6));
    ASSERT_TRUE(issue("elsewhere", &elsewhere));
  }

  // A server certificate of the test CA whose only name is the section's.
  bool issue(const std::string &section, CertPair *pair) {
    const std::string base = keys.sub("names-" + section);
    *pair = {base + ".pem", base + ".key"};
    static int serial = 100;
    const std::string openssl = openssl_path();
    const RunResult req = run_program({openssl, "req", "-new", "-config", keys.sub("tls.cnf"), "-newkey", "ec",
                                       "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", pair->key,
                                       "-out", base + ".csr", "-subj", "/CN=" + section});
    const RunResult sign = run_program({openssl, "x509", "-req", "-in", base + ".csr", "-CA", certs.ca, "-CAkey",
                                        keys.sub("ca.key"), "-set_serial", std::to_string(++serial), "-days", "30",
                                        "-extfile", keys.sub("names.cnf"), "-extensions", section, "-out", pair->cert});
    EXPECT_EQ(req.status, 0) << req.err;
    EXPECT_EQ(sign.status, 0) << sign.err;
    return req.status == 0 && sign.status == 0;
  }

  std::vector<std::string> client_flags(const std::string &host) const {
    return {"--tls", "--cert", certs.client.cert, "--key", certs.client.key, "--ca", certs.ca, "--server-host", host};
  }

  TempDir keys;
  TestCerts certs;
  CertPair by_name, by_ipv6, elsewhere;
};

TEST_F(TlsNames, TheCertificateMustBeIssuedForTheNameGiven) {
  struct Case {
    const char *what;
    const CertPair *cert;
    const char *bind;
    const char *host;
    const char *verdict;  // the verification failure, or null when the transfer goes through
  };
  const Case cases[] = {
      {"an IP address the certificate holds", &certs.server, "127.0.0.1", "127.0.0.1", nullptr},
      {"a name the certificate holds", &by_name, "127.0.0.1", "localhost", nullptr},
      {"an IPv6 address the certificate holds", &by_ipv6, "::1", "::1", nullptr},
      {"an IPv6 address in brackets", &by_ipv6, "::1", "[::1]", nullptr},
      {"a name, for a certificate of its address only", &certs.server, "127.0.0.1", "localhost", "hostname mismatch"},
      {"an address, for a certificate of a name only", &by_name, "127.0.0.1", "127.0.0.1", "IP address mismatch"},
      {"a name the certificate does not hold", &elsewhere, "127.0.0.1", "localhost", "hostname mismatch"},
      {"an IPv6 address, for a certificate of another address", &certs.server, "::1", "::1", "IP address mismatch"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (std::string(c.bind) == "::1" && !ipv6_loopback()) {
      std::cout << "skipping the row: no IPv6 loopback address here\n";
      continue;
    }
    Site site;
    write_tree(site.src);
    std::filesystem::create_directories(site.dst);
    LoggedServer server({"--bind", c.bind, "--root", site.dst, "--tls", "--cert", c.cert->cert, "--key", c.cert->key});
    ASSERT_TRUE(server.start()) << server.log();
    const RunResult r = run_client(client_flags(c.host), server.port(), site.src, DEST);
    if (!c.verdict) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.err, "");
      EXPECT_EQ(compare_trees(site.src, landing(site)), "");
      continue;
    }
    const std::vector<std::string> want = {
        "[ERROR]: SSL connect failed",
        "[ERROR]: Certificate verification failed: " + std::string(c.verdict),
        "Hint: the server's certificate is not issued for " + std::string(c.host) +
            ": give --server-host a name or address that the certificate holds",
        "Error: could not connect to server via TLS",
    };
    EXPECT_EQ(joined(log_lines(r.err)), joined(want)) << r.err;
    EXPECT_EQ(r.status, 1);
    EXPECT_FALSE(path_exists(landing(site)));
  }
}

// A TLS listener that notes the server name each client sends and then
// ends the connection.
class NameRecorder {
 public:
  NameRecorder(const CertPair &own) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (!ctx_ || SSL_CTX_use_certificate_chain_file(ctx_, own.cert.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(ctx_, own.key.c_str(), SSL_FILETYPE_PEM) != 1 || fd_ < 0 ||
        ::bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
  }
  ~NameRecorder() {
    if (fd_ >= 0) ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int port() const { return port_; }
  // Serves one connection: the name it sent, or nullopt for none.
  std::optional<std::string> accept_one() {
    const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return std::nullopt;
    SSL *ssl = SSL_new(ctx_);
    SSL_set_fd(ssl, c);
    std::optional<std::string> name;
    if (SSL_accept(ssl) == 1) {
      if (const char *n = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) name = n;
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);
    ERR_clear_error();
    ::close(c);
    return name;
  }

 private:
  SSL_CTX *ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(TlsNames, TheServerNameGoesOutForANameOnly) {
  struct Case {
    const char *host;
    const CertPair *cert;
    std::optional<std::string> sent;
  };
  const Case cases[] = {
      {"localhost", &by_name, "localhost"},
      {"127.0.0.1", &certs.server, std::nullopt},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.host);
    NameRecorder recorder(*c.cert);
    ASSERT_GT(recorder.port(), 0);
    Site site;
    write_tree(site.src);
    std::optional<std::string> seen;
    std::thread serve([&] { seen = recorder.accept_one(); });
    const RunResult r = run_client(client_flags(c.host), recorder.port(), site.src, site.dst);
    serve.join();
    EXPECT_EQ(seen, c.sent);
    EXPECT_EQ(r.status, 1);  // the recorder takes no transfer
  }
}

}  // namespace
}  // namespace tarnwell::test
