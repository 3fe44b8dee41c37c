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
#include "utils.hpp"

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
// What each sleep overruns the wait it was given by, as a loaded machine's
// sleeps do.
std::int64_t fake_overrun_ns = 0;
timespec fake_now() { return fake_time; }

void advance_ns(std::int64_t ns) {
  std::int64_t total = fake_time.tv_nsec + ns;
  fake_time.tv_sec += total / 1000000000;
  fake_time.tv_nsec = total % 1000000000;
}

// A sleep that passes on the fake clock.
void fake_sleep(std::uint64_t us) {
  fake_sleeps.push_back(us);
  advance_ns(static_cast<std::int64_t>(us) * 1000 + fake_overrun_ns);
}
const BwHooks fake_hooks{fake_now, fake_sleep};

std::int64_t fake_ns() { return static_cast<std::int64_t>(fake_time.tv_sec) * 1000000000 + fake_time.tv_nsec; }

struct BwLimitGuard {
  BwLimitGuard() {
    io_set_bw_hooks(&fake_hooks);
    fake_time = {1000, 0};
    fake_sleeps.clear();
    fake_overrun_ns = 0;
  }
  ~BwLimitGuard() { io_set_bw_hooks(nullptr); }
};
}  // namespace

// The bucket holds a twentieth of a second's worth; a write past what it
// holds is slept off to the microsecond, and the debt stays on the books so
// that the sleep, not a reset, pays it.
TEST(BandwidthLimiter, TokenBucketArithmetic) {
  struct Step {
    std::int64_t elapsed_ns;  // besides the sleeps, since the previous step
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
      {"the first write within the burst", 1000, {{0, 50, -1, 0}}},
      // A full second's bucket would let this one through unslept.
      {"the first write past the burst", 1000, {{0, 1000, 950000, -950}}},
      {"the debt is carried past its sleep", 1000, {{0, 1050, 1000000, -1000}, {0, 50, 50000, -50}}},
      {"a short wait is slept to the microsecond", 1000000, {{0, 51500, 1500, -1500}}},
      {"a long wait keeps its microseconds", 1000000, {{0, 1051500, 1001500, -1001500}}},
      {"a fraction of a microsecond rounds up", 3, {{0, 2, 333334, -1}}},
      {"an idle spell refills no more than the burst", 1000, {{5000000000, 1050, 1000000, -1000}}},
      {"a partial refill", 1000, {{0, 50, -1, 0}, {20000000, 20, -1, 0}, {10000000, 20, 10000, -10}}},
      // 30 ms buys 1.2 bytes at 40 a second: the 0.2 left over counts later.
      {"the time of a part byte is kept", 40, {{0, 2, -1, 0}, {30000000, 1, -1, 0}, {20000000, 1, -1, 0}}},
      {"the burst is at least one byte", 10, {{0, 1, -1, 0}, {0, 1, 100000, -1}}},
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

// A transfer that could always send more keeps within 5 % of the limit
// over every 10 s of it, and reaches the limit: whatever its writes'
// sizes, and however much its sleeps overrun or its work between writes
// takes.
TEST(BandwidthLimiter, HoldsTheRateOverEveryTenSeconds) {
  struct Case {
    const char *name;
    std::uint64_t limit;
    std::vector<std::size_t> writes;  // repeated in turn, each cut to one piece
    std::int64_t overrun_ns;
    std::int64_t work_ns;  // between writes
  };
  const Case cases[] = {
      {"20,000 KiB/s, whole pieces", 20000u * 1024, {1u << 20}, 0, 0},
      {"50,000 KiB/s, whole pieces, sleeps overrun", 50000u * 1024, {1u << 20}, 300000, 0},
      {"20,000 KiB/s, small files' records", 20000u * 1024, {37, 4096, 200, 9000, 11}, 60000, 2000},
      {"100 KiB/s, odd sizes, busy writer", 100u * 1024, {1000, 7, 65536, 333}, 2000000, 500000},
      {"a trickle of 300 B/s", 300, {1, 50, 4096}, 5000000, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    BwLimitGuard guard;
    fake_overrun_ns = c.overrun_ns;
    BwLimiter limiter(c.limit);
    EXPECT_LE(limiter.piece(), 65536u);
    // (time, bytes sent by then) after each write.
    std::vector<std::pair<std::int64_t, std::uint64_t>> marks{{fake_ns(), 0}};
    const std::int64_t start = fake_ns();
    const std::int64_t span = 40 * std::int64_t{1000000000};
    std::uint64_t sent = 0;
    for (std::size_t i = 0; fake_ns() - start < span; ++i) {
      const std::size_t w = std::min(c.writes[i % c.writes.size()], limiter.piece());
      // The bytes are out before the limiter is asked.
      sent += w;
      marks.emplace_back(fake_ns(), sent);
      limiter.throttle(w);
      advance_ns(c.work_ns);
    }
    const double ten_s = 10.0 * static_cast<double>(c.limit);
    double worst = 0;
    std::size_t from = 0;
    for (std::size_t to = 0; to < marks.size(); ++to) {
      while (marks[to].first - marks[from].first > 10 * std::int64_t{1000000000}) ++from;
      // Bytes sent within the 10 s that end at this write; the first
      // write's own bytes are in the window too.
      const std::uint64_t before = from == 0 ? 0 : marks[from - 1].second;
      worst = std::max(worst, static_cast<double>(marks[to].second - before));
    }
    EXPECT_LE(worst, ten_s * 1.05);
    const double seconds = static_cast<double>(fake_ns() - start) / 1e9;
    EXPECT_GE(static_cast<double>(sent) / seconds, 0.95 * static_cast<double>(c.limit));
  }
}

TEST(BandwidthLimiter, WritesStayWithinOnePieceUnderALimit) {
  BwLimitGuard guard;  // fake clock: sleeps pass on it, not in real time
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
  const std::int64_t start = fake_ns();
  ASSERT_TRUE(io_buffer_attach(p.a, limited));
  EXPECT_TRUE(send_n_data(p.a, payload.data(), total));
  EXPECT_TRUE(io_buffer_detach(p.a));
  p.close_a();
  reader.join();
  const std::size_t piece = BwLimiter(limited.bwlimit).piece();
  EXPECT_LT(piece, 65536u);
  std::size_t sum = 0;
  for (std::size_t m : messages) {
    EXPECT_LE(m, piece);
    sum += m;
  }
  EXPECT_EQ(sum, total);
  EXPECT_GE(messages.size(), 5u);
  // Everything past the first burst was slept for, at the rate.
  const double slept = static_cast<double>(fake_ns() - start) / 1e9;
  const double owed = static_cast<double>(total - BwLimiter(limited.bwlimit).burst()) / (1 << 20);
  EXPECT_NEAR(slept, owed, 0.001);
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

// The kernel copies a file under a send limit in the limiter's pieces, each
// slept for: the limit holds for files sent by sendfile as for any write.
TEST(BandwidthLimiter, KernelCopiesKeepToTheLimit) {
  BwLimitGuard guard;
  test::TempDir dir;
  const std::size_t total = 300000;
  test::write_file(dir.sub("f"), test::random_bytes(total, 4));
  UniqueFd file(::open(dir.sub("f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_GE(file.get(), 0);
  Pair p;
  std::vector<std::uint8_t> got;
  std::thread reader([&] { got = drain(p.b); });
  ConnectionOptions limited;
  limited.bwlimit = 1 << 20;
  ASSERT_TRUE(io_buffer_attach(p.a, limited));
  ASSERT_TRUE(connection_kernel_copy_allowed(p.a));
  const std::int64_t start = fake_ns();
  std::uint64_t copied = 0;
  EXPECT_TRUE(send_file_contents(p.a, file.get(), total, &copied));
  EXPECT_EQ(copied, total);
  io_buffer_detach(p.a);
  p.close_a();
  reader.join();
  EXPECT_EQ(std::string(got.begin(), got.end()), test::read_file(dir.sub("f")));
  // Past the first burst every byte was slept for, a piece at a time.
  const double owed = static_cast<double>(total - BwLimiter(limited.bwlimit).burst()) / (1 << 20);
  EXPECT_NEAR(static_cast<double>(fake_ns() - start) / 1e9, owed, 0.001);
  EXPECT_GE(fake_sleeps.size(), total / BwLimiter(limited.bwlimit).piece() - 1);
}

// The connection itself refuses a kernel copy where it would go past its
// backend (TLS); under a send limit it copies in the limiter's pieces.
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
      {"plain", false, 0, true}, {"through TLS", true, 0, false}, {"with a send limit", false, 4096, true}};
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

// Under a minimum rate, a peer that sends some but too little over a window
// is dropped; one that sends enough, one that is only silent for a while
// (the idle deadline's business) and one whose bytes wait while the reader
// is busy elsewhere are not.
TEST(Connection, MinimumRateDropsOnlyATrickle) {
  struct Case {
    const char *name;
    std::size_t piece;  // the peer writes this many bytes
    int gap_ms;         // this often
    std::size_t total;  // until this many are out; 0: until stopped
    int silence_ms;     // before it begins
    std::size_t read;   // the reader takes this many at a time
    int away_ms;        // and does something else this long before each
    std::size_t want;   // in all
    bool dropped;
  };
  const Case cases[] = {
      {"a trickle", 1, 50, 0, 0, 1u << 20, 0, 1u << 20, true},
      {"a sender above the minimum", 1000, 100, 12000, 0, 12000, 0, 12000, false},
      {"a silent spell, then enough", 8000, 0, 8000, 1500, 8000, 0, 8000, false},
      {"a reader busy elsewhere", 1, 100, 20, 0, 10, 1200, 20, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Pair p;
    ConnectionOptions options;
    options.timeout = 10;
    options.min_rate = 2000;
    options.min_rate_window = 1;
    ASSERT_TRUE(io_buffer_attach(p.b, options));
    std::atomic<bool> stop{false};
    std::thread peer([&] {
      ::poll(nullptr, 0, c.silence_ms);
      const std::string piece(c.piece, 'x');
      for (std::size_t sent = 0; !stop && (c.total == 0 || sent < c.total); sent += c.piece) {
        if (::write(p.a, piece.data(), piece.size()) != static_cast<ssize_t>(piece.size())) break;
        ::poll(nullptr, 0, c.gap_ms);
      }
    });
    test::CaptureFd err;
    std::string buf(c.read, '\0');
    bool ok = true;
    for (std::size_t got = 0; ok && got < c.want; got += c.read) {
      ::poll(nullptr, 0, c.away_ms);
      ok = connection_read(p.b, buf.data(), c.read);
    }
    const std::string log = err.finish();
    // The peer's writes are few and small: it ends on its own once told,
    // and only then is its end closed, never under a write.
    stop = true;
    peer.join();
    p.close_a();
    EXPECT_EQ(ok, !c.dropped) << log;
    EXPECT_EQ(log.find("Connection too slow: ") != std::string::npos, c.dropped) << log;
    if (c.dropped) {
      EXPECT_NE(log.find("in 1 s, fewer than 2000 a second"), std::string::npos) << log;
    }
    io_buffer_detach(p.b);
  }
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
