// The TCP transport: binding, the process-per-connection accept loop and the
// client's connection record.
#include "transport_tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;

bool has_cloexec(int fd) {
  int flags = ::fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC);
}

std::string bound_address(int fd) {
  sockaddr_in addr{};
  socklen_t len = sizeof addr;
  if (::getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) return "?";
  char text[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &addr.sin_addr, text, sizeof text);
  return std::string(text) + ":" + std::to_string(ntohs(addr.sin_port));
}

TEST(TransportTcp, ServerBindsLoopbackByDefaultAndTheGivenAddressOtherwise) {
  struct Case {
    const char *bind;  // null: the default
    const char *expect_host;
  };
  const Case cases[] = {{nullptr, "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}, {"0.0.0.0", "0.0.0.0"}};
  for (const Case &c : cases) {
    int port = test::free_port();
    ASSERT_GT(port, 0);
    std::unique_ptr<Server> server = c.bind ? server_create(port, c.bind) : server_create(port);
    ASSERT_NE(server, nullptr) << (c.bind ? c.bind : "default");
    EXPECT_EQ(bound_address(server->file_descriptor), std::string(c.expect_host) + ":" + std::to_string(port));
    EXPECT_TRUE(has_cloexec(server->file_descriptor));
    server_delete(server);
    EXPECT_EQ(server, nullptr);
  }
}

TEST(TransportTcp, MalformedBindAddressFails) {
  CaptureFd err;
  EXPECT_EQ(server_create(test::free_port(), "127.0.0"), nullptr);
  EXPECT_NE(err.finish().find("Could not bind server"), std::string::npos);
}

TEST(TransportTcp, SecondBindOnAListeningPortFails) {
  int port = test::free_port();
  std::unique_ptr<Server> first = server_create(port);
  ASSERT_NE(first, nullptr);
  // SO_REUSEADDR lets two idle sockets share a port; a listening one does not.
  ASSERT_EQ(::listen(first->file_descriptor, 16), 0);
  CaptureFd err;
  std::unique_ptr<Server> second = server_create(port);
  std::string text = err.finish();
  EXPECT_EQ(second, nullptr);
  EXPECT_NE(text.find("Could not bind server: Address already in use"), std::string::npos) << text;
}

// Names and IPv6 addresses are looked up; text that can be neither is
// refused before any lookup.
TEST(TransportTcp, ClientConnectRefusesTextThatCannotNameAHost) {
  std::unique_ptr<Client> client = client_create();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(has_cloexec(client->file_descriptor));
  CaptureFd err;
  EXPECT_FALSE(client_connect(*client, "no such/host", 8080));
  std::string text = err.finish();
  EXPECT_NE(text.find("Could not convert host address!: Invalid argument\n"), std::string::npos) << text;
  client_disconnect(*client);
  EXPECT_EQ(client->file_descriptor, -1);
}

// Each of these is read by the lookup as 127.0.0.1, but written so that it
// seems to name another address (or none): the listener there must see no
// connection.
TEST(TransportTcp, ClientConnectRefusesTheOldNumericFormsOfIpv4) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(listener, 8), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len), 0);
  const int port = ntohs(addr.sin_port);

  for (const char *host : {"127.1", "127.0.1", "2130706433", "0x7f.0.0.1", "0177.0.0.1", "0177.0.0.01"}) {
    SCOPED_TRACE(host);
    std::unique_ptr<Client> client = client_create();
    ASSERT_NE(client, nullptr);
    CaptureFd err;
    EXPECT_FALSE(client_connect(*client, host, port));
    const std::string text = err.finish();
    EXPECT_NE(text.find("Could not convert host address!: Invalid argument\n"), std::string::npos) << text;
    client_disconnect(*client);
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "a connection reached 127.0.0.1";
  }
  // The strict form still connects.
  std::unique_ptr<Client> client = client_create();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(client_connect(*client, "127.0.0.1", port));
  client_disconnect(*client);
  ::close(listener);
}

TEST(TransportTcp, ClientConnectToAClosedPortFails) {
  int port = test::free_port();  // nothing listens there
  std::unique_ptr<Client> client = client_create();
  ASSERT_NE(client, nullptr);
  CaptureFd err;
  EXPECT_FALSE(client_connect(*client, "127.0.0.1", port));
  std::string text = err.finish();
  EXPECT_NE(text.find("Could not connect to Server!: Connection refused"), std::string::npos) << text;
  client_disconnect(*client);
}

