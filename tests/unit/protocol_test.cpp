/*
 * Checks the wire format of the protocol's senders and receivers. Some tests compare what a sender
 * writes with bytes set out by hand; another reads a sender thread's output back with the matching
 * receivers. The rest give receivers raw bytes that stop short, or lengths that nothing behind
 * them can fill, and expect a failed return. The stream carries no type tags, so receives have to
 * follow the order of the sends.
 */
#include "protocol.hpp"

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
#include "test_support.hpp"

using namespace tarnwell;

namespace {

using Pair = test::SocketPair;
using test::drain_fd;

std::vector<std::uint8_t> wire_of(const std::function<bool(int)> &send) { return test::wire_vector(send); }

// Takes ints so that character literals and values such as 0xfe can stand in one list without a
// cast; each is cut to its low byte.
std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> r;
  for (int x : v) r.push_back(static_cast<std::uint8_t>(x));
  return r;
}

struct Golden {
  const char *name;
  std::function<bool(int)> send;
  std::vector<std::uint8_t> wire;
};

}  // namespace

// Integers go out with the low byte first: 0x01020304 is 4, 3, 2, 1, and -2 is fe ff ff ff.
// Strings and buffers share one form, a length of eight bytes and then the contents, while raw
// data has no length in front.
TEST(Protocol, PrimitivesPutExactBytesOnTheWire) {
  const Data empty{};
  Data three;
  three.data = bytes_alloc(3);
  three.size = 3;
  std::memcpy(three.bytes(), "xyz", 3);
  const Golden cases[] = {
      {"int", [](int fd) { return send_int(fd, 0x01020304); }, bytes({4, 3, 2, 1})},
      {"negative int", [](int fd) { return send_int(fd, -2); }, bytes({0xfe, 0xff, 0xff, 0xff})},
      {"status", [](int fd) { return send_status(fd, STATUS_NEXT); }, bytes({3, 0, 0, 0})},
      {"reserved status", [](int fd) { return send_status(fd, STATUS_CHECK_BATCH); }, bytes({11, 0, 0, 0})},
      {"empty string", [](int fd) { return send_str(fd, ""); }, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {"string", [](int fd) { return send_str(fd, "ab"); }, bytes({2, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'})},
      {"empty buffer", [&](int fd) { return send_data(fd, empty); }, bytes({0, 0, 0, 0, 0, 0, 0, 0})},
      {"buffer", [&](int fd) { return send_data(fd, three); }, bytes({3, 0, 0, 0, 0, 0, 0, 0, 'x', 'y', 'z'})},
      {"u64", [](int fd) { return send_u64(fd, 0x0102030405060708ULL); }, bytes({8, 7, 6, 5, 4, 3, 2, 1})},
      {"raw", [](int fd) { return send_n_data(fd, "\x00\x01", 2); }, bytes({0, 1})},
  };
  for (const auto &c : cases) EXPECT_EQ(wire_of(c.send), c.wire) << c.name;
}

TEST(Protocol, ReceiversReadWhatTheSendersWrote) {
  Pair p;
  std::thread writer([&] {
    send_int(p.a, -7);
    send_status(p.a, STATUS_DELTA_DATA);
    send_str(p.a, "");
    send_str(p.a, "hello");
    Data empty{};
    send_data(p.a, empty);
    send_i64(p.a, -5);
  });
  int i = 0;
  Status s = STATUS_OK;
  ASSERT_TRUE(receive_int(p.b, &i));
  EXPECT_EQ(i, -7);
  ASSERT_TRUE(receive_status(p.b, &s));
  EXPECT_EQ(s, STATUS_DELTA_DATA);
  auto e = receive_str(p.b);
  ASSERT_TRUE(e.has_value());  // empty, not absent
  EXPECT_EQ(*e, "");
  EXPECT_EQ(receive_str(p.b).value_or("?"), "hello");
  auto d = receive_data(p.b);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->size, 0u);
  std::int64_t v = 0;
  ASSERT_TRUE(receive_i64(p.b, &v));
  EXPECT_EQ(v, -5);
  writer.join();
}

TEST(Protocol, StatusNamesAndTheirDebugLines) {
  // The index is the status value, so STATUS_NEXT, sent as 3 above, finds NEXT. Values without a
  // name of their own, inside the table or just outside it on either side, give UNKNOWN.
  const char *names[] = {"OK",    "ERROR",           "FINISHED",   "NEXT",    "CHUNK",   "UNKNOWN",
                         "CHECK", "DELTA_SIGNATURE", "DELTA_DATA", "UNKNOWN", "UNKNOWN", "UNKNOWN"};
  for (int v = 0; v < 12; ++v) EXPECT_STREQ(status_to_string(static_cast<Status>(v)), names[v]) << v;
  EXPECT_STREQ(status_to_string(static_cast<Status>(-1)), "UNKNOWN");
  EXPECT_STREQ(status_to_string(static_cast<Status>(12)), "UNKNOWN");

  for (Status s : {STATUS_MANIFEST, STATUS_KEEPALIVE, STATUS_ABORT, STATUS_CHECK_BATCH}) {
    // The log level outlives this block: it is raised for one send and set to WARNING before the
    // checks, so that later tests do not log at debug level.
    set_log_level(LOG_LEVEL_DEBUG);
    test::CaptureFd err;
    std::vector<std::uint8_t> w = wire_of([&](int fd) { return send_status(fd, s); });
    std::string text = err.finish();
    set_log_level(LOG_LEVEL_WARNING);
    EXPECT_EQ(w, bytes({static_cast<int>(s), 0, 0, 0}));
    EXPECT_NE(text.find("Send Status: UNKNOWN\n"), std::string::npos) << text;
  }
}

TEST(Protocol, PeerClosingMidBlockFailsTheReceive) {
  struct Case {
    const char *name;
    std::vector<std::uint8_t> sent;
    std::function<bool(int)> receive;
  };
  const Case cases[] = {
      {"raw block", bytes({1, 2, 3}),
       [](int fd) {
         std::uint8_t b[8];
         return receive_n_data(fd, b, 8);
       }},
      {"string body", bytes({5, 0, 0, 0, 0, 0, 0, 0, 'a', 'b'}), [](int fd) { return receive_str(fd).has_value(); }},
      {"buffer length", bytes({5, 0, 0}), [](int fd) { return receive_data(fd) != nullptr; }},
      {"buffer body", bytes({5, 0, 0, 0, 0, 0, 0, 0, 'a'}), [](int fd) { return receive_data(fd) != nullptr; }},
      {"int", bytes({1, 2}),
       [](int fd) {
         int v;
         return receive_int(fd, &v);
       }},
  };
  for (const auto &c : cases) {
    Pair p;
    ASSERT_EQ(::write(p.a, c.sent.data(), c.sent.size()), static_cast<ssize_t>(c.sent.size()));
    // Closing after the write gives the receiver an end of stream once it has used up the bytes;
    // with this end left open it would wait for more.
    p.close_a();
    test::CaptureFd err;
    EXPECT_FALSE(c.receive(p.b)) << c.name;
    EXPECT_NE(err.finish().find("[ERROR]: Connection closed while receiving data\n"), std::string::npos) << c.name;
  }
}

TEST(Protocol, HugeAnnouncedLengthsFailCleanly) {
  // These values sit where length arithmetic goes wrong: adding 1 to the first wraps to 0, and the
  // last is negative when taken as a signed 64-bit number. Just three bytes follow the length.
  const std::uint64_t lengths[] = {~0ULL, 1ULL << 62, (1ULL << 63) + 5};
  for (std::uint64_t len : lengths) {
    for (bool as_string : {true, false}) {
      Pair p;
      std::uint8_t b[8];
      store_le64(b, len);
      ASSERT_EQ(::write(p.a, b, 8), 8);
      ASSERT_EQ(::write(p.a, "abc", 3), 3);
      p.close_a();
      test::CaptureFd err;
      if (as_string) {
        EXPECT_FALSE(receive_str(p.b).has_value()) << len;
      } else {
        EXPECT_EQ(receive_data(p.b), nullptr) << len;
      }
    }
  }
}
