// The compressed control frame: what the writer codes reads back the same
// at every level, in pieces larger than the reader's, and a frame that
// breaks its bound or its end is refused with a line saying how.
#include "control_frame.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zstd.h>

#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;

// Paths as a manifest might list them: sharing long prefixes, none, all.
std::vector<std::string> paths(int kind) {
  // Neighbours in the returned list matter as much as the paths themselves, because the writer
  // codes each path against the one before it.
  std::vector<std::string> out;
  switch (kind) {
    case 0:
      break;
    case 1:
      out.push_back("only");
      break;
    case 2:
      // The directory number changes every hundred files, so most neighbours share a long prefix:
      // i = 100 gives "src/module1/f100", right after "src/module0/f99".
      for (int i = 0; i < 5000; ++i) out.push_back("src/module" + std::to_string(i / 100) + "/f" + std::to_string(i));
      break;
    case 3:
      // The second path extends the whole first one, the empty one shares nothing, and the
      // repeated "zz" shares everything and adds nothing. The longest has 70000 bytes, within the
      // 131072 the reader below allows.
      out = {std::string(60000, 'a'), std::string(60000, 'a') + "/b", "", "zz", "zz", std::string(70000, 'q')};
      break;
  }
  return out;
}

TEST(ControlFrame, PathsAndNumbersReadBackAtEveryLevel) {
  for (int level : {1, 3, 19, 22}) {
    for (int kind = 0; kind < 4; ++kind) {
      SCOPED_TRACE("level " + std::to_string(level) + " kind " + std::to_string(kind));
      const std::vector<std::string> in = paths(kind);
      test::SocketPair sp;
      // The writer needs its own thread: a socket pair buffers a limited amount, so sending a
      // large frame before anyone reads could block for good.
      std::thread t([&] {
        auto w = ControlWriter::create(level);
        ASSERT_TRUE(w);
        const std::string none;
        for (std::size_t i = 0; i < in.size(); ++i) {
          // The first path has no predecessor and is coded against an empty string. The reader
          // starts with an empty previous too, since both sides must hold the same predecessor at
          // each step.
          ASSERT_TRUE(w->put_path_after(in[i], i ? in[i - 1] : none));
          ASSERT_TRUE(w->put_i64(-static_cast<std::int64_t>(i)) && w->put_u32(0xfeedbeefu));
        }
        ASSERT_TRUE(w->send(sp.a) && io_flush(sp.a));
      });
      auto r = ControlReader::open(sp.b, std::uint64_t{1} << 24, "test");
      ASSERT_TRUE(r);
      std::string previous, path;
      for (std::size_t i = 0; i < in.size(); ++i) {
        std::int64_t v = 0;
        std::uint32_t u = 0;
        ASSERT_TRUE(r->get_path_after(previous, 1 << 17, &path));
        ASSERT_TRUE(r->get_i64(&v) && r->get_u32(&u));
        EXPECT_EQ(path, in[i]);
        EXPECT_EQ(v, -static_cast<std::int64_t>(i));
        EXPECT_EQ(u, 0xfeedbeefu);
        previous = path;
      }
      // For kind 0 the loop reads nothing, so opening the frame and this check of its end are what
      // that case tests.
      EXPECT_TRUE(r->finish());
      t.join();
    }
  }
}

// Contents sent as one frame; the reader asks for want bytes within bound,
// then for the end.
struct Outcome {
  bool read = false;
  bool finished = false;
  std::string log;
};

// Passing 0 for max_str switches the request from want raw bytes to a length-prefixed string that
// may hold no bytes at all.
Outcome read_frame(const std::string &wire, std::size_t want, std::uint64_t bound, std::size_t max_str = 1 << 20) {
  test::SocketPair sp;
  // Shutting down the sending side after the last byte lets a reader that still waits see the end
  // of the connection instead of blocking.
  std::thread t([&] {
    send_n_data(sp.a, wire.data(), wire.size());
    io_flush(sp.a);
    ::shutdown(sp.a, SHUT_WR);
  });
  Outcome out;
  // The capture starts before the open, because a bad length or header can be refused there,
  // before anything is read.
  CaptureFd err;
  auto r = ControlReader::open(sp.b, bound, "test");
  if (r) {
    std::string s(want, '\0');
    if (max_str) {
      // With want 0 nothing is requested, so read comes out true as soon as the open succeeds.
      out.read = want == 0 || r->get(s.data(), want);
    } else {
      out.read = r->get_str(0, &s);
    }
    out.finished = out.read && r->finish();
  }
  out.log = err.finish();
  r.reset();
  // What the reader refused to take, so that the sender finishes.
  test::drain_fd(sp.b);
  t.join();
  return out;
}

