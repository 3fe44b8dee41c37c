#include "connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

using namespace tarnwell;

namespace {

using Pair = test::SocketPair;
using test::drain_fd;

std::vector<std::uint8_t> drain(int fd) { return drain_fd(fd); }
std::vector<std::uint8_t> wire_of(const std::function<bool(int)> &send) { return test::wire_vector(send); }

}  // namespace
namespace {
timespec fake_time{};
std::vector<std::uint64_t> fake_sleeps;
timespec fake_now() { return fake_time; }
void fake_sleep(std::uint64_t us) { fake_sleeps.push_back(us); }
const BwHooks fake_hooks{fake_now, fake_sleep};

void advance_ns(std::int64_t ns) {
  std::int64_t total = fake_time.tv_nsec + ns;
  fake_time.tv_sec += total / 1000000000;
  fake_time.tv_nsec = total % 1000000000;
}

struct BwLimitGuard {
  BwLimitGuard() {
    io_set_bw_hooks(&fake_hooks);
    fake_time = {1000, 0};
    fake_sleeps.clear();
  }
  ~BwLimitGuard() { io_set_bw_hooks(nullptr); }
};
}  // namespace

TEST(BandwidthLimiter, TokenBucketArithmetic) {
  struct Step {
    std::int64_t elapsed_ns;  // since the previous step
    std::size_t written;
    std::int64_t sleep_us;  // -1: no sleep
    std::int64_t tokens_after;
  };
  struct Case {
    const char *name;
    std::uint64_t limit;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      // The full bucket covers 1024 of the 10,240 bytes; the rest costs nine seconds.
      {"first burst", 1024, {{0, 10240, 9000000, 0}}},
      {"exactly the bucket", 1024, {{0, 1024, -1, 0}}},
      {"short wait slept in microseconds", 1000000, {{0, 1000500, 500, 0}}},
      {"long wait rounded down to milliseconds", 1000000, {{0, 1001500, 1000, 0}}},
      {"refill never exceeds one second", 1000, {{5000000000, 1500, 500000, 0}}},
      {"partial refill", 1000, {{0, 1000, -1, 0}, {500000000, 400, -1, 100}}},
      {"truncated credit", 3, {{0, 3, -1, 0}, {999999999, 3, 333000, 0}}},
  };
  for (const auto &c : cases) {
    BwLimitGuard guard;
    BwLimiter limiter(c.limit);
    for (const auto &s : c.steps) {
      fake_sleeps.clear();
      advance_ns(s.elapsed_ns);
      limiter.throttle(s.written);
      if (s.sleep_us < 0) {
        EXPECT_TRUE(fake_sleeps.empty()) << c.name;
      } else {
        ASSERT_EQ(fake_sleeps.size(), 1u) << c.name;
        EXPECT_EQ(fake_sleeps[0], static_cast<std::uint64_t>(s.sleep_us)) << c.name;
      }
      EXPECT_EQ(limiter.tokens(), s.tokens_after) << c.name;
    }
  }
}

TEST(BandwidthLimiter, WritesStayWithin64KiBUnderALimit) {
  BwLimitGuard guard;  // fake clock: sleeps are recorded, not slept
  ConnectionOptions limited;
  limited.bwlimit = 1 << 20;
  // A packet socket keeps each write as one message, so write sizes are visible.
  Pair p(SOCK_SEQPACKET);
  const std::size_t total = 300000;
  std::vector<std::uint8_t> payload(total, 0x5a);
  std::vector<std::size_t> messages;
  std::thread reader([&] {
    std::vector<std::uint8_t> buf(1 << 20);
    for (;;) {
      ssize_t n = ::recv(p.b, buf.data(), buf.size(), 0);
      if (n <= 0) break;
      messages.push_back(static_cast<std::size_t>(n));
    }
  });
  ASSERT_TRUE(io_buffer_attach(p.a, limited));
  EXPECT_TRUE(send_n_data(p.a, payload.data(), total));
  EXPECT_TRUE(io_buffer_detach(p.a));
  p.close_a();
  reader.join();
  std::size_t sum = 0;
  for (std::size_t m : messages) {
    EXPECT_LE(m, 65536u);
    sum += m;
  }
  EXPECT_EQ(sum, total);
  EXPECT_GE(messages.size(), 5u);
  EXPECT_TRUE(fake_sleeps.empty());  // the full bucket covers all of it
}

