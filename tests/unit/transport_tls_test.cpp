// The TLS transport's client side against a TLS peer in a thread: the
// framed primitives go through the session, and the end of the connection
// sends what was gathered, then a TLS close.
#include "transport_tls.hpp"

#include <arpa/inet.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdint>
#include <string>

#include "certs.hpp"
#include "counting_relay.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

// One set of certificates for the whole program: making them is most of
// these tests' time. Null, with the reason in *error, when they cannot be
// made.
const test::TestCerts *shared_certs(std::string *error) {
  static test::TempDir dir;
  static test::TestCerts certs;
  static std::string why;
  static const bool made = test::make_test_certs(dir.path(), &certs, &why);
  *error = why;
  return made ? &certs : nullptr;
}

// What the peer saw.
struct PeerView {
  bool handshake = false;
  std::string first_bytes;  // the four bytes of the client's int
  int end_error = -1;       // SSL_get_error of the read after them
};

TEST(TransportTls, FramedBytesGoThroughTheSessionAndTheEndIsATlsClose) {
  std::string error;
  const test::TestCerts *made = shared_certs(&error);
  if (!made) GTEST_SKIP() << "no test certificates: " << error;
  const test::TestCerts &certs = *made;

  PeerView view;
  test::ScriptedPeer peer([&](int fd) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    ASSERT_NE(ctx, nullptr);
    ASSERT_EQ(SSL_CTX_use_certificate_file(ctx, certs.server.cert.c_str(), SSL_FILETYPE_PEM), 1);
    ASSERT_EQ(SSL_CTX_use_PrivateKey_file(ctx, certs.server.key.c_str(), SSL_FILETYPE_PEM), 1);
    SSL *ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    view.handshake = SSL_accept(ssl) == 1;
    char buf[4];
    if (view.handshake && SSL_read(ssl, buf, 4) == 4) {
      view.first_bytes.assign(buf, 4);
      const char ok[4] = {0, 0, 0, 0};
      SSL_write(ssl, ok, 4);
      // The client's next bytes: its gathered int, then its TLS close.
      int n = SSL_read(ssl, buf, 4);
      if (n == 4) {
        view.first_bytes.append(buf, 4);
        n = SSL_read(ssl, buf, 4);
      }
      view.end_error = SSL_get_error(ssl, n);
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
  });
  ASSERT_TRUE(peer.start());

  std::unique_ptr<Client> client = client_create();
  ASSERT_TRUE(client);
  ASSERT_TRUE(client_connect_tls(*client, "127.0.0.1", peer.port(), certs.client.cert.c_str(), certs.client.key.c_str(),
                                 certs.ca.c_str()));
  const int fd = client->file_descriptor;
  ASSERT_TRUE(client_attach(*client, {}));
  EXPECT_NE(connection_backend(fd).session, nullptr);
  EXPECT_FALSE(connection_kernel_copy_allowed(fd));

  Status answer = STATUS_ERROR;
  EXPECT_TRUE(send_int(fd, 0x01020304));
  EXPECT_TRUE(receive_status(fd, &answer));
  EXPECT_EQ(answer, STATUS_OK);
  // Gathered, not yet written: the end must send it before the TLS close.
  EXPECT_TRUE(send_int(fd, 0x05060708));
  client_disconnect(*client);
  EXPECT_EQ(connection_backend(fd).session, nullptr);
  peer.join();

  EXPECT_TRUE(view.handshake);
  EXPECT_EQ(view.first_bytes, std::string("\x04\x03\x02\x01\x08\x07\x06\x05", 8));
  EXPECT_EQ(view.end_error, SSL_ERROR_ZERO_RETURN);
}

// Like the server's connection handler: it attaches the connection with the
// session, answers, detaches the connection and closes the descriptor
// itself before it returns.
void answer_and_close(int fd, const ConnectionBackend &backend) {
  ConnectionOptions options;
  options.backend = backend;
  io_buffer_attach(fd, options);
  send_int(fd, 42);
  io_buffer_detach(fd);
  ::close(fd);
}

// The session outlives the handler's close of its descriptor: the client
// still gets the server's TLS close after the answer, not a bare end of
// stream.
TEST(TransportTls, ServerSendsItsTlsCloseAfterAHandlerThatClosedTheDescriptor) {
  std::string error;
  const test::TestCerts *made = shared_certs(&error);
  if (!made) GTEST_SKIP() << "no test certificates: " << error;
  const test::TestCerts &certs = *made;

  const int port = test::free_port();
  std::unique_ptr<Server> server = server_create(port);
  ASSERT_NE(server, nullptr);
  ASSERT_TRUE(server_create_tls(*server, certs.server.cert.c_str(), certs.server.key.c_str(), nullptr));
  // Listening before the fork, so the connect below needs no retries.
  ASSERT_EQ(::listen(server->file_descriptor, 8), 0);
  const pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    server_listen_tls(*server, answer_and_close, 0, 5);
    ::_exit(3);
  }
  server_delete(server);

  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL *ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  EXPECT_EQ(SSL_connect(ssl), 1);
  char answer[4] = {};
  EXPECT_EQ(SSL_read(ssl, answer, 4), 4);
  EXPECT_EQ(std::string(answer, 4), std::string("\x2a\0\0\0", 4));
  const int end = SSL_read(ssl, answer, 4);
  EXPECT_EQ(SSL_get_error(ssl, end), SSL_ERROR_ZERO_RETURN) << "the server's session ended without its TLS close";
  ERR_clear_error();
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);

  ::kill(listener, SIGKILL);
  int status = 0;
  ::waitpid(listener, &status, 0);
}

}  // namespace
}  // namespace tarnwell