// Puts the frame's size in front as eight bytes, low byte first: a frame of 300 bytes starts 2c 01
// and six zeros.
std::string framed(const std::string &frame) {
  std::string out;
  for (int i = 0; i < 8; ++i) out += static_cast<char>(frame.size() >> (8 * i));
  return out + frame;
}

std::string frame(const std::string &contents, bool declare) {
  if (!declare) return test::zstd_frame_without_size(contents);
  std::string out(ZSTD_compressBound(contents.size()), '\0');
  // The buffer starts at the worst-case size and is cut to the count ZSTD_compress returns. The
  // one-shot call records the content size in the frame header, which is what the declared cases
  // rely on.
  out.resize(ZSTD_compress(out.data(), out.size(), contents.data(), contents.size(), 1));
  return out;
}

TEST(ControlFrame, RefusesFramesPastTheirBoundOrTheirEnd) {
  const std::string big = test::random_bytes(300000, 5);
  const std::string whole = frame(big, true);
  // The read and finished fields are the expected outcome, and says is a piece of text to be found
  // in the captured log.
  struct Case {
    const char *name;
    std::string wire;
    std::size_t want;
    std::uint64_t bound;
    bool read, finished;
    const char *says;
  } cases[] = {
      {"exactly its bound", framed(frame(big, false)), big.size(), big.size(), true, true, ""},
      {"in pieces larger than the reader's", framed(whole), big.size(), big.size(), true, true, ""},
      {"decoding one byte past its bound", framed(frame(big, false)), big.size(), big.size() - 1, false, false,
       "decodes past 299999 bytes"},
      {"declaring past its bound", framed(frame(std::string(300000, 'z'), true)), 10, 1000, false, false,
       "declares 300000 bytes, past 1000"},
      {"asked past its contents", framed(frame("abc", true)), 4, 100, false, false, "ends before its contents"},
      {"contents left over", framed(frame("abcd", true)), 3, 100, true, false, "left over"},
      {"a second frame after it", framed(frame("abc", true) + frame("d", true)), 3, 100, true, false, "left over"},
      {"cut short within its length", framed(whole.substr(0, whole.size() / 2)), big.size(), big.size(), false, false,
       "cut short"},
      {"a connection that ends inside it", framed(whole).substr(0, 100), big.size(), big.size(), false, false, ""},
      {"garbage", framed(test::random_bytes(100, 9)), 1, 100, false, false, "Refusing the compressed test"},
      {"no frame at all", framed(""), 0, 100, false, false, "Refusing a compressed test of 0 bytes"},
      {"a length past any frame of its bound", framed(std::string(ZSTD_compressBound(100) + 1, '\0')), 0, 100, false,
       false, "Refusing a compressed test of"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Outcome o = read_frame(c.wire, c.want, c.bound);
    EXPECT_EQ(o.read, c.read) << o.log;
    EXPECT_EQ(o.finished, c.finished) << o.log;
    EXPECT_NE(o.log.find(c.says), std::string::npos) << o.log;
  }
}

TEST(ControlFrame, RefusesAStringOrASharedPrefixPastItsBound) {
  // A string longer than its bound, before any of it is held.
  const std::string contents("\x05\x00\x00\x00hello", 9);
  Outcome o = read_frame(framed(frame(contents, true)), 0, 100, 0);
  EXPECT_FALSE(o.read);
  EXPECT_NE(o.log.find("a string of 5 bytes, past 0"), std::string::npos) << o.log;
  // A path that shares more than the one before it has.
  test::SocketPair sp;
  std::thread t([&] {
    // Eight bytes hold two little-endian numbers, 3 and 0. The first claims three shared bytes,
    // while the previous path passed below, "ab", has two.
    const std::string wire = framed(frame(std::string("\x03\x00\x00\x00\x00\x00\x00\x00", 8), true));
    send_n_data(sp.a, wire.data(), wire.size());
    io_flush(sp.a);
  });
  CaptureFd err;
  auto r = ControlReader::open(sp.b, 100, "test");
  ASSERT_TRUE(r);
  std::string path;
  EXPECT_FALSE(r->get_path_after("ab", 100, &path));
  EXPECT_NE(err.finish().find("shares 3 bytes of a path of 2"), std::string::npos);
  t.join();
}

}  // namespace
}  // namespace tarnwell
