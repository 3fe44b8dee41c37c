// What every transport (TCP, TLS, SSH) makes and ends: the listening
// server, the client's connection record, and the one step that attaches
// a made connection for the framing.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <functional>
#include <memory>
#include <string>

#include "connection.hpp"
#include "extensions.hpp"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

namespace tarnwell {

struct Server {
  // The bound address, IPv4 or IPv6.
  sockaddr_storage address{};
  unsigned int address_length = sizeof(sockaddr_in);
  int file_descriptor = -1;
  // The TLS context every connection is wrapped with; owned; null for plain TCP.
  ssl_ctx_st *ssl_ctx = nullptr;
  // Run once by the accept loop when the socket listens, before the first
  // accept.
  std::function<void()> on_listening;
  // With a cap on connections: how many one address may hold (0 = as many
  // as the cap), and whether the handler answers a connection accepted
  // only to be refused (accepted_to_refuse) rather than have it closed
  // unanswered.
  int max_per_address = 0;
  bool answer_refusals = false;
  Server() = default;
  Server(const Server &) = delete;
  Server &operator=(const Server &) = delete;
  ~Server();
};

// Serves one accepted connection in its child: fd and the backend its bytes
// go through, which the handler gives to connection_attach.
using ConnectionHandler = std::function<void(int fd, const ConnectionBackend &backend)>;

class SharedStreamEncoder;

struct Client {
  // The server's address once connected, IPv4 or IPv6.
  sockaddr_storage address{};
  unsigned int address_length = sizeof(sockaddr_in);
  int file_descriptor = -1;
  // The host and port as given to the connect ("localhost:8080"), for
  // messages; empty for an ssh child.
  std::string peer;
  // What the handshake agreed on with the server.
  Capabilities capabilities;
  // The sender's stream of payloads under the shared-context extension,
  // kept from chunk to chunk until it has spanned its window.
  std::shared_ptr<SharedStreamEncoder> shared_stream;
  // What the transport set up for the connection's bytes (a TLS session),
  // and the counters it reads as the connection ends; client_attach gives
  // both to the connection.
  ConnectionBackend backend;
  std::shared_ptr<WireCounters> counters;
  // What the transport that made the connection does as it ends: before
  // the descriptor closes (a TLS close), and after (waiting for an ssh
  // child). Each runs once.
  std::function<void()> before_close;
  std::function<void()> after_close;
};

// The one attach step of both programs: attaches fd with options, and logs
// when that fails. False then; the descriptor is left as it was.
bool connection_attach(int fd, const ConnectionOptions &options);
// Attaches the client's descriptor with options, the backend and counters
// its transport set up taking the place of those given.
bool client_attach(Client &client, ConnectionOptions options);
// Runs before_close, detaches the descriptor's connection (flushing it),
// closes it, then runs after_close.
void client_disconnect(Client &client);

}  // namespace tarnwell
