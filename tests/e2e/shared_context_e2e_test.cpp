// Compression that shares context between the payloads of a chunk, between
// the real client and server: the same trees in every mode, fewer bytes
// where files repeat each other, and against stand-ins that do not take the
// extension the records of today, a frame per payload.

#include <gtest/gtest.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "compression.hpp"
#include "config.hpp"
#include "counting_relay.hpp"
#include "extensions.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

std::string text(std::size_t n, int seed) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) out += "#define NAME_" + std::to_string((i * 7 + seed) % 900) + " 1\n";
  out.resize(n);
  return out;
}

// Small, empty, one byte, incompressible, copies of one another (one of
// them under an exempt name), and enough files for several chunks at the
// chunk size the tests give.
void make_tree(const std::string &root, const std::string &noise) {
  write_file(root + "/empty.h", "");
  write_file(root + "/one.h", "x");
  write_file(root + "/noise.bin", noise);
  write_file(root + "/copies/a.bin", noise);
  write_file(root + "/copies/b.jpg", noise);
  write_file(root + "/big.h", text(300000, 1));
  for (int i = 0; i < 60; ++i) write_file(root + "/many/f" + std::to_string(i) + ".h", text(2000 + 37 * i, i));
}

std::uint64_t sent_bytes(const std::string &stats) {
  std::smatch m;
  const std::regex line("bytes: +[0-9]+ read, ([0-9]+) sent");
  if (!std::regex_search(stats, m, line)) return 0;
  return std::stoull(m[1]);
}

// Every mode of the client with -c gives the tree as it is, on a first copy
// and on a pass after some files changed; where payloads share the stream,
// three copies of 64 KiB of noise cost little more than one.
TEST(SharedContext, EveryModeArrivesIdentical) {
  struct Case {
    std::vector<std::string> flags;
    bool shares;  // the copies cost one payload
  };
  const Case cases[] = {
      {{"-c"}, true},
      {{"-c", "9"}, true},
      {{"-c", "--chunk-size", "20000"}, true},
      {{"-c", "-s"}, true},
      {{"-c", "-s", "--chunk-size", "20000"}, false},
      {{"-c", "-m"}, true},
      {{"-c", "-m", "--chunk-size", "20000"}, true},
      {{"-c", "--incremental"}, true},
      {{"-c", "--incremental", "-m", "-M"}, true},
  };
  const std::string noise = random_bytes(65536, 11);
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &f : c.flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Site site;
    make_tree(site.src, noise);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> flags = c.flags;
    flags.push_back("--stats");
    RunResult r = run_client(flags, server.port(), site.src, site.dst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
    if (c.shares) {
      EXPECT_LT(sent_bytes(r.out), 2 * noise.size()) << r.out;
    }

    // A second pass: changed, grown, emptied and new files among unchanged ones.
    write_file(site.src + "/many/f3.h", text(5000, 99));
    write_file(site.src + "/many/f40.h", "");
    write_file(site.src + "/copies/c.bin", noise);
    write_file(site.src + "/one.h", "xy");
    set_mtime(site.src + "/many/f3.h", 2000000000, 0);
    r = run_client(flags, server.port(), site.src, site.dst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
  }
}

// Repeats farther apart than a level's own window still match: the stream's
// window spans its chunk, and so does a batch's frame under -s.
TEST(SharedContext, RepeatsFarApartMatchAcrossTheWholeWindow) {
  const std::string noise = random_bytes(1 << 20, 5);
  const std::string contents = noise + random_bytes(3 << 20, 6) + noise;
  for (const std::vector<std::string> &flags :
       std::vector<std::vector<std::string>>{{"-c"}, {"-c", "-s"}, {"-c", "-m"}, {"-c", "--incremental"}}) {
    std::string joined;
    for (const auto &f : flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Site site;
    write_file(site.src + "/repeats.bin", contents);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> with_stats = flags;
    with_stats.push_back("--stats");
    const RunResult r = run_client(with_stats, server.port(), site.src, site.dst);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
    EXPECT_LT(sent_bytes(r.out), contents.size() - noise.size() / 2) << r.out;
  }
}

// One item as a stand-in read it.
struct Record {
  std::string path;
  std::string payload;
};

struct Seen {
  std::uint64_t chosen = 0;
  bool compression = false;
  std::vector<Record> records;
  bool finished = false;
};

// A server that answers the handshake as 1.3.0 does (served nullopt) or
// with the extensions served, then reads whole records until FINISHED.
void serve(int fd, std::optional<std::uint64_t> served, Seen *seen) {
  std::unique_ptr<Config> config = handshake_1_3_0(fd, nullptr, served ? STATUS_EXTENSIONS : STATUS_OK);
  if (!config) return;
  if (served && (!send_u64(fd, *served) || !io_flush(fd) || !receive_u64(fd, &seen->chosen))) return;
  seen->compression = config->use_compression;
  Status s;
  while (receive_status(fd, &s)) {
    if (s == STATUS_FINISHED) {
      seen->finished = send_status(fd, STATUS_OK);
      return;
    }
    if (s != STATUS_NEXT) return;
    std::optional<std::string> path = receive_str(fd);
    std::unique_ptr<Data> payload = path ? receive_data(fd) : nullptr;
    if (!payload) return;
    seen->records.push_back({*path, std::string(reinterpret_cast<const char *>(payload->bytes()), payload->size)});
  }
}

// A server without the extension, whether it speaks 1.3.0 alone or takes
// other extensions, gets under -c what it always got: a frame per payload,
// exempt names raw. One that serves it is asked for it.
TEST(SharedContext, AServerWithoutItGetsAFramePerPayload) {
  Capabilities tree;
  tree.add(Capability::Tree);
  Capabilities shared = tree;
  shared.add(Capability::SharedContext);
  const std::optional<std::uint64_t> servers[] = {std::nullopt, tree.mask(), extensions_served().mask()};
  for (const std::optional<std::uint64_t> &served : servers) {
    SCOPED_TRACE(served ? std::to_string(*served) : "1.3.0");
    Site site;
    const std::string contents = text(20000, 3);
    write_file(site.src + "/a.h", contents);
    write_file(site.src + "/b.h", contents);
    write_file(site.src + "/c.jpg", contents);
    Seen seen;
    ScriptedPeer peer([&](int fd) { serve(fd, served, &seen); });
    ASSERT_TRUE(peer.start());
    const RunResult r = run_client({"-c"}, peer.port(), site.src, "dst");
    peer.join();
    const bool takes = served && Capabilities(*served).has(Capability::SharedContext);
    EXPECT_EQ(Capabilities(seen.chosen).has(Capability::SharedContext), takes);
    if (takes) continue;  // the stand-in cannot read the stream's records
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(seen.finished);
    ASSERT_EQ(seen.records.size(), 3u);
    for (const Record &rec : seen.records) {
      SCOPED_TRACE(rec.path);
      if (rec.path.ends_with(".jpg")) {
        EXPECT_TRUE(rec.payload == contents);
        continue;
      }
      // One whole frame that declares its size, as before.
      EXPECT_EQ(ZSTD_getFrameContentSize(rec.payload.data(), rec.payload.size()), contents.size());
      std::unique_ptr<Data> d = data_decompress_bytes(rec.payload.data(), rec.payload.size());
      ASSERT_TRUE(d);
      EXPECT_TRUE(std::string(reinterpret_cast<const char *>(d->bytes()), d->size) == contents);
    }
  }
}

}  // namespace
}  // namespace tarnwell::test
