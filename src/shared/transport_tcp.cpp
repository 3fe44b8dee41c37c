#include "transport_tcp.hpp"

#include <arpa/inet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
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
// How often an idle listener looks for ended children.
constexpr int REAP_INTERVAL_MS = 1000;

// Children that only tell a client the server is full, at most this many
// at once; past them a connection is closed unanswered.
constexpr int MAX_REFUSALS = 16;

// Live connection children, counted up at fork and down as they are reaped.
volatile sig_atomic_t g_live_children = 0;
volatile sig_atomic_t g_live_refusals = 0;
bool g_refusal = false;  // in a child: it serves a refusal

// Each live child with the address it serves, so that the ones of an
// address can be counted. Only the signal handler frees a slot, and the
// loop changes the table with the signal blocked.
struct ChildSlot {
  pid_t pid = 0;
  bool refusal = false;
  sockaddr_storage peer{};
};
ChildSlot *g_slots = nullptr;
int g_slot_count = 0;

void reap_children(int) {
  const int saved = errno;
  for (pid_t pid; (pid = ::waitpid(-1, nullptr, WNOHANG)) > 0;) {
    bool refusal = false;
    for (int i = 0; i < g_slot_count; ++i) {
      if (g_slots[i].pid != pid) continue;
      g_slots[i].pid = 0;
      refusal = g_slots[i].refusal;
      break;
    }
    if (refusal) {
      g_live_refusals = g_live_refusals - 1;
    } else {
      g_live_children = g_live_children - 1;
    }
  }
  errno = saved;
}

// Whether two peers are the same host (their ports aside).
bool same_host(const sockaddr_storage &a, const sockaddr_storage &b) {
  if (a.ss_family != b.ss_family) return false;
  if (a.ss_family == AF_INET6)
    return std::memcmp(&reinterpret_cast<const sockaddr_in6 &>(a).sin6_addr,
                       &reinterpret_cast<const sockaddr_in6 &>(b).sin6_addr, sizeof(in6_addr)) == 0;
  return reinterpret_cast<const sockaddr_in &>(a).sin_addr.s_addr ==
         reinterpret_cast<const sockaddr_in &>(b).sin_addr.s_addr;
}

int children_from(const sockaddr_storage &peer) {
  int n = 0;
  for (int i = 0; i < g_slot_count; ++i)
    if (g_slots[i].pid > 0 && !g_slots[i].refusal && same_host(g_slots[i].peer, peer)) ++n;
  return n;
}

void remember_child(pid_t pid, bool refusal, const sockaddr_storage &peer) {
  for (int i = 0; i < g_slot_count; ++i) {
    if (g_slots[i].pid != 0) continue;
    g_slots[i] = {pid, refusal, peer};
    return;
  }
}

// Accept errors that mean "out of descriptors or memory" repeat at once;
// a short pause keeps the loop from spinning until the pressure is gone.
bool accept_error_is_pressure(int err) { return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM; }

int port_of(const sockaddr_storage &a) {
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6 &>(a).sin6_port);
  return ntohs(reinterpret_cast<const sockaddr_in &>(a).sin_port);
}

// A numeric IPv4 address, or an IPv6 one with an optional "%interface",
// brackets allowed, at port. Only the strict dotted form counts as IPv4, so
// that "127.1" is not read as 127.0.0.1.
bool parse_numeric(const char *text, int port, sockaddr_storage *out, unsigned int *length) {
  const std::string host = host_unbracketed(text);
  *out = {};
  auto &v4 = reinterpret_cast<sockaddr_in &>(*out);
  if (::inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
    v4.sin_family = AF_INET;
    v4.sin_port = htons(static_cast<std::uint16_t>(port));
    *length = sizeof(sockaddr_in);
    return true;
  }
  auto &v6 = reinterpret_cast<sockaddr_in6 &>(*out);
  const std::size_t percent = host.find('%');
  if (::inet_pton(AF_INET6, host.substr(0, percent).c_str(), &v6.sin6_addr) != 1) return false;
  if (percent != std::string::npos) {
    v6.sin6_scope_id = ::if_nametoindex(host.c_str() + percent + 1);
    if (v6.sin6_scope_id == 0) return false;
  }
  v6.sin6_family = AF_INET6;
  v6.sin6_port = htons(static_cast<std::uint16_t>(port));
  *length = sizeof(sockaddr_in6);
  return true;
}

