// TCP listening socket with a process per connection, and the client's
// connection record shared by every transport.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <memory>

namespace tarnwell {

inline constexpr const char *DEFAULT_BIND_ADDRESS = "127.0.0.1";

struct Server {
  sockaddr_in address{};
  unsigned int address_length = sizeof(sockaddr_in);
  int file_descriptor = -1;
  void *ssl_ctx = nullptr;  // SSL_CTX, owned; set by the TLS transport
  ~Server();
};

// Stream socket bound to bind_address:port (SO_REUSEADDR), not listening.
// Null on failure, after a perror line ("Could not bind server", ...).
std::unique_ptr<Server> server_create(int port, const char *bind_address = DEFAULT_BIND_ADDRESS);
// Closes the socket and frees the TLS context; resets the pointer.
void server_delete(std::unique_ptr<Server> &server);

// Accept loop: each connection is served by handler(fd) in a forked child,
// which then exits 0. Returns only when the socket cannot listen.
bool server_listen(Server &server, void (*handler)(int));
bool server_accept_loop(Server &server, void (*child_fn)(int fd, void *ctx), void *child_ctx,
                        const char *log_fmt);

struct Client {
  sockaddr_in address{};
  unsigned int address_length = sizeof(sockaddr_in);
  int file_descriptor = -1;
  pid_t ssh_child_pid = -1;
  void *ssl = nullptr;      // SSL, owned
  void *ssl_ctx = nullptr;  // SSL_CTX, owned
  ~Client();  // frees the TLS context; does not close the connection
};

// Unconnected IPv4 stream socket; null on failure.
std::unique_ptr<Client> client_create();
// host must be a dotted IPv4 address.
bool client_connect(Client &client, const char *host, int port);
// Ends TLS (clearing the process-wide connection), closes the descriptor and
// waits for an ssh child if there is one.
void client_disconnect(Client &client);

}  // namespace tarnwell
