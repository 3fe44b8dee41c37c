#include "transport_tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>

#include <cerrno>
#include <chrono>

#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

namespace {

constexpr int VERIFY_DEPTH = 4;

void log_ssl_errors() {
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    log_message(LOG_LEVEL_ERROR, "SSL error: %s", text);
  }
}

// A context that stops being built fails as a whole.
SSL_CTX *fail_ctx(SSL_CTX *ctx) {
  SSL_CTX_free(ctx);
  return nullptr;
}

// The key is read on its own first, so that one of another certificate is
// named as such, whatever its type.
bool load_key(SSL_CTX *ctx, const char *key_path) {
  BIO *in = BIO_new_file(key_path, "r");
  EVP_PKEY *key = in ? PEM_read_bio_PrivateKey(in, nullptr, SSL_CTX_get_default_passwd_cb(ctx),
                                               SSL_CTX_get_default_passwd_cb_userdata(ctx))
                     : nullptr;
  BIO_free(in);
  if (!key) {
    log_message(LOG_LEVEL_ERROR, "Failed to load private key: %s", key_path);
    log_ssl_errors();
    return false;
  }
  X509 *cert = SSL_CTX_get0_certificate(ctx);
  const bool matches = cert && X509_check_private_key(cert, key) == 1;
  const bool used = matches && SSL_CTX_use_PrivateKey(ctx, key) == 1;
  EVP_PKEY_free(key);
  if (!used || SSL_CTX_check_private_key(ctx) != 1) {
    ERR_clear_error();
    log_message(LOG_LEVEL_ERROR, "Private key does not match certificate");
    return false;
  }
  return true;
}

SSL_CTX *create_ssl_ctx(bool is_server, const char *cert, const char *key, const char *ca_path) {
  SSL_CTX *ctx = SSL_CTX_new(is_server ? TLS_server_method() : TLS_client_method());
  if (!ctx) {
    log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
    log_ssl_errors();
    return nullptr;
  }
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
    log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
    log_ssl_errors();
    return fail_ctx(ctx);
  }
  if (cert && key) {
    // A chain file also carries the intermediates a peer needs to verify it.
    if (SSL_CTX_use_certificate_chain_file(ctx, cert) != 1) {
      log_message(LOG_LEVEL_ERROR, "Failed to load certificate: %s", cert);
      log_ssl_errors();
      return fail_ctx(ctx);
    }
    if (!load_key(ctx, key)) return fail_ctx(ctx);
  }
  if (ca_path) {
    if (SSL_CTX_load_verify_locations(ctx, ca_path, nullptr) != 1) {
      log_message(LOG_LEVEL_ERROR, "Failed to load CA: %s", ca_path);
      log_ssl_errors();
      return fail_ctx(ctx);
    }
    SSL_CTX_set_verify(ctx, is_server ? SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT : SSL_VERIFY_PEER,
                       nullptr);
    SSL_CTX_set_verify_depth(ctx, VERIFY_DEPTH);
  } else if (!is_server) {
    SSL_CTX_set_default_verify_paths(ctx);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  }
  return ctx;
}

