#include "transport_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>

#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

namespace {

// Sends are gathered into whole messages before they are written, so a
// small write is a complete question or answer: holding it back for an
// acknowledgement only adds a round trip's delay.
void set_no_delay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

}  // namespace

namespace {

constexpr int LISTEN_BACKLOG = 4096;

struct PlainContext {
  void (*handler)(int);
};

void plain_child_fn(int fd, void *ctx) { static_cast<PlainContext *>(ctx)->handler(fd); }

// Accept errors that mean "out of descriptors or memory" repeat at once;
// a short pause keeps the loop from spinning until the pressure is gone.
bool accept_error_is_pressure(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

bool accept_loop(Server &server, void (*child_fn)(int, void *), void *child_ctx, bool tls,
                 const char *connection_text) {
  const int port = ntohs(server.address.sin_port);
  if (tls)
    log_message(LOG_LEVEL_INFO, "Start TLS Listening on Port: %d", port);
  else
    log_message(LOG_LEVEL_INFO, "Start Listening on Port: %d", port);
  if (::listen(server.file_descriptor, LISTEN_BACKLOG) != 0) {
    std::perror("Could not listen on port!");
    return false;
  }
  // Ended children are reaped by the kernel; the listener never waits.
  ::signal(SIGCHLD, SIG_IGN);

  for (;;) {
    int fd = ::accept4(server.file_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      std::perror("Could not accept the connection");
      if (accept_error_is_pressure(err)) ::poll(nullptr, 0, 100);
      continue;
    }
    log_message(LOG_LEVEL_INFO, "%s", connection_text);

    pid_t pid = ::fork();
    if (pid == 0) {
      ::close(server.file_descriptor);
      set_no_delay(fd);
      child_fn(fd, child_ctx);
      ::close(fd);
      ::_exit(0);
    }
    // Parent, or a failed fork: the connection is closed without service.
    ::close(fd);
  }
}

}  // namespace

Server::~Server() {
  if (file_descriptor >= 0) ::close(file_descriptor);
  if (ssl_ctx) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx));
}

std::unique_ptr<Server> server_create(int port, const char *bind_address) {
  std::unique_ptr<Server> server(new (std::nothrow) Server);
  if (!server) {
    errno = ENOMEM;
    std::perror("Could not allocate space for Server");
    return nullptr;
  }
  server->file_descriptor = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->file_descriptor < 0) {
    std::perror("Could not create Socket!");
    return nullptr;
  }
  int one = 1;
  if (::setsockopt(server->file_descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    std::perror("Error setting a socket option!");
    return nullptr;
  }
  server->address.sin_family = AF_INET;
  server->address.sin_port = htons(static_cast<std::uint16_t>(port));
  server->address_length = sizeof(sockaddr_in);
  if (::inet_pton(AF_INET, bind_address ? bind_address : DEFAULT_BIND_ADDRESS, &server->address.sin_addr) != 1) {
    errno = EINVAL;
    std::perror("Could not bind server");
    return nullptr;
  }
  if (::bind(server->file_descriptor, reinterpret_cast<sockaddr *>(&server->address), server->address_length) !=
      0) {
    std::perror("Could not bind server");
    return nullptr;
  }
  return server;
}

void server_delete(std::unique_ptr<Server> &server) { server.reset(); }

bool server_listen(Server &server, void (*handler)(int)) {
  PlainContext ctx{handler};
  return accept_loop(server, plain_child_fn, &ctx, false, "Received Connection");
}

bool server_accept_loop(Server &server, void (*child_fn)(int fd, void *ctx), void *child_ctx,
                        const char *log_fmt) {
  return accept_loop(server, child_fn, child_ctx, true, log_fmt ? log_fmt : "Received TLS Connection");
}

Client::~Client() {
  // An SSL still here was never shut down; it must not stay installed.
  if (ssl) {
    if (io_get_ssl() == static_cast<ssl_st *>(ssl)) io_set_ssl(nullptr);
    SSL_free(static_cast<SSL *>(ssl));
  }
  if (ssl_ctx) SSL_CTX_free(static_cast<SSL_CTX *>(ssl_ctx));
}

std::unique_ptr<Client> client_create() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::perror("Could not create Socket!");
    return nullptr;
  }
  std::unique_ptr<Client> client(new (std::nothrow) Client);
  if (!client) {
    ::close(fd);
    return nullptr;
  }
  client->file_descriptor = fd;
  client->address.sin_family = AF_INET;
  client->address_length = sizeof(sockaddr_in);
  return client;
}

bool client_connect(Client &client, const char *host, int port) {
  client.address.sin_family = AF_INET;
  client.address.sin_port = htons(static_cast<std::uint16_t>(port));
  if (!host || ::inet_pton(AF_INET, host, &client.address.sin_addr) != 1) {
    errno = EINVAL;  // inet_pton leaves errno alone on a malformed address
    std::perror("Could not convert host address!");
    return false;
  }
  if (::connect(client.file_descriptor, reinterpret_cast<sockaddr *>(&client.address), client.address_length) !=
      0) {
    std::perror("Could not connect to Server!");
    return false;
  }
  set_no_delay(client.file_descriptor);
  return true;
}

void client_disconnect(Client &client) {
  if (client.ssl) {
    SSL *ssl = static_cast<SSL *>(client.ssl);
    SSL_shutdown(ssl);
    SSL_free(ssl);
    client.ssl = nullptr;
    io_set_ssl(nullptr);
  }
  if (client.file_descriptor >= 0) {
    io_buffer_detach(client.file_descriptor);
    ::close(client.file_descriptor);
    client.file_descriptor = -1;
  }
  if (client.ssh_child_pid > 0) {
    int status = 0;
    while (::waitpid(client.ssh_child_pid, &status, 0) < 0 && errno == EINTR) {
    }
    client.ssh_child_pid = -1;
  }
}

}  // namespace tarnwell
