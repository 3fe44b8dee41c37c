// A server's quotas: the largest file it takes (--max-file-size), checked
// against the size a sender declares and against the bytes a decoder
// really yields, in every way a file arrives, and the bytes one connection
// may write (--max-connection-bytes). Nothing above a limit lands, and the
// transfer's answer is STATUS_ERROR.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "compression.hpp"
#include "data.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint64_t KiB = 1024;
constexpr std::uint64_t LIMIT = 256 * KiB;

// Text that compresses, of n bytes, different per seed.
std::string text_of(std::size_t n, char seed) {
  std::string line = "a line of a backup that compresses well, ";
  line += seed;
  line += '\n';
  std::string out;
  while (out.size() < n) out += line;
  out.resize(n);
  return out;
}

struct Mode {
  const char *name;
  std::vector<std::string> flags;
};
const Mode MODES[] = {
    {"records", {}},
    {"sendfile", {"-f"}},
    {"chunks", {"-s"}},
    {"compressed", {"-c"}},
    {"compressed chunks", {"-c", "-s"}},
    {"threads", {"-m"}},
    {"delta", {"--incremental", "--delta"}},
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

class QuotaModeTest : public ::testing::TestWithParam<Mode> {};

// A file at the limit is written and one byte more is not, however the
// file travels; the old copy of the refused one stays as it was.
TEST_P(QuotaModeTest, AFileAboveTheLimitIsRefusedAndOneAtItWritten) {
  TempDir root, tmp;
  const std::string src = tmp.sub("src");
  ServerProcess server({"--root", root.path(), "--max-file-size", "256K"});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  write_file(src + "/at_limit.txt", text_of(LIMIT, 'a'));
  write_file(src + "/over.txt", text_of(LIMIT + 1, 'o'));
  write_file(src + "/small.txt", "small\n");
  // An old copy that a delta would start from.
  const std::string received = root.sub("dst") + src;
  const std::string old = text_of(LIMIT / 2, 'x');
  write_file(received + "/over.txt", old);

  const RunResult r = run_client(GetParam().flags, server.port(), src, "dst");
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_EQ(read_file(received + "/at_limit.txt"), text_of(LIMIT, 'a'));
  EXPECT_EQ(read_file(received + "/small.txt"), "small\n");
  EXPECT_EQ(read_file(received + "/over.txt"), old);
  // No temporary is left beside them.
  EXPECT_EQ(tree_paths(received), (std::vector<std::string>{"at_limit.txt", "over.txt", "small.txt"}));
  EXPECT_TRUE(eventually([&] {
    return contains(server.stderr_text(),
                    "Not written, larger than the largest file this server accepts (262144 bytes): ");
  })) << server.stderr_text();
}

// One connection writes at most its quota; a file that would pass it is
// refused, and the next connection starts afresh. The files are large
// enough that the kernel could move them past the store's writes.
TEST_P(QuotaModeTest, AConnectionWritesNoMoreThanItsQuota) {
  TempDir root, tmp;
  const std::string src = tmp.sub("src");
  ServerProcess server({"--root", root.path(), "--max-connection-bytes", "700K"});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  for (const char *name : {"1.txt", "2.txt", "3.txt"}) write_file(src + "/" + name, text_of(320 * KiB, name[0]));

  RunResult r = run_client(GetParam().flags, server.port(), src, "dst");
  EXPECT_NE(r.status, 0) << r.err;
  const std::string received = root.sub("dst") + src;
  const std::vector<std::string> landed = tree_paths(received);
  EXPECT_EQ(landed.size(), 2u) << ::testing::PrintToString(landed);
  for (const std::string &name : landed) EXPECT_EQ(read_file(received + "/" + name), text_of(320 * KiB, name[0]));
  EXPECT_TRUE(eventually([&] {
    return contains(server.stderr_text(),
                    "Not written, past the bytes this server lets one connection write (716800 bytes): ");
  })) << server.stderr_text();

  const std::string next = tmp.sub("next");
  write_file(next + "/4.txt", text_of(600 * KiB, '4'));
  r = run_client(GetParam().flags, server.port(), next, "dst");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root.sub("dst") + next + "/4.txt"), text_of(600 * KiB, '4'));
}

