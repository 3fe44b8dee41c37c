// Payloads read in pieces: raw bytes of a connection, one zstd frame over
// them, and the move of large payloads straight into a file.
#include "payload.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zstd.h>

#include <string>
#include <thread>

#include "capture.hpp"
#include "compression.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "utils.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::random_bytes;
using test::SocketPair;

// Collects what a source delivers.
class StringSink final : public PayloadSink {
 public:
  bool write(const std::uint8_t *p, std::size_t n) override {
    text.append(reinterpret_cast<const char *>(p), n);
    return true;
  }
  std::string text;
};

std::string frame_of(const std::string &in) {
  auto d = data_compress_bytes(in.data(), in.size(), 3);
  return std::string(reinterpret_cast<const char *>(d->bytes()), d->size);
}

// A frame whose header asks for a window of 2^window_log bytes.
std::string frame_with_window(const std::string &in, int window_log) {
  ZSTD_CCtx *c = ZSTD_createCCtx();
  ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window_log);
  std::string out(ZSTD_compressBound(in.size()) + 64, '\0');
  ZSTD_outBuffer ob{out.data(), out.size(), 0};
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  // Fed before the end is known, the frame states a window, not a size.
  ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_continue);
  ZSTD_inBuffer none{nullptr, 0, 0};
  while (ZSTD_compressStream2(c, &ob, &none, ZSTD_e_end) != 0) {
  }
  ZSTD_freeCCtx(c);
  out.resize(ob.pos);
  return out;
}

struct FrameCase {
  const char *name;
  std::string raw;
  bool ok;
  std::string expect;
};

TEST(PayloadZstd, FramesDecodeInPiecesAndBadOnesFail) {
  const std::string text = random_bytes(3 << 20, 5) + std::string(2 << 20, 'z');
  const std::string frame = frame_of(text);
  const FrameCase cases[] = {
      {"whole frame", frame, true, text},
      {"bytes after the frame are ignored", frame + "trailing", true, text},
      {"frame of nothing", frame_of(""), true, ""},
      {"frame cut before its end", frame.substr(0, frame.size() - 3), false, ""},
      {"only a header", frame.substr(0, 6), false, ""},
      {"not a frame", "plain text, not a frame at all", false, ""},
      {"nothing", "", false, ""},
      {"window of the largest accepted size", frame_with_window("small", PAYLOAD_WINDOW_LOG_MAX), true, "small"},
      {"window beyond it", frame_with_window("small", PAYLOAD_WINDOW_LOG_MAX + 1), false, ""},
  };
  for (const FrameCase &c : cases) {
    auto raw = payload_from_memory(reinterpret_cast<const std::uint8_t *>(c.raw.data()), c.raw.size());
    auto src = payload_zstd(std::move(raw));
    ASSERT_TRUE(src);
    StringSink sink;
    CaptureFd err;
    PayloadCopy copy = payload_copy(*src, &sink);
    bool drained = copy.source_ok && src->drain();
    std::string log = err.finish();
    EXPECT_EQ(copy.source_ok && drained, c.ok) << c.name << "\n" << log;
    if (c.ok) {
      EXPECT_TRUE(sink.text == c.expect) << c.name;
      EXPECT_EQ(copy.copied, c.expect.size()) << c.name;
    } else {
      EXPECT_NE(log.find("[ERROR]: Decompression failed: "), std::string::npos) << c.name << "\n" << log;
    }
  }
}