// Text that could name a host: a name's letters, digits, '-', '.' and '_',
// or an address's ':' and '%'. Anything else is refused before a lookup.
bool could_be_host(const std::string &host) {
  if (host.empty()) return false;
  for (unsigned char ch : host)
    if (!std::isalnum(ch) && std::strchr("-._:%", ch) == nullptr) return false;
  return true;
}

// The lookup also reads the old numeric forms ("10.1", "2130706433", or
// "010.0.0.1", which is octal for 8.0.0.1), each an address other than the
// one the text seems to name; an IPv4 address counts only in the strict
// dotted form, as it does for binding.
bool legacy_ipv4_form(const std::string &host) {
  in_addr a{};
  return ::inet_aton(host.c_str(), &a) != 0 && ::inet_pton(AF_INET, host.c_str(), &a) != 1;
}

// A connect that failed for want of the address family (no IPv6 here) says
// less than one that reached a host; the latter is the one reported.
bool family_unusable(int err) { return err == EAFNOSUPPORT || err == EADDRNOTAVAIL || err == EPFNOSUPPORT; }

}  // namespace

std::string host_unbracketed(const char *host) {
  if (!host) return {};
  try {
    std::string h(host);
    if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
    return h;
  } catch (const std::bad_alloc &) {
    return {};
  }
}

bool address_is_numeric(const char *text) {
  sockaddr_storage a;
  unsigned int length;
  try {
    return text && parse_numeric(text, 0, &a, &length);
  } catch (const std::bad_alloc &) {
    return false;
  }
}

std::string address_text(const sockaddr *address, socklen_t length) try {
  char host[INET6_ADDRSTRLEN] = "";
  if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in)) {
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(address);
    if (!::inet_ntop(AF_INET, &v4->sin_addr, host, sizeof host)) return {};
    return std::string(host) + ":" + std::to_string(ntohs(v4->sin_port));
  }
  if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6)) {
    const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(address);
    // An IPv4 client of a dual-stack socket is shown as the IPv4 address it is.
    if (IN6_IS_ADDR_V4MAPPED(&v6->sin6_addr)) {
      if (!::inet_ntop(AF_INET, v6->sin6_addr.s6_addr + 12, host, sizeof host)) return {};
      return std::string(host) + ":" + std::to_string(ntohs(v6->sin6_port));
    }
    if (!::inet_ntop(AF_INET6, &v6->sin6_addr, host, sizeof host)) return {};
    return "[" + std::string(host) + "]:" + std::to_string(ntohs(v6->sin6_port));
  }
  return {};
} catch (const std::bad_alloc &) {
  return {};
}

std::string peer_text(int fd) {
  sockaddr_storage a{};
  socklen_t length = sizeof a;
  if (::getpeername(fd, reinterpret_cast<sockaddr *>(&a), &length) != 0) return {};
  return address_text(reinterpret_cast<sockaddr *>(&a), length);
}