namespace {
// One mixed sequence of primitives: small pieces around ones larger than the
// gathering buffer and ones just under half of it.
bool send_mixed(int fd) {
  std::string medium(30000, 'm'), large(100000, 'L'), edge(32768, 'e'), over(32769, 'o');
  Data d;
  d.data = bytes_alloc(large.size());
  d.size = large.size();
  std::memcpy(d.bytes(), large.data(), large.size());
  return send_int(fd, 1) && send_str(fd, "small") && send_str(fd, medium) && send_int(fd, 2) && send_data(fd, d) &&
         send_status(fd, STATUS_CHUNK) && send_str(fd, edge) && send_str(fd, over) && send_u64(fd, 77) &&
         send_str(fd, "") && send_int(fd, 3) && send_str(fd, std::string(40000, 'x'));
}
}  // namespace

TEST(BufferedConnection, GatheredSendsKeepTheirOrder) {
  std::vector<std::uint8_t> plain = wire_of(send_mixed);
  std::vector<std::uint8_t> gathered = wire_of([](int fd) {
    io_buffer_attach(fd);
    bool ok = send_mixed(fd);
    return io_buffer_detach(fd) && ok;
  });
  EXPECT_EQ(gathered, plain);
}

TEST(BufferedConnection, ReadAheadGivesBackExactlyWhatWasSent) {
  Pair p;
  std::thread writer([&] {
    send_mixed(p.a);
    p.close_a();
  });
  io_buffer_attach(p.b);
  int i = 0;
  Status s;
  std::uint64_t u = 0;
  EXPECT_TRUE(receive_int(p.b, &i));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(receive_str(p.b).value_or("?"), "small");
  EXPECT_EQ(receive_str(p.b).value_or("?"), std::string(30000, 'm'));
  EXPECT_TRUE(receive_int(p.b, &i));
  EXPECT_EQ(i, 2);
  auto d = receive_data(p.b);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(d->bytes()), d->size), std::string(100000, 'L'));
  EXPECT_TRUE(receive_status(p.b, &s));
  EXPECT_EQ(s, STATUS_CHUNK);
  EXPECT_EQ(receive_str(p.b).value_or("?"), std::string(32768, 'e'));
  EXPECT_EQ(receive_str(p.b).value_or("?"), std::string(32769, 'o'));
  EXPECT_TRUE(receive_u64(p.b, &u));
  EXPECT_EQ(u, 77u);
  EXPECT_EQ(receive_str(p.b).value_or("?"), "");
  EXPECT_TRUE(receive_int(p.b, &i));
  EXPECT_EQ(i, 3);
  EXPECT_EQ(receive_str(p.b).value_or("?"), std::string(40000, 'x'));
  test::CaptureFd err;
  EXPECT_FALSE(receive_int(p.b, &i));  // nothing read ahead past the end
  err.finish();
  io_buffer_detach(p.b);
  writer.join();
}

TEST(BufferedConnection, ReceiveSendsWhatWasGatheredFirst) {
  Pair p;
  std::thread peer([&] {
    // Answers only once the question has arrived; gives up after a generous wait.
    pollfd pfd{p.b, POLLIN, 0};
    if (::poll(&pfd, 1, 20000) == 1) {
      int q = 0;
      if (receive_int(p.b, &q)) send_int(p.b, q + 1);
    }
    ::shutdown(p.b, SHUT_RDWR);
  });
  io_buffer_attach(p.a);
  ASSERT_TRUE(send_int(p.a, 41));
  int answer = 0;
  EXPECT_TRUE(receive_int(p.a, &answer));
  EXPECT_EQ(answer, 42);
  io_buffer_detach(p.a);
  peer.join();
}

// A connection belongs to the transfer, not to the thread that attached it:
// a thread that takes it over sends what the first one gathered.
TEST(Connection, AnotherThreadFlushesWhatOneGathered) {
  Pair p;
  ASSERT_TRUE(io_buffer_attach(p.a));
  std::thread first([&] { EXPECT_TRUE(send_str(p.a, "gathered on one thread")); });
  first.join();
  std::thread second([&] {
    EXPECT_TRUE(send_int(p.a, 7));
    EXPECT_TRUE(io_flush(p.a));
  });
  second.join();
  EXPECT_EQ(receive_str(p.b).value_or("?"), "gathered on one thread");
  int v = 0;
  EXPECT_TRUE(receive_int(p.b, &v));
  EXPECT_EQ(v, 7);
  io_buffer_detach(p.a);
}

// Stdio mode: one connection reads one descriptor and writes another.
TEST(Connection, ReadsOneDescriptorAndWritesAnother) {
  Pair in, out;
  ConnectionOptions split;
  split.read_fd = in.b;
  split.write_fd = out.a;
  ASSERT_TRUE(io_buffer_attach(in.b, split));
  ASSERT_TRUE(send_int(in.a, 5));
  int v = 0;
  ASSERT_TRUE(receive_int(in.b, &v));
  EXPECT_EQ(v, 5);
  ASSERT_TRUE(send_int(in.b, 6));  // the key, but the bytes go to out
  ASSERT_TRUE(io_flush(in.b));
  ASSERT_TRUE(receive_int(out.b, &v));
  EXPECT_EQ(v, 6);
  io_buffer_detach(in.b);
}