// A file with holes is written at its offsets, not appended: its bytes
// still count against the connection, and its size against the file limit.
TEST(QuotaSparseTest, AFileWithHolesIsHeldToBothLimits) {
  struct Case {
    const char *name;
    std::vector<std::string> limits;
    bool written;
  };
  const Case cases[] = {
      {"within both", {"--max-file-size", "8M", "--max-connection-bytes", "1M"}, true},
      {"its bytes past the connection's", {"--max-connection-bytes", "300K"}, false},
      {"its size past the file limit", {"--max-file-size", "1M"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root, tmp;
    const std::string src = tmp.sub("src");
    const std::string extent = text_of(200 * KiB, 's');
    write_file(src + "/holes.bin", "");
    {
      const int fd = ::open((src + "/holes.bin").c_str(), O_WRONLY);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::pwrite(fd, extent.data(), extent.size(), 0), static_cast<ssize_t>(extent.size()));
      ASSERT_EQ(::pwrite(fd, extent.data(), extent.size(), 3 << 20), static_cast<ssize_t>(extent.size()));
      ASSERT_EQ(::ftruncate(fd, 4 << 20), 0);
      ::close(fd);
    }
    std::vector<std::string> argv = {"--root", root.path()};
    argv.insert(argv.end(), c.limits.begin(), c.limits.end());
    ServerProcess server(argv);
    ASSERT_TRUE(server.start()) << server.stderr_text();
    const RunResult r = run_client({"-S"}, server.port(), src, "dst");
    const std::string received = root.sub("dst") + src + "/holes.bin";
    if (c.written) {
      EXPECT_EQ(r.status, 0) << r.err;
      std::string want(4 << 20, '\0');
      want.replace(0, extent.size(), extent);
      want.replace(3 << 20, extent.size(), extent);
      EXPECT_EQ(read_file(received), want);
    } else {
      EXPECT_NE(r.status, 0) << r.err;
      EXPECT_FALSE(std::filesystem::exists(received));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(All, QuotaModeTest, ::testing::ValuesIn(MODES),
                         [](const ::testing::TestParamInfo<Mode> &info) {
                           std::string name;
                           for (const char c : std::string(info.param.name)) name += c == ' ' ? '_' : c;
                           return name;
                         });

// ---- a 1.3.0 sender's bytes ----------------------------------------------

// The handshake of a 1.3.0 client that writes to "dst", compressing.
Wire compressed_handshake() {
  Handshake h;
  h.receive_directory = "dst";
  h.save_to_disk = 1;
  h.compression = 1;
  return handshake(h);
}

std::string compress(const std::string &in) {
  std::unique_ptr<Data> out = data_compress_bytes(in.data(), in.size(), 19);
  EXPECT_TRUE(out);
  return out ? std::string(reinterpret_cast<const char *>(out->bytes()), out->size) : std::string();
}

// A small frame that decodes to far more than the limit: as a record, with
// and without the size in its header, and as a compressed batch, whose
// entry declares its size. Nothing of it lands, the file before it does,
// and the answer is STATUS_ERROR.
TEST(QuotaWireTest, ADecompressionBombIsCutAndNotWritten) {
  constexpr std::size_t BOMB = 64 << 20;
  const std::string zeros(BOMB, '\0');
  const std::string sized = compress(zeros);
  const std::string unsized = zstd_frame_without_size(zeros);
  ASSERT_LT(sized.size(), 64 * KiB);
  ASSERT_LT(unsized.size(), 64 * KiB);
  Wire batch;
  batch.u64(8).raw("bomb.txt").u64(BOMB).raw(zeros);
  const std::string batch_frame = compress(batch.bytes());
  ASSERT_LT(batch_frame.size(), 64 * KiB);

  struct Case {
    const char *name;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"record, sized frame", Wire().status(STATUS_NEXT).str("bomb.txt").str(sized).bytes()},
      {"record, frame without its size", Wire().status(STATUS_NEXT).str("bomb.txt").str(unsized).bytes()},
      {"batch", Wire().status(STATUS_CHUNK).str(batch_frame).bytes()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    Wire in = compressed_handshake();
    in.status(STATUS_NEXT).str("ok.txt").str(compress("fine\n"));
    in.raw(c.body).status(STATUS_FINISHED);
    const RunResult r =
        run_program({server_bin(), "--root", root.path(), "--max-file-size", "1M", "--stdio"}, {}, in.bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_ERROR}));
    EXPECT_EQ(tree_paths(root.sub("dst")), std::vector<std::string>{"ok.txt"});
    EXPECT_EQ(read_file(root.sub("dst/ok.txt")), "fine\n");
    EXPECT_TRUE(contains(r.err,
                         "Not written, larger than the largest file this server accepts (1048576 bytes): "
                         "bomb.txt"))
        << r.err;
  }
}

// A declared size above the limit is refused before a byte is written,
// whether or not the bytes that follow match it; a server without the
// limit takes the same bytes.
TEST(QuotaWireTest, ADeclaredSizeAboveTheLimitIsRefused) {
  Handshake h;
  h.receive_directory = "dst";
  h.save_to_disk = 1;
  const std::string big = random_bytes(LIMIT + 1, 9);
  Wire in = handshake(h);
  in.status(STATUS_NEXT).str("big.bin").str(big).status(STATUS_NEXT).str("after.txt").str("after\n");
  in.status(STATUS_FINISHED);
  for (const bool limited : {true, false}) {
    SCOPED_TRACE(limited ? "limited" : "unlimited");
    TempDir root;
    std::vector<std::string> argv = {server_bin(), "--root", root.path()};
    if (limited) argv.insert(argv.end(), {"--max-file-size", std::to_string(LIMIT)});
    argv.push_back("--stdio");
    const RunResult r = run_program(argv, {}, in.bytes());
    EXPECT_EQ(read_file(root.sub("dst/after.txt")), "after\n");
    if (limited) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_ERROR}));
      EXPECT_FALSE(path_exists(root.sub("dst/big.bin")));
      EXPECT_TRUE(contains(r.err, "1 received file(s) could not be written")) << r.err;
    } else {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK}));
      EXPECT_EQ(read_file(root.sub("dst/big.bin")), big);
    }
  }
}

}  // namespace
}  // namespace tarnwell::test
