// A server that peers cannot shut others out of: idle peers of one address
// that reconnect as soon as they are dropped hold only that address's
// share, a client turned away because the server is full is told so (in
// the client's words, and as bytes an older client reads), and a peer that
// trickles is dropped while a slow but real transfer is not.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "child_process.hpp"
#include "extensions.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

constexpr int WITHIN_MS = 30000;
constexpr const char *FULL = "the server is at its connection limit";

bool poll_until(const std::function<bool()> &cond, int timeout_ms) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    ::poll(nullptr, 0, 20);
  }
  return cond();
}

// A socket from the loopback address source to 127.0.0.1:port, or -1.
int connect_from(const char *source, int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in from{};
  from.sin_family = AF_INET;
  ::inet_pton(AF_INET, source, &from.sin_addr);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<std::uint16_t>(port));
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr *>(&from), sizeof from) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Everything the peer sends until it closes, or what came by the deadline
// (*closed false then).
std::string read_until_closed(int fd, int timeout_ms, bool *closed) {
  std::string got;
  *closed = false;
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    char buf[4096];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) {
      *closed = true;
      return got;
    }
    got.append(buf, static_cast<std::size_t>(n));
  }
  return got;
}

// Peers from one address that connect, say nothing, and connect again as
// soon as the server drops them, until destroyed.
class Squatters {
 public:
  Squatters(const char *from, int port, int count) : from_(from), port_(port), fds_(count, -1) {
    thread_ = std::thread([this] { run(); });
  }
  ~Squatters() {
    stop_ = true;
    thread_.join();
    for (int fd : fds_)
      if (fd >= 0) ::close(fd);
  }
  Squatters(const Squatters &) = delete;
  Squatters &operator=(const Squatters &) = delete;
  int reconnects() const { return reconnects_; }

 private:
  void run() {
    while (!stop_) {
      for (int &fd : fds_) {
        if (fd < 0) {
          fd = connect_from(from_, port_);
          if (fd >= 0) ++reconnects_;
          continue;
        }
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, 0) <= 0) continue;
        char buf[256];
        if (::recv(fd, buf, sizeof buf, MSG_DONTWAIT) <= 0) {
          ::close(fd);
          fd = -1;
        }
      }
      ::poll(nullptr, 0, 5);
    }
  }
  const char *from_;
  int port_;
  std::vector<int> fds_;
  std::atomic<bool> stop_{false};
  std::atomic<int> reconnects_{0};
  std::thread thread_;
};

std::size_t count_lines(const std::string &log, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = log.find(part); at != std::string::npos; at = log.find(part, at + 1)) ++n;
  return n;
}

