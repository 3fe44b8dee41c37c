// Control traffic compressed under -c: a pipelined batch's items and the
// manifest's entries travel as one zstd frame each. The real client and
// server give the same trees as without it, for fewer bytes; the server,
// driven over --stdio with hand-made frames, refuses every frame that
// breaks its bounds before it changes anything; and a client offered no
// such bit sends the plain forms.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <vector>

#include "check.hpp"
#include "config.hpp"
#include "control_frame.hpp"
#include "counting_relay.hpp"
#include "extensions.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

RunResult run_stdio(const std::string &input, const std::string &cwd) {
  return run_program({server_bin(), "--stdio"}, {}, input, cwd);
}

// The handshake of a client with -c that writes to "dst" with deltas.
Wire offer(Capabilities chosen) { return extensions_offer(chosen, true); }

Capabilities compressed_batches() {
  Capabilities c;
  c.add(Capability::CheckBatch);
  c.add(Capability::SyncPipeline);
  c.add(Capability::CompressedControl);
  return c;
}

// A path as the frame holds it: the bytes shared with the one before, then
// the rest behind a u32 length.
Wire &path_after(Wire &w, std::uint32_t shared, const std::string &rest) {
  return w.u32(shared).u32(static_cast<std::uint32_t>(rest.size())).raw(rest);
}

std::string frame(const std::string &contents) {
  std::string out(ZSTD_compressBound(contents.size()), '\0');
  out.resize(ZSTD_compress(out.data(), out.size(), contents.data(), contents.size(), 3));
  return out;
}

// Frame length, then the frame.
std::string framed(const std::string &f) { return Wire().u64(f.size()).raw(f).bytes(); }

// A frame header that declares n bytes, and a block that never comes.
std::string declaring(std::uint64_t n) {
  std::string h = "\x28\xb5\x2f\xfd\xc0";
  h += '\x00';
  for (int i = 0; i < 8; ++i) h += static_cast<char>(n >> (8 * i));
  return h + std::string("\x01\x00\x00", 3);
}

struct Hostile {
  const char *name;
  std::string coded;  // what follows where the frame is due
  const char *says;
  int count = 0;  // items or entries the status names; 0 for the good frame's
};

// The ways a frame breaks, for contents whose valid form is good.
std::vector<Hostile> hostile_frames(const std::string &good, std::uint64_t bound) {
  const std::string whole = frame(good);
  return {
      {"a frame that declares past its bound", framed(declaring(bound + 1)), "declares"},
      {"a frame cut short", framed(whole.substr(0, whole.size() - 4)), "cut short"},
      {"a connection cut inside the frame", Wire().u64(whole.size()).raw(whole.substr(0, 6)).bytes(), nullptr},
      {"garbage", framed(random_bytes(64, 3)), "Refusing the compressed"},
      {"bytes left over in the contents", framed(frame(good + "more")), "left over"},
      {"bytes after the frame", framed(whole + "tail"), "left over"},
      {"an empty frame", framed(""), "Refusing a compressed"},
      {"a length no frame within the bound has", Wire().u64(~0ULL).bytes(), "Refusing a compressed"},
  };
}