// The connection itself refuses a kernel copy where it would go past its
// backend (TLS) or around its send limit.
TEST(Connection, KernelCopyIsRefusedWhereItWouldBypassTheConnection) {
  test::TempDir dir;
  test::write_file(dir.sub("f"), "file contents");
  int file = ::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(file, 0);
  struct Case {
    const char *name;
    bool tls;
    std::uint64_t limit;
    bool allowed;
  };
  const Case cases[] = {
      {"plain", false, 0, true}, {"through TLS", true, 0, false}, {"with a send limit", false, 4096, false}};
  // A backend like TLS's: the bytes pass through it, so no kernel copy may
  // go around it. Nothing is sent through it here.
  const ConnectionType wrapped{CONNECTION_FD.read,
                               CONNECTION_FD.write,
                               CONNECTION_FD.flush,
                               CONNECTION_FD.pending,
                               CONNECTION_FD.last_error,
                               SIZE_MAX,
                               false};
  for (const Case &c : cases) {
    Pair p;
    ConnectionOptions options;
    options.bwlimit = c.limit;
    if (c.tls) options.backend.type = &wrapped;
    ASSERT_TRUE(io_buffer_attach(p.a, options));
    EXPECT_EQ(connection_kernel_copy_allowed(p.a), c.allowed) << c.name;
    test::CaptureFd err;
    std::uint64_t copied = 99;
    EXPECT_EQ(send_file_contents(p.a, file, 13, &copied), c.allowed) << c.name;
    std::string log = err.finish();
    if (c.allowed) {
      EXPECT_EQ(copied, 13u);
      char buf[13];
      EXPECT_EQ(::read(p.b, buf, sizeof buf), 13);
    } else {
      EXPECT_EQ(copied, 0u);
      EXPECT_NE(log.find("A kernel copy is not allowed on this connection"), std::string::npos) << log;
    }
    io_buffer_detach(p.a);
  }
  ::close(file);
}

TEST(Connection, KernelCopyOfAFileThatEndsEarlyFails) {
  test::TempDir dir;
  test::write_file(dir.sub("f"), "short");
  int file = ::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC);
  Pair p;
  ASSERT_TRUE(io_buffer_attach(p.a));
  std::uint64_t copied = 0;
  EXPECT_FALSE(send_file_contents(p.a, file, 100, &copied));
  EXPECT_EQ(copied, 5u);
  EXPECT_EQ(errno, 0);
  io_buffer_detach(p.a);
  ::close(file);
}

// A peer that stops sending, or stops reading, ends the operation at the
// connection's deadline instead of holding it forever, on a socket and on
// the pipes of stdio mode alike.
TEST(Connection, NothingMovingEndsAtTheDeadline) {
  struct Case {
    const char *name;
    bool pipes;
    bool write;
  };
  for (const Case c : {Case{"socket, read", false, false}, Case{"socket, write", false, true},
                       Case{"pipe, read", true, false}, Case{"pipe, write", true, true}}) {
    int rd = -1, wr = -1, other[2] = {-1, -1};
    Pair sock;
    if (c.pipes) {
      ASSERT_EQ(::pipe2(other, O_CLOEXEC), 0);
      rd = other[0];
      wr = other[1];
    }
    const int fd = c.pipes ? (c.write ? wr : rd) : sock.a;
    ASSERT_TRUE(io_buffer_attach(fd));
    connection_set_timeout(fd, 1);
    test::CaptureFd err;
    bool ok;
    if (c.write) {
      const std::string big(8u << 20, 'w');  // more than any socket or pipe buffer holds
      ok = send_n_data(fd, big.data(), big.size()) && io_flush(fd);
    } else {
      int v;
      ok = receive_int(fd, &v);
    }
    std::string log = err.finish();
    EXPECT_FALSE(ok) << c.name;
    EXPECT_NE(log.find("Connection timed out: nothing moved for 1 s"), std::string::npos) << c.name << log;
    io_buffer_detach(fd);
    if (c.pipes) {
      ::close(other[0]);
      ::close(other[1]);
    }
  }
}