// Connects to 127.0.0.1:port, retrying while the listener starts.
std::unique_ptr<Client> connect_when_listening(int port) {
  for (int attempt = 0; attempt < 1000; ++attempt) {
    std::unique_ptr<Client> client = client_create();
    if (!client) return nullptr;
    CaptureFd quiet;
    if (client_connect(*client, "127.0.0.1", port)) return client;
    client_disconnect(*client);
    ::poll(nullptr, 0, 10);
  }
  return nullptr;
}

// The connection child answers with what it sees of its own descriptor and
// process, so the parent can check how it was served.
void report_handler(int fd, const ConnectionBackend &) {
  std::int32_t cloexec = has_cloexec(fd) ? 1 : 0;
  send_int(fd, cloexec);
  send_int(fd, static_cast<int>(::getpid()));
  ::close(fd);
}

TEST(TransportTcp, AcceptLoopServesEachConnectionInItsOwnProcess) {
  int port = test::free_port();
  std::unique_ptr<Server> server = server_create(port);
  ASSERT_NE(server, nullptr);
  pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    server_listen(*server, report_handler);
    ::_exit(3);  // only when listen itself failed
  }
  server_delete(server);  // the listener child holds its own copy

  int seen_pids[2] = {0, 0};
  for (int i = 0; i < 2; ++i) {
    // The listener may not be listening yet; connect until it is.
    std::unique_ptr<Client> client = connect_when_listening(port);
    ASSERT_TRUE(client);
    int cloexec = -1, pid = 0;
    ASSERT_TRUE(receive_int(client->file_descriptor, &cloexec));
    ASSERT_TRUE(receive_int(client->file_descriptor, &pid));
    EXPECT_EQ(cloexec, 1) << "accepted descriptor lacks close-on-exec";
    EXPECT_NE(pid, listener);
    seen_pids[i] = pid;
    client_disconnect(*client);
  }
  EXPECT_NE(seen_pids[0], seen_pids[1]);

  ::kill(listener, SIGKILL);
  int st = 0;
  ::waitpid(listener, &st, 0);
}

// Holds its connection until the peer closes it.
void hold_handler(int fd, const ConnectionBackend &) {
  char c;
  while (::read(fd, &c, 1) > 0) {
  }
}

// True once the peer closed fd (a read sees the end) within the deadline.
bool closed_by_peer(int fd, int timeout_ms) {
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, timeout_ms) != 1) return false;
  char c;
  return ::read(fd, &c, 1) == 0;
}

// The children of pid that are zombies (or, with any_state, all of them),
// from /proc.
int zombie_children(pid_t parent, bool any_state = false) {
  int n = 0;
  for (const auto &entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = test::read_file("/proc/" + name + "/stat");
    std::size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == parent && (any_state || state == 'Z')) ++n;
  }
  return n;
}

TEST(TransportTcp, ConnectionsBeyondTheCapAreClosedAtOnceAndEndedOnesAreReaped) {
  int port = test::free_port();
  std::unique_ptr<Server> server = server_create(port);
  ASSERT_NE(server, nullptr);
  pid_t listener = ::fork();
  ASSERT_GE(listener, 0);
  if (listener == 0) {
    server_listen(*server, hold_handler, 2);
    ::_exit(3);
  }
  server_delete(server);
  std::vector<std::unique_ptr<Client>> held;
  for (int i = 0; i < 2; ++i) {
    held.push_back(connect_when_listening(port));
    ASSERT_TRUE(held.back());
    // Served: the child holds it open.
    EXPECT_FALSE(closed_by_peer(held.back()->file_descriptor, 200)) << i;
  }
  for (int i = 0; i < 5; ++i) {
    auto extra = connect_when_listening(port);
    ASSERT_TRUE(extra);
    EXPECT_TRUE(closed_by_peer(extra->file_descriptor, 10000)) << "connection " << i << " beyond the cap";
    client_disconnect(*extra);
  }
  for (auto &c : held) client_disconnect(*c);
  // Once the held ones have ended, there is room again, and no child is
  // left a zombie.
  bool served = false;
  for (int attempt = 0; attempt < 500 && !served; ++attempt) {
    auto again = connect_when_listening(port);
    ASSERT_TRUE(again);
    served = !closed_by_peer(again->file_descriptor, 100);
    client_disconnect(*again);
  }
  EXPECT_TRUE(served);
  // The last child ends some time after its client closed: wait until it
  // has ended and been reaped, so that a zombie met here is one left behind.
  for (int attempt = 0; attempt < 500 && zombie_children(listener, true) > 0; ++attempt) ::poll(nullptr, 0, 10);
  EXPECT_EQ(zombie_children(listener, true), 0);
  EXPECT_EQ(zombie_children(listener), 0);
  ::kill(listener, SIGKILL);
  int st = 0;
  ::waitpid(listener, &st, 0);
}

}  // namespace
}  // namespace tarnwell