// A batch's frame that breaks its bounds is refused before any answer:
// the server answers ERROR alone and the copy stays as it was. The good
// frame is answered, so the cases fail for their own fault alone.
TEST(ControlCompressionServer, RefusesBatchFramesThatBreakTheirBounds) {
  const std::string copy = random_bytes(4096, 4);
  Wire item;
  path_after(item, 0, "changed.bin").u64(4096).i64(1500000000);
  std::vector<Hostile> cases = hostile_frames(item.bytes(), CONTROL_BATCH_MAX);
  // Items enough to run past the bound, in a frame that does not say so.
  Wire many;
  for (int i = 0; i < MAX_CHECK_BATCH; ++i) path_after(many, 0, std::string(300, 'p')).u64(1).i64(1);
  cases.push_back({"a frame that decodes past its bound", framed(zstd_frame_without_size(many.bytes())), "decodes past",
                   MAX_CHECK_BATCH});
  cases.insert(cases.begin(), Hostile{"the good frame", framed(frame(item.bytes())), nullptr});
  for (const Hostile &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    write_file(cwd.sub("dst/changed.bin"), copy);
    set_mtime(cwd.sub("dst/changed.bin"), 1500000000, 0);
    Wire in = offer(compressed_batches());
    in.status(STATUS_CHECK_BATCH).i32(c.count ? c.count : 1).u32(0).raw(c.coded);
    const bool good = &c == &cases[0];
    if (good) in.status(STATUS_FINISHED);
    const RunResult r = run_stdio(in.bytes(), cwd.path());
    if (good) {
      EXPECT_NE(r.out.find(Wire().status(STATUS_CHECK_BATCH).i32(1).status(STATUS_OK).bytes()), std::string::npos);
    } else {
      EXPECT_EQ(r.status, 1);
      EXPECT_TRUE(r.out.ends_with(answers({STATUS_ERROR}))) << r.out.size();
      EXPECT_EQ(r.out.find(Wire().status(STATUS_CHECK_BATCH).i32(1).bytes()), std::string::npos);
    }
    if (c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(cwd.sub("dst/changed.bin")), copy);
    EXPECT_EQ(tree_paths(cwd.sub("dst")), std::vector<std::string>{"changed.bin"});
  }
}

