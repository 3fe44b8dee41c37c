#include "transport_tls.hpp"

#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "connection.hpp"
#include "log.hpp"

namespace tarnwell {

namespace {

constexpr int VERIFY_DEPTH = 4;

// What each file option must name, for the line after a failed load.
void explain_load_failure(const char *option, const char *what) {
  std::fprintf(stderr, "Hint: %s must name a readable PEM file holding %s\n", option, what);
}

// The slot of a session that keeps the last fatal alert its peer sent.
int alert_slot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

void note_alert(const SSL *ssl, int where, int value) {
  if ((where & SSL_CB_ALERT) == 0 || (where & SSL_CB_READ) == 0 || (value >> 8) != SSL3_AL_FATAL) return;
  SSL_set_ex_data(const_cast<SSL *>(ssl), alert_slot(),
                  reinterpret_cast<void *>(static_cast<std::intptr_t>((value & 0xff) + 1)));
}

// The description of the last fatal alert the peer sent; -1 for none.
int peer_alert(const SSL *ssl) {
  return static_cast<int>(reinterpret_cast<std::intptr_t>(SSL_get_ex_data(ssl, alert_slot()))) - 1;
}

// The alerts a server sends when it refuses the certificate it was shown.
bool alert_refuses_certificate(int alert) {
  switch (alert) {
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
    case SSL_AD_UNKNOWN_CA:
    case SSL_AD_ACCESS_DENIED:
    case SSL_AD_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

// The line after a fatal alert from the server at peer; presented says
// whether this client gave a certificate.
void explain_alert(const std::string &peer, int alert, bool presented) {
  const char *name = SSL_alert_desc_string_long(alert);
  if (alert == SSL_AD_CERTIFICATE_REQUIRED) name = "certificate required";
  if (alert_refuses_certificate(alert) && !presented) {
    std::fprintf(stderr,
                 "Hint: %s requires a client certificate (%s): give --cert and --key of a certificate issued by "
                 "the CA that the server's --ca names\n",
                 peer.c_str(), name);
  } else if (alert_refuses_certificate(alert)) {
    std::fprintf(stderr,
                 "Hint: %s refused this client's certificate (%s): give --cert and --key of a certificate "
                 "issued by the CA that the server's --ca names\n",
                 peer.c_str(), name);
  } else if (alert == SSL_AD_PROTOCOL_VERSION) {
    std::fprintf(stderr, "Hint: %s takes none of the TLS versions this client offers (1.2 and newer)\n", peer.c_str());
  } else {
    std::fprintf(stderr, "Hint: %s ended the TLS handshake (%s): its log says why\n", peer.c_str(), name);
  }
}

// The line after a client handshake with the server at peer, issued for
// host, failed with verdict.
void explain_connect_failure(const SSL *ssl, const std::string &peer, const char *host, long verdict) {
  const int alert = peer_alert(ssl);
  if (alert >= 0) return explain_alert(peer, alert, SSL_get_certificate(ssl) != nullptr);
  switch (verdict) {
    case X509_V_OK:
      std::fprintf(stderr, "Hint: %s did not complete a TLS handshake: check that the server there runs with --tls\n",
                   peer.c_str());
      return;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH:
      std::fprintf(stderr,
                   "Hint: the server's certificate is not issued for %s: give --server-host a name or address "
                   "that the certificate holds\n",
                   host);
      return;
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_VERIFY_LEAF_SIGNATURE:
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      std::fprintf(stderr,
                   "Hint: no CA this client trusts issued the server's certificate: name the CA that did with "
                   "--ca\n");
      return;
    default:
      return;  // the verdict says it plainly (expired, not yet valid, ...)
  }
}

// Logs what the TLS library said went wrong; the first reason, or empty.
std::string log_ssl_errors() {
  std::string first;
  while (unsigned long e = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(e, text, sizeof text);
    log_message(LOG_LEVEL_ERROR, "SSL error: %s", text);
    if (first.empty()) first = text;
  }
  return first;
}

// Sends what a session's write batch holds; false when that failed.
bool tls_flush_batch(SSL *ssl) {
  BIO *out = SSL_get_wbio(ssl);
  if (!out || BIO_wpending(out) == 0) return true;
  ERR_clear_error();
  return BIO_flush(out) == 1;
}

// The connection's backend over a session: an alert from the peer, or a
// close without a TLS close, is only named by the library's errors.
// A call the descriptor could not take yet fails with errno EAGAIN, to be
// called again with the same arguments once it can.
ssize_t tls_result(SSL *ssl, int r) {
  if (r <= 0) {
    const int e = SSL_get_error(ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) errno = EAGAIN;
  }
  return r;
}

ssize_t tls_read(void *session, int, void *buf, std::size_t n) {
  SSL *ssl = static_cast<SSL *>(session);
  ERR_clear_error();
  return tls_result(ssl, SSL_read(ssl, buf, static_cast<int>(n)));
}

ssize_t tls_write(void *session, int, const void *buf, std::size_t n) {
  SSL *ssl = static_cast<SSL *>(session);
  ERR_clear_error();
  return tls_result(ssl, SSL_write(ssl, buf, static_cast<int>(n)));
}

ssize_t tls_flush(void *session) {
  SSL *ssl = static_cast<SSL *>(session);
  if (tls_flush_batch(ssl)) return 0;
  BIO *out = SSL_get_wbio(ssl);
  if (!BIO_should_retry(out)) return -1;
  errno = EAGAIN;
  return static_cast<ssize_t>(std::max<std::size_t>(1, BIO_wpending(out)));
}
bool tls_pending(void *session) { return SSL_pending(static_cast<SSL *>(session)) > 0; }
std::string tls_last_error(void *) { return log_ssl_errors(); }

// SSL_read and SSL_write take an int count. No kernel copy may bypass the
// session.
const ConnectionType CONNECTION_TLS{tls_read, tls_write, tls_flush, tls_pending, tls_last_error, 1u << 30, false};

ConnectionBackend tls_backend(SSL *ssl) { return {&CONNECTION_TLS, ssl}; }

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
    explain_load_failure("--key", "the private key of that certificate, unencrypted");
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

SSL_CTX *create_ssl_ctx(bool is_server, const char *cert, const char *key, const char *ca_path,
                        bool require_client_cert = true) {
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
      explain_load_failure("--cert", "the certificate");
      return fail_ctx(ctx);
    }
    if (!load_key(ctx, key)) return fail_ctx(ctx);
  }
  if (ca_path) {
    if (SSL_CTX_load_verify_locations(ctx, ca_path, nullptr) != 1) {
      log_message(LOG_LEVEL_ERROR, "Failed to load CA: %s", ca_path);
      log_ssl_errors();
      explain_load_failure("--ca", "the certificate of the CA to trust");
      return fail_ctx(ctx);
    }
    const int refuse_none = is_server && require_client_cert ? SSL_VERIFY_FAIL_IF_NO_PEER_CERT : 0;
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | refuse_none, nullptr);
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
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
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

// Makes ssl check that the server's certificate is issued for host, and
// name host to it: a DNS name as the server name too, an IP address (v4 or
// v6) as an IP address, which a server name must not be.
bool expect_server(SSL *ssl, const char *host) try {
  const std::string name = host_unbracketed(host);
  if (address_is_numeric(name.c_str()))
    return X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.substr(0, name.find('%')).c_str()) == 1;
  SSL_set_hostflags(ssl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  return SSL_set1_host(ssl, name.c_str()) == 1 && SSL_set_tlsext_host_name(ssl, name.c_str()) == 1;
} catch (const std::bad_alloc &) {
  return false;
}

// The session on fd, handshake done, or null after the lines that say why.
// host, given on the client, is what the server's certificate must be
// issued for; peer names the server in the line that says what to check.
SSL *wrap_fd_with_ssl(int fd, SSL_CTX *ctx, bool is_server, int seconds, const char *host = nullptr,
                      const std::string &peer = {}) {
  ERR_clear_error();
  SSL *ssl = SSL_new(ctx);
  if (!ssl) {
    log_message(LOG_LEVEL_ERROR, "Failed to create SSL object");
    log_ssl_errors();
    return nullptr;
  }
  if (!is_server) SSL_set_info_callback(ssl, note_alert);
  if ((host && !expect_server(ssl, host)) || SSL_set_fd(ssl, fd) != 1) {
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
  if (!is_server) explain_connect_failure(ssl, peer, host ? host : "", verdict);
  SSL_free(ssl);
  return nullptr;
}

// A socket the peer has reset delivers nothing more: what the record batch
// still holds from a write that failed is dropped, so that detaching does
// not fail, and say so, a second time.
void drop_batch_if_reset(int fd, SSL *ssl) {
  pollfd p{fd, 0, 0};
  if (::poll(&p, 1, 0) != 1 || (p.revents & (POLLHUP | POLLERR)) == 0) return;
  if (BIO *batch = SSL_get_wbio(ssl); batch && BIO_wpending(batch) > 0) BIO_reset(batch);
  ERR_clear_error();
}

// Reads what records have arrived, without waiting and without keeping
// their bytes, so that an alert the server sent before it closed is seen.
void read_pending_alert(int fd, SSL *ssl) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return;
  char sink[256];
  for (int i = 0; i < 64 && peer_alert(ssl) < 0 && SSL_read(ssl, sink, sizeof sink) > 0; ++i) {
  }
  ERR_clear_error();
  ::fcntl(fd, F_SETFL, flags);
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

struct TlsChildContext {
  const ConnectionHandler *handler;
  SSL_CTX *ssl_ctx;
  int handshake_seconds;
};

void tls_child_fn(int fd, void *arg) {
  const auto &child = *static_cast<const TlsChildContext *>(arg);
  const auto start = std::chrono::steady_clock::now();
  // The handler closes fd as it ends. The session runs on a descriptor of
  // its own on the same socket, so that its close still reaches the peer
  // and nothing is written to a number fd no longer owns.
  const int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  const int session_fd = own >= 0 ? own : fd;
  SSL *ssl = wrap_fd_with_ssl(session_fd, child.ssl_ctx, true, child.handshake_seconds);
  if (!ssl) {
    // The handler never runs, so this is the connection's one line.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    try {
      log_notice("Connection from %s: no transfer, the TLS handshake failed, %.2f s, ended with an error",
                 peer_text(fd).c_str(), seconds);
    } catch (const std::bad_alloc &) {
      log_notice("Connection: no transfer, the TLS handshake failed, ended with an error");
    }
    if (own >= 0) ::close(own);
    return;
  }
  (*child.handler)(fd, tls_backend(ssl));
  // What the handler gathered goes out through the session before it closes.
  drop_batch_if_reset(session_fd, ssl);
  io_buffer_detach(fd);
  tls_close(session_fd, ssl);
  if (own >= 0) ::close(own);
}

}  // namespace

bool tls_global_init() { return true; }

bool server_create_tls(Server &server, const char *cert_path, const char *key_path, const char *ca_path,
                       bool require_client_cert) {
  SSL_CTX *ctx = create_ssl_ctx(true, cert_path, key_path, ca_path, require_client_cert);
  if (!ctx) return false;
  SSL_CTX_free(server.ssl_ctx);
  server.ssl_ctx = ctx;
  return true;
}

bool server_listen_tls(Server &server, const ConnectionHandler &handler, int max_connections, int handshake_seconds) {
  if (!server.ssl_ctx) {
    log_message(LOG_LEVEL_ERROR, "Unable to create SSL context");
    return false;
  }
  TlsChildContext child{&handler, server.ssl_ctx, handshake_seconds};
  return server_accept_loop(server, tls_child_fn, &child, "Received TLS Connection", max_connections);
}

bool client_connect_tls(Client &client, const char *host, int port, const char *cert_path, const char *key_path,
                        const char *ca_path, int handshake_seconds) {
  if (!client_connect(client, host, port)) return false;
  SSL_CTX *ctx = create_ssl_ctx(false, cert_path, key_path, ca_path);
  if (!ctx) return false;
  const int fd = client.file_descriptor;
  SSL *ssl = wrap_fd_with_ssl(fd, ctx, false, handshake_seconds, host, client.peer);
  SSL_CTX_free(ctx);  // a session holds its own reference
  if (!ssl) return false;
  client.backend = tls_backend(ssl);
  // Gathered bytes go out through the session before it closes.
  client.before_close = [fd, ssl] {
    drop_batch_if_reset(fd, ssl);
    io_buffer_detach(fd);
    tls_close(fd, ssl);
  };
  return true;
}

std::optional<PeerCertificate> tls_peer_certificate(const ConnectionBackend &backend) {
  if (backend.type != &CONNECTION_TLS || !backend.session) return std::nullopt;
  SSL *ssl = static_cast<SSL *>(backend.session);
  X509 *cert = SSL_get0_peer_certificate(ssl);
  // Only a certificate the handshake verified names anyone.
  if (!cert || SSL_get_verify_result(ssl) != X509_V_OK) return std::nullopt;
  const X509_NAME *name = X509_get_subject_name(cert);
  try {
    PeerCertificate peer;
    const std::unique_ptr<BIO, int (*)(BIO *)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (out && X509_NAME_print_ex(out.get(), name, 0, XN_FLAG_ONELINE & ~ASN1_STRFLGS_ESC_MSB) >= 0) {
      char *text = nullptr;
      const long n = BIO_get_mem_data(out.get(), &text);
      if (n > 0) peer.subject = escape_name(std::string_view(text, static_cast<std::size_t>(n)));
    }
    const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at >= 0 && X509_NAME_get_index_by_NID(name, NID_commonName, at) < 0) {
      const ASN1_STRING *cn = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at));
      unsigned char *utf8 = nullptr;
      const int n = ASN1_STRING_to_UTF8(&utf8, cn);
      const std::unique_ptr<unsigned char, void (*)(unsigned char *)> held(utf8,
                                                                           [](unsigned char *p) { OPENSSL_free(p); });
      if (n >= 0) peer.common_name.emplace(reinterpret_cast<const char *>(utf8), static_cast<std::size_t>(n));
    }
    ERR_clear_error();
    return peer;
  } catch (const std::bad_alloc &) {
    ERR_clear_error();
    return std::nullopt;
  }
}

void client_explain_failed_handshake(const Client &client) {
  if (client.peer.empty() || client.file_descriptor < 0) return;
  const char *peer = client.peer.c_str();
  if (client.backend.type == &CONNECTION_TLS) {
    SSL *ssl = static_cast<SSL *>(client.backend.session);
    // Under TLS 1.3 a server refuses a client's certificate after the
    // handshake, with an alert that a failed write may have left unread.
    read_pending_alert(client.file_descriptor, ssl);
    const int alert = peer_alert(ssl);
    if (alert >= 0) return explain_alert(client.peer, alert, SSL_get_certificate(ssl) != nullptr);
    std::fprintf(stderr,
                 "Hint: %s ended the connection after the TLS handshake: check that a tarnwell-server (protocol "
                 "1.3.0) listens there, and that it takes this client's certificate (its --ca)\n",
                 peer);
    return;
  }
  std::fprintf(stderr,
               "Hint: %s did not take the handshake: check that a tarnwell-server (protocol 1.3.0) listens there, "
               "and give --tls to both programs or to neither\n",
               peer);
}

}  // namespace tarnwell