// Idle reconnecting peers take their addresses' shares; a real client from
// another address gets through every time.
TEST(Lockout, IdlePeersOfOneAddressLeaveRoomForOthers) {
  struct Squad {
    const char *from;
    int count;
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    std::vector<Squad> squads;
  };
  const Case cases[] = {
      {"one address past its cap", {"--max-connections", "8", "--max-per-address", "4"}, {{"127.0.0.2", 12}}},
      {"two addresses past theirs",
       {"--max-connections", "9", "--max-per-address", "4"},
       {{"127.0.0.2", 8}, {"127.0.0.3", 8}}},
      // The defaults: 16 of the 64 slots for one address.
      {"the default caps", {}, {{"127.0.0.2", 40}}},
      // A quarter of a cap given alone.
      {"a quarter of a small cap", {"--max-connections", "8"}, {{"127.0.0.2", 12}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_file(site.src + "/a.txt", "hello");
    write_file(site.src + "/sub/b.bin", random_bytes(200000, 5));
    TempDir root;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--root", root.path(), "--timeout", "60"});
    ServerProcess server(args);
    ASSERT_TRUE(server.start()) << server.stderr_text();
    std::vector<std::unique_ptr<Squatters>> squads;
    for (const Squad &s : c.squads) squads.push_back(std::make_unique<Squatters>(s.from, server.port(), s.count));
    // Each address has met its cap once the server has refused one of it.
    for (const Squad &s : c.squads)
      ASSERT_TRUE(poll_until(
          [&] { return contains(server.stderr_text(), std::string("Refusing connection from ") + s.from + ":"); },
          WITHIN_MS))
          << server.stderr_text();
    for (int attempt = 0; attempt < 5; ++attempt) {
      SCOPED_TRACE(attempt);
      const std::string dst = "d" + std::to_string(attempt);
      RunResult r = run_client({}, server.port(), site.src, dst);
      EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
      EXPECT_EQ(compare_trees(site.src, root.sub(dst) + site.src), "");
    }
    for (const auto &s : squads) EXPECT_GT(s->reconnects(), 0);
    const std::string log = server.stderr_text();
    EXPECT_TRUE(contains(log, "connections already open from that address (--max-per-address)")) << log;
    EXPECT_FALSE(contains(log, "Refusing connection from 127.0.0.1:")) << log;
  }
}

// A client turned away because the server is full, in total or for its
// address, learns why: our client says so, and a client of the older
// protocol reads STATUS_ERROR where one that offered the extensions reads
// the reason.
TEST(Lockout, AClientTurnedAwayIsToldTheServerIsFull) {
  enum class Kind { OurClient, OlderClient, OfferingClient };
  struct Case {
    const char *name;
    std::vector<std::string> args;
    Kind kind;
  };
  const Case cases[] = {
      {"our client, the server full", {"--max-connections", "2", "--max-per-address", "0"}, Kind::OurClient},
      {"our client, its address full", {"--max-connections", "8", "--max-per-address", "2"}, Kind::OurClient},
      {"a 1.3.0 client, the server full", {"--max-connections", "2", "--max-per-address", "0"}, Kind::OlderClient},
      {"a 1.3.0 client, its address full", {"--max-connections", "8", "--max-per-address", "2"}, Kind::OlderClient},
      {"an offering client, the server full",
       {"--max-connections", "2", "--max-per-address", "0"},
       Kind::OfferingClient},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_file(site.src + "/a.txt", "hello");
    TempDir root;
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--root", root.path()});
    ServerProcess server(args);
    ASSERT_TRUE(server.start()) << server.stderr_text();
    std::vector<int> holders;
    for (int i = 0; i < 2; ++i) holders.push_back(connect_loopback(server.port()));
    for (int fd : holders) ASSERT_GE(fd, 0);
    ASSERT_TRUE(wait_for_children(server.pid(), 2, WITHIN_MS)) << server.stderr_text();

    if (c.kind == Kind::OurClient) {
      RunResult r = run_client({}, server.port(), site.src, "d");
      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_TRUE(contains(r.err, std::string("Error: the server refused the transfer: ") + FULL + "\n")) << r.err;
      EXPECT_FALSE(contains(r.err, "did not take the handshake")) << r.err;
      EXPECT_TRUE(test::tree_paths(root.path()).empty());
    } else {
      Handshake h;
      if (c.kind == Kind::OfferingClient) h.save_to_disk = EXTENSIONS_OFFER;
      const int fd = connect_loopback(server.port());
      ASSERT_GE(fd, 0);
      const std::string hello = handshake(h).bytes();
      ASSERT_EQ(::send(fd, hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
      bool closed = false;
      const std::string got = read_until_closed(fd, WITHIN_MS, &closed);
      ::close(fd);
      EXPECT_TRUE(closed);
      const std::string want =
          c.kind == Kind::OlderClient ? answers({STATUS_ERROR}) : Wire().status(STATUS_REFUSED).str(FULL).bytes();
      EXPECT_EQ(got, want);
    }
    for (int fd : holders) ::close(fd);
    const std::string log = server.stderr_text();
    EXPECT_TRUE(contains(log, "Refusing connection from 127.0.0.1:")) << log;
    EXPECT_TRUE(contains(log, std::string("Refused the client: ") + FULL)) << log;
  }
}

// The answers past the cap come from a few short-lived children: a flood
// of silent connections holds none of the slots, each is closed, and the
// listener still serves once it has passed.
TEST(Lockout, AFloodPastTheCapHoldsNoSlot) {
  Site site;
  write_file(site.src + "/a.txt", "hello");
  TempDir root;
  ServerProcess server({"--root", root.path(), "--max-connections", "2", "--max-per-address", "0"});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  std::vector<int> flood;
  for (int i = 0; i < 60; ++i) {
    flood.push_back(connect_loopback(server.port()));
    ASSERT_GE(flood.back(), 0);
  }
  // Two were served; the rest were refused, a few of them answered.
  for (std::size_t i = 2; i < flood.size(); ++i) {
    bool closed = false;
    read_until_closed(flood[i], WITHIN_MS, &closed);
    EXPECT_TRUE(closed) << i;
  }
  // The refusals' children have ended, the two served ones remain.
  EXPECT_TRUE(poll_until([&] { return child_pids(server.pid()).size() == 2; }, WITHIN_MS));
  for (int fd : flood) ::close(fd);
  ASSERT_TRUE(wait_for_children(server.pid(), 0, WITHIN_MS));
  RunResult r = run_client({}, server.port(), site.src, "d");
  EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
  EXPECT_EQ(count_lines(server.stderr_text(), "(--max-connections)"), 58u);
}

// Peers that move some bytes but fewer than the minimum over the window
// are dropped, in the handshake as inside a record, long before the idle
// deadline; a real transfer held to a low rate above it is not.
TEST(Lockout, TricklingPeersAreDroppedButASlowTransferIsNot) {
  struct Case {
    const char *name;
    bool handshake_first;  // the handshake whole, then a record trickled
  };
  const Case cases[] = {{"during the handshake", false}, {"during a record", true}};
  TempDir root;
  ServerProcess server({"--root", root.path(), "--timeout", "3600", "--min-rate", "1024", "--min-rate-window", "2"});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::string trickle = handshake().bytes();
    if (c.handshake_first) {
      // Then a file record whose name never ends.
      trickle = Wire().status(STATUS_NEXT).u64(4000).raw(std::string(4000, 'n')).bytes();
    }
    std::vector<int> peers;
    for (int i = 0; i < 2; ++i) {
      peers.push_back(connect_loopback(server.port()));
      ASSERT_GE(peers.back(), 0);
      if (c.handshake_first) {
        const std::string hello = handshake().bytes();
        ASSERT_EQ(::send(peers.back(), hello.data(), hello.size(), MSG_NOSIGNAL), static_cast<ssize_t>(hello.size()));
      }
    }
    std::atomic<bool> stop{false};
    std::thread sender([&] {
      for (std::size_t at = 0; at < trickle.size() && !stop; ++at) {
        for (int fd : peers) ::send(fd, &trickle[at], 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        ::poll(nullptr, 0, 200);
      }
    });
    for (int fd : peers) {
      bool closed = false;
      read_until_closed(fd, WITHIN_MS, &closed);
      EXPECT_TRUE(closed);
    }
    stop = true;
    sender.join();
    for (int fd : peers) ::close(fd);
    EXPECT_EQ(count_lines(server.stderr_text(), "Connection too slow: "), 2u * (&c - cases + 1))
        << server.stderr_text();
  }
  // 10 KiB at 4 KiB/s: a few windows, each well above 1 KiB/s.
  Site site;
  write_file(site.src + "/slow.bin", random_bytes(10240, 9));
  ServerProcess strict({"--root", root.path(), "--min-rate", "1024", "--min-rate-window", "1"});
  ASSERT_TRUE(strict.start()) << strict.stderr_text();
  RunResult r = run_client({"--bwlimit", "4"}, strict.port(), site.src, "slow");
  EXPECT_EQ(r.status, 0) << r.err << strict.stderr_text();
  EXPECT_EQ(compare_trees(site.src, root.sub("slow") + site.src), "");
  EXPECT_FALSE(contains(strict.stderr_text(), "Connection too slow")) << strict.stderr_text();
}

}  // namespace
}  // namespace tarnwell::test