std::unique_ptr<Server> server_create(int port, const char *bind_address) {
  std::unique_ptr<Server> server(new (std::nothrow) Server);
  if (!server) {
    errno = ENOMEM;
    log_errno("Could not allocate space for Server");
    return nullptr;
  }
  // The address decides the socket's family, so it is read first.
  bool parsed = false;
  try {
    parsed = parse_numeric(bind_address ? bind_address : DEFAULT_BIND_ADDRESS, port, &server->address,
                           &server->address_length);
  } catch (const std::bad_alloc &) {
    // Left unparsed: refused just below, with the bind's own line.
  }
  if (!parsed) {
    errno = EINVAL;
    log_errno("Could not bind server");
    return nullptr;
  }
  server->file_descriptor = ::socket(server->address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (server->file_descriptor < 0) {
    log_errno("Could not create Socket!");
    return nullptr;
  }
  int one = 1;
  if (::setsockopt(server->file_descriptor, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) {
    log_errno("Error setting a socket option!");
    return nullptr;
  }
  if (::bind(server->file_descriptor, reinterpret_cast<sockaddr *>(&server->address), server->address_length) != 0) {
    log_errno("Could not bind server");
    return nullptr;
  }
  return server;
}

void server_delete(std::unique_ptr<Server> &server) { server.reset(); }

namespace {

void plain_child_fn(int fd, void *handler) { (*static_cast<const ConnectionHandler *>(handler))(fd, {}); }

bool accept_loop(Server &server, void (*child_fn)(int, void *), void *child_ctx, const char *start_format,
                 const char *connection_text, int max_connections) {
  log_message(LOG_LEVEL_INFO, start_format, port_of(server.address));
  if (::listen(server.file_descriptor, LISTEN_BACKLOG) != 0) {
    log_errno("Could not listen on port!");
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
  // One slot for every child there may be; without the table no address
  // is counted.
  std::unique_ptr<ChildSlot[]> slots;
  if (max_connections > 0)
    slots.reset(new (std::nothrow) ChildSlot[static_cast<std::size_t>(max_connections) + MAX_REFUSALS]);
  ::sigprocmask(SIG_BLOCK, &chld, nullptr);
  g_slots = slots.get();
  g_slot_count = slots ? max_connections + MAX_REFUSALS : 0;
  ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
  if (server.on_listening) server.on_listening();

  for (;;) {
    // Waiting in poll rather than in accept: some runtimes hold a signal
    // back until a blocking accept returns, which would leave an idle
    // listener's ended children unreaped. The timeout reaps them anyway.
    pollfd listening{server.file_descriptor, POLLIN, 0};
    if (::poll(&listening, 1, REAP_INTERVAL_MS) <= 0) {
      ::sigprocmask(SIG_BLOCK, &chld, nullptr);
      reap_children(0);
      ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
      continue;
    }
    sockaddr_storage peer{};
    socklen_t peer_length = sizeof peer;
    int fd = ::accept4(server.file_descriptor, reinterpret_cast<sockaddr *>(&peer), &peer_length, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      log_errno("Could not accept the connection");
      if (accept_error_is_pressure(err)) ::poll(nullptr, 0, 100);
      continue;
    }
    const std::string from = address_text(reinterpret_cast<sockaddr *>(&peer), peer_length);
    // The count must see the child before the child's end can be reaped.
    ::sigprocmask(SIG_BLOCK, &chld, nullptr);
    const int same = server.max_per_address > 0 ? children_from(peer) : 0;
    const bool full = max_connections > 0 && g_live_children >= max_connections;
    const bool full_here = !full && server.max_per_address > 0 && same >= server.max_per_address;
    if (full) {
      log_message(LOG_LEVEL_WARNING, "Refusing connection from %s: %d connections already open (--max-connections)",
                  from.c_str(), static_cast<int>(g_live_children));
    } else if (full_here) {
      log_message(LOG_LEVEL_WARNING,
                  "Refusing connection from %s: %d connections already open from that address (--max-per-address)",
                  from.c_str(), same);
    } else {
      log_message(LOG_LEVEL_INFO, "%s", connection_text);
    }
    const bool refusal = full || full_here;
    // A refusal is answered by a short-lived child of its own, so that the
    // client learns why; past a few at once it is not.
    if (refusal && (!server.answer_refusals || g_live_refusals >= MAX_REFUSALS)) {
      ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
      ::close(fd);
      continue;
    }
    pid_t pid = ::fork();
    if (pid == 0) {
      ::signal(SIGCHLD, SIG_DFL);
      ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
      ::close(server.file_descriptor);
      g_refusal = refusal;
      set_no_delay(fd);
      try {
        log_set_connection("client " + from);
      } catch (const std::bad_alloc &) {
        log_message(LOG_LEVEL_WARNING, "Could not allocate the name of the connection");
      }
      child_fn(fd, child_ctx);
      ::close(fd);
      ::_exit(0);
    }
    if (pid > 0) {
      remember_child(pid, refusal, peer);
      if (refusal) {
        g_live_refusals = g_live_refusals + 1;
      } else {
        g_live_children = g_live_children + 1;
      }
    }
    ::sigprocmask(SIG_UNBLOCK, &chld, nullptr);
    // Parent, or a failed fork: the connection is closed without service.
    ::close(fd);
  }
}

}  // namespace

bool accepted_to_refuse() { return g_refusal; }

bool server_listen(Server &server, const ConnectionHandler &handler, int max_connections) {
  return accept_loop(server, plain_child_fn, const_cast<ConnectionHandler *>(&handler), "Start Listening on Port: %d",
                     "Received Connection", max_connections);
}

bool server_accept_loop(Server &server, void (*child_fn)(int fd, void *ctx), void *child_ctx,
                        const char *connection_text, int max_connections) {
  return accept_loop(server, child_fn, child_ctx, "Start TLS Listening on Port: %d", connection_text, max_connections);
}

std::unique_ptr<Client> client_create() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    log_errno("Could not create Socket!");
    return nullptr;
  }
  std::unique_ptr<Client> client(new (std::nothrow) Client);
  if (!client) {
    ::close(fd);
    return nullptr;
  }
  client->file_descriptor = fd;
  client->address.ss_family = AF_INET;
  client->address_length = sizeof(sockaddr_in);
  return client;
}

bool client_connect(Client &client, const char *host, int port) try {
  const std::string name = host_unbracketed(host);
  try {
    client.peer = (name.find(':') != std::string::npos ? "[" + name + "]" : name) + ":" + std::to_string(port);
  } catch (const std::bad_alloc &) {
    client.peer.clear();
  }
  if (!could_be_host(name) || legacy_ipv4_form(name)) {
    errno = EINVAL;
    log_errno("Could not convert host address!");
    std::fputs("Hint: --server-host takes a host name, an IPv4 address or an IPv6 address\n", stderr);
    return false;
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo *found = nullptr;
  const std::string service = std::to_string(port);
  if (const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found); rc != 0) {
    std::fprintf(stderr, "Could not resolve host %s: %s\n", name.c_str(),
                 rc == EAI_SYSTEM ? errno_text(errno).c_str() : ::gai_strerror(rc));
    return false;
  }
  // The socket of client_create serves the first IPv4 attempt; every other
  // attempt gets a fresh one, as a socket whose connect failed is spent.
  bool fresh = client.file_descriptor >= 0 && client.address.ss_family == AF_INET;
  int reported = 0;
  for (addrinfo *a = found; a; a = a->ai_next) {
    if (!fresh || a->ai_family != client.address.ss_family) {
      const int fd = ::socket(a->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (fd < 0) {
        if (reported == 0 || family_unusable(reported)) reported = errno;
        continue;
      }
      if (client.file_descriptor >= 0) ::close(client.file_descriptor);
      client.file_descriptor = fd;
      client.address.ss_family = static_cast<sa_family_t>(a->ai_family);
    }
    fresh = false;
    if (::connect(client.file_descriptor, a->ai_addr, a->ai_addrlen) == 0) {
      std::memcpy(&client.address, a->ai_addr, a->ai_addrlen);
      client.address_length = a->ai_addrlen;
      ::freeaddrinfo(found);
      set_no_delay(client.file_descriptor);
      return true;
    }
    if (reported == 0 || family_unusable(reported)) reported = errno;
  }
  ::freeaddrinfo(found);
  errno = reported != 0 ? reported : ECONNREFUSED;
  log_errno("Could not connect to Server!");
  std::fprintf(stderr,
               "Hint: no tarnwell-server answered at %s: start one there, or give the address and port it listens "
               "on with --server-host and --server-port\n",
               client.peer.c_str());
  return false;
} catch (const std::bad_alloc &) {
  errno = ENOMEM;
  log_errno("Could not connect to Server!");
  return false;
}

}  // namespace tarnwell