// A deadline ends the exchange however slowly bytes keep trickling in.
TEST(Connection, DeadlineEndsATrickle) {
  Pair p;
  ASSERT_TRUE(io_buffer_attach(p.b));
  connection_set_timeout(p.b, 10);
  connection_set_deadline(p.b, 1);
  std::atomic<bool> stop{false};
  std::thread trickle([&] {
    while (!stop) {
      if (::write(p.a, "x", 1) != 1) break;
      ::poll(nullptr, 0, 100);
    }
  });
  test::CaptureFd err;
  std::string never(1u << 20, '\0');
  EXPECT_FALSE(receive_n_data(p.b, never.data(), never.size()));
  std::string log = err.finish();
  stop = true;
  trickle.join();
  EXPECT_NE(log.find("Connection timed out: the exchange did not end within 1 s"), std::string::npos) << log;
  io_buffer_detach(p.b);
}

namespace {

// A backend that changes every byte, as a cipher would: what the framing
// sends and receives must pass through it whole, and nothing go around it.
constexpr std::uint8_t MASK = 0x5a;
ssize_t masked_write(void *, int fd, const void *buf, std::size_t n) {
  std::vector<std::uint8_t> out(static_cast<const std::uint8_t *>(buf), static_cast<const std::uint8_t *>(buf) + n);
  for (std::uint8_t &b : out) b ^= MASK;
  return ::write(fd, out.data(), out.size());
}
ssize_t masked_read(void *, int fd, void *buf, std::size_t n) {
  const ssize_t r = ::read(fd, buf, n);
  for (ssize_t i = 0; i < r; ++i) static_cast<std::uint8_t *>(buf)[i] ^= MASK;
  return r;
}
ssize_t nothing_held(void *) { return 0; }
bool none_pending(void *) { return false; }
std::string no_reason(void *) { return {}; }
const ConnectionType MASKED{masked_read, masked_write, nothing_held, none_pending, no_reason, 4096, false};

}  // namespace

TEST(Connection, EveryByteGoesThroughTheBackendBothWays) {
  const std::vector<std::uint8_t> plain = wire_of(send_mixed);
  ConnectionOptions masked;
  masked.backend.type = &MASKED;
  std::uint64_t counted = 0;
  std::vector<std::uint8_t> wire = wire_of([&](int fd) {
    io_buffer_attach(fd, masked);
    const bool ok = send_mixed(fd);
    const std::shared_ptr<const WireCounters> counters = connection_counters(fd);
    const bool flushed = io_buffer_detach(fd);
    counted = counters->sent;
    return flushed && ok;
  });
  ASSERT_EQ(wire.size(), plain.size());
  EXPECT_EQ(counted, plain.size());
  for (std::uint8_t &b : wire) b ^= MASK;
  EXPECT_EQ(wire, plain);

  // Read back through the same backend, with no splice past it.
  for (std::uint8_t &b : wire) b ^= MASK;
  Pair p;
  std::thread writer([&] {
    EXPECT_EQ(::write(p.a, wire.data(), wire.size()), static_cast<ssize_t>(wire.size()));
    p.close_a();
  });
  ASSERT_TRUE(io_buffer_attach(p.b, masked));
  int i = 0;
  EXPECT_TRUE(receive_int(p.b, &i));
  EXPECT_EQ(i, 1);
  EXPECT_EQ(receive_str(p.b).value_or("?"), "small");
  int out_errno = -1;
  EXPECT_EQ(receive_n_data_to_fd(p.b, 8, STDOUT_FILENO, &out_errno), 0);
  EXPECT_EQ(receive_str(p.b).value_or("?"), std::string(30000, 'm'));
  EXPECT_TRUE(receive_int(p.b, &i));
  EXPECT_EQ(i, 2);
  io_buffer_detach(p.b);
  drain(p.b);  // the rest, so that the writer ends
  writer.join();
}

// A peer that stopped reading stays stopped: once a write has run out of
// time, the writes after it (a detach's flush of what was gathered) fail at
// once instead of each waiting out the timeout again.
TEST(Connection, WritesAfterOneRanOutOfTimeFailAtOnce) {
  Pair p;  // nobody reads p.b
  ConnectionOptions options;
  options.timeout = 1;
  ASSERT_TRUE(io_buffer_attach(p.a, options));
  test::CaptureFd err;
  const std::string big(8u << 20, 'w');  // more than the socket buffers hold
  EXPECT_FALSE(send_n_data(p.a, big.data(), big.size()));
  EXPECT_TRUE(send_int(p.a, 7));  // gathered
  EXPECT_FALSE(io_flush(p.a));
  EXPECT_TRUE(send_int(p.a, 8));
  EXPECT_FALSE(io_buffer_detach(p.a));
  const std::string log = err.finish();
  std::size_t lines = 0;
  for (std::size_t at = log.find("Connection timed out"); at != std::string::npos;
       at = log.find("Connection timed out", at + 1))
    ++lines;
  EXPECT_EQ(lines, 1u) << log;
  EXPECT_NE(log.find("Connection timed out: nothing moved for 1 s"), std::string::npos) << log;
}
