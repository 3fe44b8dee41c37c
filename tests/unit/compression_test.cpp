/*
 * Checks the zstd helpers through round trips, through frames that are cut short or built by hand,
 * and through the bytes a CompressedSpool puts on a descriptor. Small string wrappers turn the
 * buffers into std::string so that results compare directly with the input. The failing cases
 * capture the log and finish the capture before checking, because its text tells at which stage a
 * frame was refused. A spool is created, written, finished and then sent, in that order.
 */
#include "compression.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::random_bytes;
using test::SocketPair;
using test::wire_bytes;
using test::zstd_frame_without_size;

std::string to_string(const Data &d) { return std::string(reinterpret_cast<const char *>(d.bytes()), d.size); }

// Text-like bytes that compress well but are not trivially repetitive.
std::string compressible(std::size_t n, std::uint32_t seed) {
  // The source bytes are reused in a cycle, so the text repeats after 4096 words, somewhere
  // between 8 and 12 KiB: a word is one or two digits and a separator.
  std::string words = random_bytes(4096, seed);
  std::string out;
  out.reserve(n);
  std::size_t i = 0;
  while (out.size() < n) {
    // The unsigned cast keeps the remainder from going negative where char is signed. Byte 98
    // gives "1" and a newline (98 % 97 = 1, 98 % 7 = 0); byte 100 gives "3" and a space.
    unsigned char c = static_cast<unsigned char>(words[i++ % words.size()]);
    out.append(std::to_string(c % 97)).push_back(c % 7 == 0 ? '\n' : ' ');
  }
  out.resize(n);
  return out;
}

// An empty result means failure, since even a frame of no content has header bytes.
std::string compress_str(const std::string &in, int level) {
  auto d = data_compress_bytes(in.data(), in.size(), level);
  return d ? to_string(*d) : std::string();
}

std::unique_ptr<Data> decompress_str(const std::string &in) { return data_decompress_bytes(in.data(), in.size()); }

struct SkipCase {
  const char *path;
  bool skip;
};

// Case is ignored and just the last extension of the last path component counts: "x.jpg.txt" is
// judged by txt, and the dot in "photos.zip/readme" belongs to a directory. A bare ".gz" still
// counts as an extension.
TEST(CompressionSkip, ExtensionTable) {
  const SkipCase cases[] = {
      {"dir/IMG_001.JPG", true},
      {"movie.MkV", true},
      {"backup.tar.gz", true},
      {".gz", true},
      {"a/b.jpeg", true},
      {"x.png", true},
      {"x.gif", true},
      {"x.mp4", true},
      {"x.zip", true},
      {"x.xz", true},
      {"x.ZST", true},
      {"notes.txt", false},
      {"Makefile", false},
      {"archive.tgz", false},
      {"photos.zip/readme", false},
      {"x.jpg.txt", false},
      {"x.jp", false},
      {"x.jpgx", false},
      {"", false},
  };
  for (const auto &c : cases) EXPECT_EQ(compression_should_skip(c.path), c.skip) << c.path;
}

TEST(Compression, EmptyInputIsAFrameOfNoBytes) {
  auto frame = data_compress_bytes(nullptr, 0, 3);
  ASSERT_TRUE(frame);
  // Zero here is a declared size; an undeclared size or a bad header would give one of zstd's huge
  // sentinel values instead.
  EXPECT_EQ(ZSTD_getFrameContentSize(frame->bytes(), frame->size), 0u);
  auto back = data_decompress(*frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 0u);
}

TEST(Compression, RoundTripAtSeveralLevels) {
  const std::string inputs[] = {
      "x",
      compressible(300000, 1),
      random_bytes(200000, 2),
      compressible(100000, 3) + random_bytes(50000, 4),
  };
  for (int level : {-5, 1, 3, 9, 19}) {
    for (const auto &in : inputs) {
      std::string frame = compress_str(in, level);
      ASSERT_FALSE(frame.empty()) << level;
      auto back = decompress_str(frame);
      ASSERT_TRUE(back) << level;
      EXPECT_EQ(to_string(*back), in) << "level " << level << " size " << in.size();
    }
  }
}