TEST(PayloadCopy, BoundedCopyOfAShortSourceFails) {
  const std::string bytes = "0123456789";
  auto src = payload_from_memory(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  StringSink sink;
  PayloadCopy copy = payload_copy(*src, &sink, 11);
  EXPECT_FALSE(copy.source_ok);
  EXPECT_EQ(copy.copied, 10u);
}

// Accepts a given number of pieces, then refuses.
class RefusingSink final : public PayloadSink {
 public:
  explicit RefusingSink(int accept) : accept_(accept) {}
  bool write(const std::uint8_t *p, std::size_t n) override {
    if (accept_-- <= 0) return false;
    text.append(reinterpret_cast<const char *>(p), n);
    return true;
  }
  std::string text;

 private:
  int accept_;
};

// Large payloads are written on a thread of their own while the next piece
// is decoded; a sink that refuses partway still has the whole source read,
// so that a connection stays in step, and gets no piece after the refusal.
TEST(PayloadCopy, LargePayloadsReachTheSinkWholeOrTheSourceIsStillDrained) {
  const std::string text = random_bytes(9u << 20, 3);
  const std::string frame = frame_of(text);
  for (bool compressed : {false, true}) {
    for (int accept : {1 << 30, 2, 0}) {
      SCOPED_TRACE(std::string(compressed ? "frame" : "raw") + ", sink accepts " + std::to_string(accept));
      const std::string &raw = compressed ? frame : text;
      std::unique_ptr<PayloadSource> src =
          payload_from_memory(reinterpret_cast<const std::uint8_t *>(raw.data()), raw.size());
      if (compressed) src = payload_zstd(std::move(src));
      RefusingSink sink(accept);
      PayloadCopy copy = payload_copy(*src, &sink, compressed ? PayloadSource::UNKNOWN : text.size());
      EXPECT_TRUE(copy.source_ok);
      EXPECT_EQ(copy.copied, text.size());
      EXPECT_EQ(src->remaining(), 0u);
      EXPECT_EQ(copy.sink_ok, accept > 9);
      if (accept > 9) {
        EXPECT_TRUE(sink.text == text);
      } else if (compressed) {
        // A decoder hands out pieces of its own sizes: what was kept is a
        // proper start of the text.
        EXPECT_LT(sink.text.size(), text.size());
        EXPECT_TRUE(text.compare(0, sink.text.size(), sink.text) == 0);
      } else {
        EXPECT_TRUE(sink.text == text.substr(0, static_cast<std::size_t>(accept) * PAYLOAD_PIECE));
      }
    }
  }
}

// A large payload goes from the socket to the file past user memory. Bytes
// the framing layer has already read ahead go first, and whatever follows
// the payload is still there for the next read.
TEST(PayloadMove, LargePayloadReachesTheFileAndTheStreamStaysInStep) {
  test::TempDir dir;
  const std::string payload = random_bytes((5u << 20) + 123, 9);
  for (bool file_refuses : {false, true}) {
    SocketPair sp;
    std::thread peer([&] {
      send_u32(sp.a, 7);
      send_n_data(sp.a, payload.data(), payload.size());
      send_u32(sp.a, 8);
    });
    io_buffer_attach(sp.b);
    std::uint32_t v = 0;
    ASSERT_TRUE(receive_u32(sp.b, &v));  // reads ahead into the payload
    EXPECT_EQ(v, 7u);
    const std::string path = dir.sub(file_refuses ? "refused" : "moved");
    test::write_file(path, "");
    // A descriptor open only for reading refuses every write.
    UniqueFd out(::open(path.c_str(), file_refuses ? O_RDONLY : O_WRONLY));
    auto src = payload_from_connection(sp.b, payload.size());
    int err = 0;
    EXPECT_EQ(src->move_to_fd(out.get(), payload.size(), &err), 1);
    EXPECT_EQ(err != 0, file_refuses);
    EXPECT_EQ(src->remaining(), 0u);
    ASSERT_TRUE(receive_u32(sp.b, &v));
    EXPECT_EQ(v, 8u);
    io_buffer_detach(sp.b);
    peer.join();
    if (!file_refuses) {
      EXPECT_TRUE(test::read_file(path) == payload);
    }
  }
}

TEST(PayloadMove, PeerClosingMidPayloadIsAFailure) {
  test::TempDir dir;
  SocketPair sp;
  const std::string part = random_bytes(1u << 20, 3);
  std::thread peer([&] {
    send_n_data(sp.a, part.data(), part.size());
    ::shutdown(sp.a, SHUT_WR);
  });
  UniqueFd out(::open(dir.sub("f").c_str(), O_WRONLY | O_CREAT, 0644));
  auto src = payload_from_connection(sp.b, 4u << 20);
  int err = 0;
  CaptureFd log;
  EXPECT_EQ(src->move_to_fd(out.get(), 4u << 20, &err), -1);
  EXPECT_NE(log.finish().find("Connection closed while receiving data"), std::string::npos);
  EXPECT_FALSE(src->drain());
  peer.join();
}

}  // namespace
}  // namespace tarnwell