// Runs the handshake on a non-blocking descriptor, so that a peer that
// sends nothing, or a byte at a time, cannot hold it past the deadline.
// seconds <= 0 waits as long as the peer takes. *timed_out tells why it
// failed.
bool run_handshake(SSL *ssl, int fd, bool is_server, int seconds, bool *timed_out) {
  *timed_out = false;
  const auto step = [&] { return is_server ? SSL_accept(ssl) : SSL_connect(ssl); };
  if (seconds <= 0) return step() == 1;
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return step() == 1;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  bool ok = false;
  for (;;) {
    ERR_clear_error();
    const int r = step();
    if (r == 1) {
      ok = true;
      break;
    }
    const int e = SSL_get_error(ssl, r);
    if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) break;
    pollfd p{fd, static_cast<short>(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
    int ready = 0;
    do {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                              std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      ready = ::poll(&p, 1, static_cast<int>(left.count()));
    } while (ready < 0 && errno == EINTR);
    if (ready <= 0) {
      *timed_out = ready == 0 || std::chrono::steady_clock::now() >= deadline;
      break;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return ok;
}

// Records written go out in writes of up to RECORD_BATCH bytes instead of
// one system call per 16 KiB record, and reads take what has arrived
// instead of one record at a time. The framing layer flushes the batch
// before it waits for the peer. Without the buffer the session is only
// slower.
constexpr long RECORD_BATCH = 256 * 1024;

void coalesce_records(SSL *ssl) {
  SSL_set_read_ahead(ssl, 1);
  SSL_set_default_read_buffer_len(ssl, RECORD_BATCH);
  BIO *socket = SSL_get_wbio(ssl);
  BIO *batch = BIO_new(BIO_f_buffer());
  // SSL_set_fd gave the read and the write side a reference each; the
  // chain takes the write side's, which SSL_set0_wbio drops.
  if (!socket || !batch || BIO_set_write_buffer_size(batch, RECORD_BATCH) != 1 || BIO_up_ref(socket) != 1) {
    BIO_free(batch);
    ERR_clear_error();
    return;
  }
  BIO_push(batch, socket);
  SSL_set0_wbio(ssl, batch);
}

// The session on fd, handshake done, or null after the lines that say why.
// peer_ip, when given, is the address the peer's certificate must name.
SSL *wrap_fd_with_ssl(int fd, SSL_CTX *ctx, bool is_server, int seconds, const char *peer_ip) {
  ERR_clear_error();
  SSL *ssl = SSL_new(ctx);
  if (!ssl) {
    log_message(LOG_LEVEL_ERROR, "Failed to create SSL object");
    log_ssl_errors();
    return nullptr;
  }
  if ((peer_ip && X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), peer_ip) != 1) || SSL_set_fd(ssl, fd) != 1) {
    log_message(LOG_LEVEL_ERROR, "Failed to create SSL object");
    log_ssl_errors();
    SSL_free(ssl);
    return nullptr;
  }
  bool timed_out = false;
  if (run_handshake(ssl, fd, is_server, seconds, &timed_out)) {
    coalesce_records(ssl);
    return ssl;
  }
  log_message(LOG_LEVEL_ERROR, "SSL %s failed", is_server ? "accept" : "connect");
  log_ssl_errors();
  const long verdict = SSL_get_verify_result(ssl);
  if (verdict != X509_V_OK)
    log_message(LOG_LEVEL_ERROR, "Certificate verification failed: %s", X509_verify_cert_error_string(verdict));
  if (timed_out)
    log_message(LOG_LEVEL_ERROR, "Connection timed out: the TLS handshake did not end within %d s", seconds);
  SSL_free(ssl);
  return nullptr;
}

// One close_notify, not waited for: a peer that has stopped reading must
// not hold the end of the connection up.
void tls_close(int fd, SSL *ssl) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  tls_flush_batch(ssl);
  SSL_shutdown(ssl);
  tls_flush_batch(ssl);
  ERR_clear_error();
  SSL_free(ssl);
}

// Sets the session on fd's Connection; false when the connection cannot be
// attached, as then the framing would bypass the session.
bool install(int fd, SSL *ssl) {
  if (io_buffer_attach(fd) && connection_set_tls(fd, ssl)) return true;
  io_buffer_detach(fd);
  log_message(LOG_LEVEL_ERROR, "Failed to create SSL object");
  return false;
}

struct TlsChildContext {
  void (*handler)(int);
  SSL_CTX *ssl_ctx;
  int handshake_seconds;
};

void tls_child_fn(int fd, void *arg) {
  const auto &child = *static_cast<const TlsChildContext *>(arg);
  SSL *ssl = wrap_fd_with_ssl(fd, child.ssl_ctx, true, child.handshake_seconds, nullptr);
  if (!ssl) return;
  if (install(fd, ssl)) child.handler(fd);
  // What the handler gathered goes out through the session before it closes.
  io_buffer_detach(fd);
  tls_close(fd, ssl);
}

}  // namespace

bool tls_global_init() { return true; }

bool server_create_tls(Server &server, const char *cert_path, const char *key_path, const char *ca_path) {
  SSL_CTX *ctx = create_ssl_ctx(true, cert_path, key_path, ca_path);
  if (!ctx) return false;
  SSL_CTX_free(server.ssl_ctx);
  server.ssl_ctx = ctx;
  return true;
}

bool server_listen_tls(Server &server, void (*handler)(int), int max_connections, int handshake_seconds) {
  if (!server.ssl_ctx) {
    log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
    return false;
  }
  TlsChildContext child{handler, server.ssl_ctx, handshake_seconds};
  return server_accept_loop(server, tls_child_fn, &child, "Received TLS Connection", max_connections);
}

bool client_connect_tls(Client &client, const char *host, int port, const char *cert_path, const char *key_path,
                        const char *ca_path) {
  if (!client_connect(client, host, port)) return false;
  SSL_CTX *ctx = create_ssl_ctx(false, cert_path, key_path, ca_path);
  if (!ctx) return false;
  const int fd = client.file_descriptor;
  SSL *ssl = wrap_fd_with_ssl(fd, ctx, false, io_get_timeout(), host);
  SSL_CTX_free(ctx);  // a session holds its own reference
  if (!ssl) return false;
  if (!install(fd, ssl)) {
    tls_close(fd, ssl);
    return false;
  }
  // Gathered bytes go out through the session before it closes.
  client.before_close = [fd, ssl] {
    io_buffer_detach(fd);
    tls_close(fd, ssl);
  };
  return true;
}

}  // namespace tarnwell