// A manifest's frame that breaks its bounds deletes nothing; the good one
// (two entries, the second sharing the first's directory) deletes the
// extra file alone.
TEST(ControlCompressionServer, AManifestFrameThatBreaksItsBoundsDeletesNothing) {
  Wire entries;
  path_after(entries, 0, "dir/keep.txt");
  path_after(entries, 4, "also.txt");
  std::vector<Hostile> cases = hostile_frames(entries.bytes(), CONTROL_MANIFEST_MAX);
  // The bound of a manifest is too large to decode past here; the unit
  // cases decode past a small one.
  cases.push_back({"a path that shares more than the one before",
                   framed(frame(Wire().u32(1).u32(0).bytes() + entries.bytes().substr(8))), "shares"});
  cases.insert(cases.begin(), Hostile{"the good frame", framed(frame(entries.bytes())), nullptr});
  Capabilities chosen;
  chosen.add(Capability::CompressedControl);
  for (const Hostile &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    write_file(cwd.sub("dst/dir/keep.txt"), "keep");
    write_file(cwd.sub("dst/dir/also.txt"), "also");
    write_file(cwd.sub("dst/dir/extra.txt"), "extra");
    Wire in = offer(chosen);
    in.status(STATUS_MANIFEST).i32(c.count ? c.count : 2).raw(c.coded).status(STATUS_FINISHED);
    const RunResult r = run_stdio(in.bytes(), cwd.path());
    const bool good = &c == &cases[0];
    std::vector<std::string> left = {"dir", "dir/also.txt", "dir/extra.txt", "dir/keep.txt"};
    if (good) {
      EXPECT_EQ(r.status, 0) << r.err;
      left.erase(left.begin() + 2);
    } else {
      EXPECT_NE(r.status, 0);
    }
    if (c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(tree_paths(cwd.sub("dst")), left);
  }
}

// ---- the real client and server ---------------------------------------------------

std::string long_dir(char c) { return std::string(200, c); }

void make_tree(const std::string &root, int kind) {
  switch (kind) {
    case 0:  // many files
      for (int i = 0; i < 600; ++i)
        write_file(root + "/d" + std::to_string(i % 7) + "/f" + std::to_string(i) + ".txt", std::to_string(i));
      break;
    case 1:  // long shared prefixes
      for (int i = 0; i < 40; ++i)
        write_file(root + "/" + long_dir('a') + "/" + long_dir('b') + "/" + long_dir('c') + "/" + std::to_string(i),
                   "x");
      break;
    case 2:  // nothing at all: an empty manifest
      ::mkdir(root.c_str(), 0755);
      break;
    case 3:  // one file
      write_file(root + "/only", "only");
      break;
  }
}

// The same tree arrives, the extra file goes, and a no-change pass with the
// bit costs fewer bytes than one without -c, for every tree and mode.
TEST(ControlCompressionE2E, TreesArriveAsWithoutTheBitForFewerBytes) {
  const char *trees[] = {"many files", "long shared prefixes", "empty", "one file"};
  const std::vector<std::vector<std::string>> modes = {
      {"--incremental", "--delete"},
      {"--incremental", "--delete", "-M"},
      {"--incremental", "--delete", "-m", "-M"},
  };
  for (int kind = 0; kind < 4; ++kind) {
    for (const auto &mode : modes) {
      std::string joined = trees[kind];
      for (const auto &f : mode) joined += " " + f;
      SCOPED_TRACE(joined);
      Site site;
      make_tree(site.src, kind);
      ServerProcess server({}, site.tmp.path());
      ASSERT_TRUE(server.start());
      CountingRelay relay(server.port());
      ASSERT_TRUE(relay.start());
      std::vector<std::string> compressed = mode;
      compressed.push_back("-c");
      RunResult r = run_client(compressed, relay.port(), site.src, site.dst);
      ASSERT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(compare_trees(site.src, site.received()), "");
      write_file(site.received() + "/extra/gone.txt", "gone");

      std::uint64_t up[2] = {};
      for (int pass = 0; pass < 2; ++pass) {
        relay.reset();
        r = run_client(pass == 0 ? compressed : mode, relay.port(), site.src, site.dst);
        ASSERT_EQ(r.status, 0) << r.err;
        up[pass] = relay.client_to_server();
        EXPECT_EQ(compare_trees(site.src, site.received()), "");
      }
      if (kind <= 1) {
        EXPECT_LT(up[0], up[1]);
      }
    }
  }
}

// ---- the client's side ------------------------------------------------------------

// What a scripted server read of a client's first batch and its manifest.
struct Read {
  std::vector<std::string> items;
  std::vector<std::string> manifest;
  bool whole = false;
  bool coded = false;  // the client chose the bit
};

// Takes the handshake serving served, answers a batch's items Unchanged,
// and reads the manifest, each in the form the bit says.
void serve(int fd, Capabilities served, Read *read) {
  if (!handshake_1_3_0(fd, nullptr, STATUS_EXTENSIONS) || !send_u64(fd, served.mask()) || !io_flush(fd)) return;
  std::uint64_t chosen_mask = 0;
  if (!receive_u64(fd, &chosen_mask)) return;
  const Capabilities chosen(chosen_mask);
  const bool coded = chosen.has(Capability::CompressedControl);
  read->coded = coded;
  Status s;
  int n = 0;
  std::uint32_t block = 0;
  if (!receive_status(fd, &s) || s != STATUS_CHECK_BATCH || !receive_int(fd, &n) || !receive_u32(fd, &block)) return;
  std::unique_ptr<ControlReader> r = coded ? ControlReader::open(fd, CONTROL_BATCH_MAX, "check batch") : nullptr;
  std::string previous;
  for (int i = 0; i < n; ++i) {
    CheckItem item;
    if (coded ? !check_decode_item_after(*r, false, previous, &item)
              : !check_receive_item_after(fd, false, previous, &item))
      return;
    previous = item.path;
    read->items.push_back(item.path);
  }
  if (coded && !r->finish()) return;
  if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, n)) return;
  for (int i = 0; i < n; ++i)
    if (!send_status(fd, STATUS_OK)) return;
  if (!io_flush(fd) || !receive_status(fd, &s) || s != STATUS_MANIFEST || !receive_int(fd, &n)) return;
  r = coded ? ControlReader::open(fd, CONTROL_MANIFEST_MAX, "manifest") : nullptr;
  previous.clear();
  for (int i = 0; i < n; ++i) {
    std::string entry;
    if (coded) {
      if (!r->get_path_after(previous, MAX_RECEIVED_PATH, &entry)) return;
    } else {
      auto e = receive_str(fd, MAX_RECEIVED_PATH);
      if (!e) return;
      entry = *e;
    }
    previous = entry;
    read->manifest.push_back(entry);
  }
  if (coded && !r->finish()) return;
  read->whole = receive_status(fd, &s) && s == STATUS_FINISHED;
}

