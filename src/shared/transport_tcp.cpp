#include "transport_tcp.hpp"

#include <arpa/inet.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <openssl/ssl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <new>
#include <utility>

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

// Live connection children, counted up at fork and down as they are reaped.
volatile sig_atomic_t g_live_children = 0;

void reap_children(int) {
  const int saved = errno;
  while (::waitpid(-1, nullptr, WNOHANG) > 0) g_live_children = g_live_children - 1;
  errno = saved;
}

// Accept errors that mean "out of descriptors or memory" repeat at once;
// a short pause keeps the loop from spinning until the pressure is gone.
bool accept_error_is_pressure(int err) {
  return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

}  // namespace

Server::~Server() {
  if (file_descriptor >= 0) ::close(file_descriptor);
  SSL_CTX_free(ssl_ctx);
}

std::unique_ptr<Server> server_create(int port, const char *bind_address) {  std::unique_ptr<Server> server(new (std::nothrow) Server);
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

namespace {

using Handler = void (*)(int);

void plain_child_fn(int fd, void *handler) { (*static_cast<Handler *>(handler))(fd); }

bool accept_loop(Server &server, void (*child_fn)(int, void *), void *child_ctx, const char *start_format,
                 const char *connection_text, int max_connections) {
  log_message(LOG_LEVEL_INFO, start_format, ntohs(server.address.sin_port));
  if (::listen(server.file_descriptor, LISTEN_BACKLOG) != 0) {
    std::perror("Could not listen on port!");
    return false;
  }
  // Children are reaped as they end, so that they can be counted and none
  // is left a zombie.
  struct sigaction sa {};
  sa.sa_handler = reap_children;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART | SA_NOCLDSTOP;
  ::sigaction(SIGCHLD, &sa, nullptr);
  sigset_t chld;
  sigemptyset(&chld);
  sigaddset(&chld, SIGCHLD);

  for (;;) {
    int fd = ::accept4(server.file_descriptor, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      std::perror("Could not accept the connection");
      if (accept_error_is_pressure(err)) ::poll(nullptr, 0, 100);
      continue;
    }
    if (max_connections > 0 && g_live_children >= max_connections) {
      log_message(LOG_LEVEL_WARNING, "Refusing connection: %d connections already open (--max-connections)",
                  static_cast<int>(g_live_children));
      ::close(fd);
      continue;
    }
    log_message(LOG_LEVEL_INFO, "%s", connection_text);

    // The count must see the child before the child's end can be reaped.
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGCHLD, SIG_DFL);
      ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
      ::close(server.file_descriptor);
      set_no_delay(fd);
      child_fn(fd, child_ctx);
      ::close(fd);
      ::_exit(0);
    }
    if (pid > 0) g_live_children = g_live_children + 1;
    ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    // Parent, or a failed fork: the connection is closed without service.
    ::close(fd);
  }
}

}  // namespace

bool server_listen(Server &server, void (*handler)(int), int max_connections) {
  return accept_loop(server, plain_child_fn, &handler, "Start Listening on Port: %d",
                     "Received Connection", max_connections);
}

bool server_accept_loop(Server &server, void (*child_fn)(int fd, void *ctx), void *child_ctx,
                        const char *connection_text, int max_connections) {
  return accept_loop(server, child_fn, child_ctx, "Start TLS Listening on Port: %d", connection_text,
                     max_connections);
}

std::unique_ptr<Client> client_create() {  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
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
  if (client.file_descriptor >= 0) {
    if (auto before = std::exchange(client.before_close, nullptr)) before();
    io_buffer_detach(client.file_descriptor);
    ::close(client.file_descriptor);
    client.file_descriptor = -1;
  }
  if (auto after = std::exchange(client.after_close, nullptr)) after();
}

}  // namespace tarnwell
