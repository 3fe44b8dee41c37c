// The TCP transport: binding, the process-per-connection accept loop and the
// client's connection record.
#include "transport_tcp.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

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
    EXPECT_EQ(server->ssl_ctx, nullptr);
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

TEST(TransportTcp, ClientConnectRefusesHostNames) {
  std::unique_ptr<Client> client = client_create();
  ASSERT_NE(client, nullptr);
  EXPECT_TRUE(has_cloexec(client->file_descriptor));
  EXPECT_EQ(client->ssh_child_pid, -1);
  EXPECT_EQ(client->ssl, nullptr);
  CaptureFd err;
  EXPECT_FALSE(client_connect(*client, "localhost", 8080));
  std::string text = err.finish();
  EXPECT_NE(text.find("Could not convert host address!"), std::string::npos) << text;
  client_disconnect(*client);
  EXPECT_EQ(client->file_descriptor, -1);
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

// The connection child answers with what it sees of its own descriptor and
// process, so the parent can check how it was served.
void report_handler(int fd) {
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
    std::unique_ptr<Client> client = client_create();
    ASSERT_NE(client, nullptr);
    // The listener may not be listening yet; connect until it is.
    bool connected = false;
    for (int attempt = 0; attempt < 1000 && !connected; ++attempt) {
      CaptureFd quiet;
      connected = client_connect(*client, "127.0.0.1", port);
      if (!connected) {
        client_disconnect(*client);
        client = client_create();
        ASSERT_NE(client, nullptr);
        ::poll(nullptr, 0, 10);
      }
    }
    ASSERT_TRUE(connected);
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

TEST(TransportTcp, DisconnectWaitsForTheSshChild) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(fds[1]);
    char c;
    while (::read(fds[0], &c, 1) > 0) {
    }
    ::_exit(0);  // its input ended
  }
  ::close(fds[0]);
  std::unique_ptr<Client> client = client_create();
  ASSERT_NE(client, nullptr);
  ::close(client->file_descriptor);
  client->file_descriptor = fds[1];
  client->ssh_child_pid = child;
  client_disconnect(*client);
  EXPECT_EQ(client->ssh_child_pid, -1);
  EXPECT_EQ(client->file_descriptor, -1);
  int st = 0;
  EXPECT_EQ(::waitpid(child, &st, WNOHANG), -1) << "child was not reaped";
  EXPECT_EQ(errno, ECHILD);
}

TEST(TransportTcp, DisconnectClearsTheProcessWideTlsConnection) {
  std::unique_ptr<Client> client = client_create();
  ASSERT_NE(client, nullptr);
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  SSL *ssl = SSL_new(ctx);
  ASSERT_NE(ssl, nullptr);
  client->ssl_ctx = ctx;
  client->ssl = ssl;
  io_set_ssl(ssl);
  client_disconnect(*client);
  EXPECT_EQ(client->ssl, nullptr);
  EXPECT_EQ(io_get_ssl(), nullptr);
  EXPECT_EQ(client->file_descriptor, -1);
  // The context goes with the record (checked by the sanitizer build).
}

}  // namespace
}  // namespace tarnwell
