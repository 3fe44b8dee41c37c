// The TLS transport's client side against a TLS peer in a thread: the
// framed primitives go through the session, and the end of the connection
// sends what was gathered, then a TLS close.
#include "transport_tls.hpp"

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

// What the peer saw.
struct PeerView {
  bool handshake = false;
  std::string first_bytes;  // the four bytes of the client's int
  int end_error = -1;       // SSL_get_error of the read after them
};

TEST(TransportTls, FramedBytesGoThroughTheSessionAndTheEndIsATlsClose) {
  test::TempDir dir;
  test::TestCerts certs;
  std::string error;
  if (!test::make_test_certs(dir.path(), &certs, &error)) GTEST_SKIP() << "no test certificates: " << error;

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
  ASSERT_TRUE(client_connect_tls(*client, "127.0.0.1", peer.port(), certs.client.cert.c_str(),
                                 certs.client.key.c_str(), certs.ca.c_str()));
  const int fd = client->file_descriptor;
  EXPECT_NE(connection_tls(fd), nullptr);
  EXPECT_FALSE(connection_kernel_copy_allowed(fd));

  Status answer = STATUS_ERROR;
  EXPECT_TRUE(send_int(fd, 0x01020304));
  EXPECT_TRUE(receive_status(fd, &answer));
  EXPECT_EQ(answer, STATUS_OK);
  // Gathered, not yet written: the end must send it before the TLS close.
  EXPECT_TRUE(send_int(fd, 0x05060708));
  client_disconnect(*client);
  EXPECT_EQ(connection_tls(fd), nullptr);
  peer.join();

  EXPECT_TRUE(view.handshake);
  EXPECT_EQ(view.first_bytes, std::string("\x04\x03\x02\x01\x08\x07\x06\x05", 8));
  EXPECT_EQ(view.end_error, SSL_ERROR_ZERO_RETURN);
}

}  // namespace
}  // namespace tarnwell