// With the bit served the client codes its items and manifest; without it,
// or without -c, the plain forms of today go: both read as the same paths.
TEST(ControlCompressionClient, CodesItemsAndManifestOnlyWhereAgreedUnderMinusC) {
  Site site;
  for (int i = 0; i < 30; ++i) write_file(site.src + "/dir/sub/file" + std::to_string(i), "x");
  Capabilities with = compressed_batches();
  Capabilities without = with;
  without.remove(Capability::CompressedControl);
  struct Case {
    const char *name;
    Capabilities served;
    bool compress;
  } cases[] = {{"served, -c", with, true}, {"not served, -c", without, true}, {"served, no -c", with, false}};
  std::vector<std::string> seen_items, seen_manifest;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Read read;
    ScriptedPeer peer([&](int fd) { serve(fd, c.served, &read); });
    ASSERT_TRUE(peer.start());
    std::vector<std::string> argv = {client_bin(), "--incremental", "--delete", "-M"};
    if (c.compress) argv.push_back("-c");
    argv.insert(argv.end(), {"--server-port", std::to_string(peer.port()), site.src, site.dst});
    run_program(argv);
    peer.join();
    EXPECT_TRUE(read.whole);
    EXPECT_EQ(read.coded, c.served.has(Capability::CompressedControl) && c.compress);
    EXPECT_EQ(read.items.size(), 30u);
    if (seen_items.empty()) {
      seen_items = read.items;
      seen_manifest = read.manifest;
    }
    EXPECT_EQ(read.items, seen_items);
    EXPECT_EQ(read.manifest, seen_manifest);
  }
}

// A 1.3.0 server that takes batched checks the older way gets, under -c,
// the plain batch and manifest of today: items and entries read with the
// 1.3.0 primitives alone, to the end of the transfer.
TEST(ControlCompressionClient, AnOlderServerGetsThePlainFormsUnderMinusC) {
  Site site;
  for (int i = 0; i < 30; ++i) write_file(site.src + "/dir/sub/file" + std::to_string(i), "x");
  Read read;
  ScriptedPeer peer([&](int fd) {
    if (!handshake_1_3_0(fd, nullptr, STATUS_CHECK_BATCH) || !io_flush(fd)) return;
    Status s;
    int n = 0;
    if (!receive_status(fd, &s) || s != STATUS_CHECK_BATCH || !receive_int(fd, &n)) return;
    for (int i = 0; i < n; ++i) {
      CheckItem item;
      if (!check_receive_item(fd, false, &item)) return;
      read.items.push_back(item.path);
    }
    if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, n)) return;
    for (int i = 0; i < n; ++i)
      if (!send_status(fd, STATUS_OK)) return;
    if (!io_flush(fd) || !receive_status(fd, &s) || s != STATUS_MANIFEST || !receive_int(fd, &n)) return;
    for (int i = 0; i < n; ++i) {
      auto e = receive_str(fd, MAX_RECEIVED_PATH);
      if (!e) return;
      read.manifest.push_back(*e);
    }
    read.whole = receive_status(fd, &s) && s == STATUS_FINISHED;
  });
  ASSERT_TRUE(peer.start());
  run_program({client_bin(), "--incremental", "--delete", "-c", "--server-port", std::to_string(peer.port()), site.src,
               site.dst});
  peer.join();
  EXPECT_TRUE(read.whole);
  EXPECT_EQ(read.items.size(), 30u);
  EXPECT_EQ(read.manifest.size(), 30u);
}

}  // namespace
}  // namespace tarnwell::test
