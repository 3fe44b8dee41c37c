// TLS over the TCP transport: the contexts, the server's per-connection
// handshake before the handler, the client's connect, and the connection
// backend over a session: once the connection is attached with it, every
// framed byte goes through the session and no kernel copy bypasses it.
#pragma once

#include <optional>
#include <string>

#include "transport_tcp.hpp"

namespace tarnwell {

// A TLS handshake must be over within this many seconds by default.
inline constexpr int TLS_HANDSHAKE_SECONDS = 30;

// OpenSSL 3 initialises itself; kept so each program says where TLS starts.
// Always true.
bool tls_global_init();

// Builds the server's context (TLS 1.2 at least) into server.ssl_ctx. The
// certificate and key are loaded, and checked to match, only when both are
// given. With ca_path every client must present a certificate that verifies
// against it (depth 4), or, when require_client_cert is false, may present
// none (one that it presents must still verify); without ca_path, none is
// asked for. False, with the reason logged, on failure.
bool server_create_tls(Server &server, const char *cert_path, const char *key_path, const char *ca_path,
                       bool require_client_cert = true);

// The accept loop of server_listen (same cap and reaping) for a server made
// by server_create_tls: each child completes the TLS handshake within
// handshake_seconds (0: no bound), runs handler(fd, the session's backend),
// then detaches fd and closes the session. A failed handshake ("SSL accept
// failed") ends only that child. Returns only when the socket cannot listen.
bool server_listen_tls(Server &server, const ConnectionHandler &handler, int max_connections = 0,
                       int handshake_seconds = TLS_HANDSHAKE_SECONDS);

// Connects the socket of client_create to host and port as client_connect
// does and completes the handshake, presenting cert and key (none when both
// are null, for a server that asks for no client certificate). The server's
// certificate must verify against ca_path (the system's trust store when
// null) and be issued for host: for a name, the DNS name (also sent as the
// server name), for an IPv4 or IPv6 address, that IP address. The
// handshake must end within handshake_seconds (0: no bound). On success
// client.backend is the session's, for client_attach, and
// client_disconnect closes the session. False, logged ("SSL connect
// failed", ...) with a line that says what to check, on failure.
bool client_connect_tls(Client &client, const char *host, int port, const char *cert_path, const char *key_path,
                        const char *ca_path, int handshake_seconds = TLS_HANDSHAKE_SECONDS);

// The verified certificate the peer of a TLS backend presented: its
// subject on one line (escaped, as log lines show names) and its common
// name as the certificate holds it, NULs and all; no common name when it
// has none or more than one. Nullopt for a backend that is no TLS session
// or a peer that presented no certificate.
struct PeerCertificate {
  std::string subject;
  std::optional<std::string> common_name;
};
std::optional<PeerCertificate> tls_peer_certificate(const ConnectionBackend &backend);

// After the configuration handshake failed on a connection that
// client_connect or client_connect_tls made: one line on standard error
// that says what to check (the server refused the client's certificate, or
// the service there is no tarnwell-server). Nothing for an ssh client,
// which explains its own end.
void client_explain_failed_handshake(const Client &client);

}  // namespace tarnwell