TEST(Compression, BytesAfterTheFirstFrameAreIgnored) {
  std::string in = compressible(5000, 5);
  // ZSTD_decompress would decode both frames and append "other", so equality with the input shows
  // that the helper stops after the first.
  std::string frame = compress_str(in, 3) + compress_str("other", 3);
  auto back = decompress_str(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(to_string(*back), in);
}

TEST(Compression, PlainTextIsRefused) {
  CaptureFd err;
  auto back = decompress_str("this is plain text and not a zstd frame at all");
  std::string log = err.finish();
  EXPECT_FALSE(back);
  EXPECT_NE(log.find("[ERROR]: Failed to get decompressed size: "), std::string::npos) << log;
}

TEST(Compression, FrameWithoutDeclaredSizeGrowsPastOneMiB) {
  std::string in = compressible(5 * 1048576 + 123, 6);
  std::string frame = zstd_frame_without_size(in);
  // Without this check the test could pass through the declared-size path and never make the
  // buffer grow.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto back = decompress_str(frame);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, in.size());
  EXPECT_TRUE(to_string(*back) == in);
}

TEST(Compression, TruncatedFrameFailsWithoutLooping) {
  // Sizes on both sides of the first 1 MiB buffer, so a cut can leave the
  // output buffer full or not.
  for (std::size_t n : {std::size_t{50000}, std::size_t{1048576}, std::size_t{3 * 1048576}}) {
    std::string in = compressible(n / 2, 7) + random_bytes(n - n / 2, 8);
    for (const std::string &frame : {compress_str(in, 3), zstd_frame_without_size(in)}) {
      // Even the shortest cut keeps the whole header, which takes at most 18 bytes in zstd, so the
      // failure comes from decoding and not from reading the size.
      for (std::size_t cut : {frame.size() - 1, frame.size() - 3, frame.size() / 2, std::size_t{20}}) {
        CaptureFd err;
        auto back = decompress_str(frame.substr(0, cut));
        std::string log = err.finish();
        EXPECT_FALSE(back) << n << " cut at " << cut;
        EXPECT_NE(log.find("[ERROR]: Decompression failed: "), std::string::npos) << log;
      }
    }
  }
}

TEST(Compression, HugeDeclaredSizeDoesNotSizeTheBuffer) {
  // Frame header declaring 2^62 content bytes (8-byte size field, 1 KiB
  // window), followed by one raw last block of 10 bytes.
  std::string frame;
  const unsigned char header[] = {0x28, 0xB5, 0x2F, 0xFD, 0xC0, 0x00};
  frame.append(reinterpret_cast<const char *>(header), sizeof header);
  std::uint8_t fcs[8];
  store_le64(fcs, std::uint64_t{1} << 62);
  frame.append(reinterpret_cast<const char *>(fcs), 8);
  // The value is 1 + 80 = 81, or 0x51, appended low byte first as 51 00 00.
  const std::uint32_t block = 1u | (0u << 1) | (10u << 3);  // last, raw, 10 bytes
  frame.push_back(static_cast<char>(block & 0xff));
  frame.push_back(static_cast<char>((block >> 8) & 0xff));
  frame.push_back(static_cast<char>((block >> 16) & 0xff));
  frame.append("0123456789");
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), std::uint64_t{1} << 62);

  CaptureFd err;
  auto back = decompress_str(frame);
  std::string log = err.finish();
  // Ten bytes decode where 2^62 were declared, so the frame must fail, but in the decoder: an
  // allocation message would mean that the header's claim had been used as the buffer size.
  EXPECT_FALSE(back);
  EXPECT_EQ(log.find("Failed to allocate decompression buffer"), std::string::npos) << log;
  EXPECT_NE(log.find("Decompression failed"), std::string::npos) << log;
}

TEST(CompressedSpool, SendsOneFramedBufferOfTheInput) {
  std::string in = compressible(3 * 1048576 + 77, 9) + random_bytes(600000, 10);
  auto spool = CompressedSpool::create(3);
  ASSERT_TRUE(spool);
  // Uneven pieces, as a reader of a large file would feed them.
  std::size_t off = 0, piece = 1;
  while (off < in.size()) {
    std::size_t n = std::min(piece, in.size() - off);
    ASSERT_TRUE(spool->write(in.data() + off, n));
    off += n;
    piece = piece * 3 + 7;
  }
  ASSERT_TRUE(spool->finish());
  std::string wire = wire_bytes([&](int fd) { return spool->send(fd); });

  ASSERT_GE(wire.size(), 8u);
  std::uint64_t len = load_le64(reinterpret_cast<const std::uint8_t *>(wire.data()));
  EXPECT_EQ(len, spool->size());
  // The prefix counts the compressed bytes that follow it, not the input's length, and nothing may
  // trail them.
  ASSERT_EQ(wire.size(), 8 + len);
  std::string frame = wire.substr(8);
  auto back = decompress_str(frame);
  ASSERT_TRUE(back);
  EXPECT_TRUE(to_string(*back) == in);

  // The same framing as send_data of that frame.
  Data d;
  d.data = bytes_alloc(frame.size());
  std::memcpy(d.data.get(), frame.data(), frame.size());
  d.size = frame.size();
  EXPECT_TRUE(wire_bytes([&](int fd) { return send_data(fd, d); }) == wire);
}

TEST(CompressedSpool, EmptyInputSendsTheFrameOfNoBytes) {
  auto spool = CompressedSpool::create(3);
  ASSERT_TRUE(spool);
  // Finishing without a single write must still produce a valid frame, so the receiver has
  // something to decode after the length.
  ASSERT_TRUE(spool->finish());
  std::string wire = wire_bytes([&](int fd) { return spool->send(fd); });
  ASSERT_GE(wire.size(), 8u);
  auto back = decompress_str(wire.substr(8));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->size, 0u);
}

}  // namespace
}  // namespace tarnwell
