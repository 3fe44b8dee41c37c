// Pipelined batches: a batch answer carries the signature of each copy a
// delta can rebuild, sized for that copy, and the client replies for every
// file at once, so a sync waits one turn per batch, not one per changed
// file. The server's side is driven over --stdio with hand-made bytes, the
// client's against scripted servers, and both together through a relay
// that counts the turns.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "config.hpp"
#include "counting_relay.hpp"
#include "delta.hpp"
#include "extensions.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

RunResult run_stdio(const std::string &input, const std::string &cwd) {
  return run_program({server_bin(), "--stdio"}, {}, input, cwd);
}

Capabilities pipelined() {
  Capabilities c;
  c.add(Capability::CheckBatch);
  c.add(Capability::SyncPipeline);
  return c;
}

Wire offer(Capabilities chosen) { return extensions_offer(chosen); }

// What the server says first to any offer.
Wire offer_answer() {
  Wire w;
  w.status(STATUS_EXTENSIONS).u64(extensions_served().mask());
  return w;
}

std::string signature_bytes(const std::string &copy, std::uint32_t block_size) {
  std::unique_ptr<DeltaSignature> sig = delta_signature_create(copy.data(), copy.size(), block_size);
  std::unique_ptr<Data> raw = sig ? delta_signature_serialize(*sig) : nullptr;
  return raw ? std::string(reinterpret_cast<const char *>(raw->bytes()), raw->size) : std::string();
}

// A delta that keeps every block of a copy of n bytes and appends tail.
std::string keep_and_append(std::uint64_t n, const std::string &tail) {
  Wire w;
  w.u64(n + tail.size()).u32(2);
  w.raw(std::string(1, static_cast<char>(DELTA_INSTR_BLOCK_MATCH))).u32(0).u32(0).u32(static_cast<std::uint32_t>(n));
  w.raw(std::string(1, static_cast<char>(DELTA_INSTR_LITERAL))).u32(static_cast<std::uint32_t>(tail.size())).raw(tail);
  return w.bytes();
}

// ---- the server's side ----------------------------------------------------------

// The answer under the bit: a signature inline, sized by the copy (or fixed
// by the client), then one reply per item owed one; without the bit, the
// statuses alone as before.
TEST(SyncPipelineServer, AnswersWithSignaturesAndTakesTheRepliesInItemOrder) {
  // Large enough for a delta at any block size; its own block size is 512.
  const std::string copy = random_bytes(20000, 3);
  struct Case {
    const char *name;
    Capabilities chosen;
    std::uint32_t block;  // named by the batch (pipelined only)
  };
  Capabilities older;
  older.add(Capability::CheckBatch);
  const Case cases[] = {
      {"sized by the copy", pipelined(), 0},
      {"fixed by the client", pipelined(), 1024},
      {"without the bit", older, 0},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    write_file(cwd.sub("dst/changed.bin"), copy);
    set_mtime(cwd.sub("dst/changed.bin"), 1500000000, 0);
    const bool piped = c.chosen.has(Capability::SyncPipeline);
    Wire in = offer(c.chosen);
    in.status(STATUS_CHECK_BATCH).i32(3);
    // Pipelined, a path goes as what it shares with the one before and
    // the rest.
    if (piped) {
      in.u32(c.block).u32(0).str("changed.bin").u64(20004).i64(1600000000);
      in.u32(0).str("new.txt").u64(3).i64(1600000000);
      in.u32(3).str("left.txt").u64(3).i64(1600000000);  // "new" shared
    } else {
      in.str("changed.bin").u64(20004).i64(1600000000).str("new.txt").u64(3).i64(1600000000);
      in.str("newleft.txt").u64(3).i64(1600000000);
    }
    if (piped) {
      const std::string delta = keep_and_append(20000, "tail");
      in.status(STATUS_DELTA_DATA).u64(delta.size()).raw(delta);
      in.status(STATUS_NEXT).u64(3).raw("new");
      in.status(STATUS_OK);  // the client could not read it after all
    }
    in.status(STATUS_FINISHED);
    const RunResult r = run_stdio(in.bytes(), cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
    Wire want = offer_answer();
    want.status(STATUS_CHECK_BATCH).i32(3);
    if (piped) {
      const std::string sig = signature_bytes(copy, c.block ? c.block : 512);
      want.status(STATUS_DELTA_SIGNATURE).u64(sig.size()).raw(sig).status(STATUS_NEXT).status(STATUS_NEXT);
    } else {
      want.status(STATUS_CHECK).status(STATUS_NEXT).status(STATUS_NEXT);
    }
    want.status(STATUS_OK);
    EXPECT_EQ(r.out, want.bytes());
    if (piped) {
      EXPECT_EQ(read_file(cwd.sub("dst/changed.bin")), copy + "tail");
      EXPECT_EQ(read_file(cwd.sub("dst/new.txt")), "new");
      EXPECT_FALSE(path_exists(cwd.sub("dst/newleft.txt")));
    } else {
      EXPECT_EQ(read_file(cwd.sub("dst/changed.bin")), copy);
    }
  }
}

// What a client must not send in a pipelined batch: each ends the
// connection with ERROR, named, and the old copy stays whole with nothing
// beside it.
TEST(SyncPipelineServer, RefusesBatchesAndRepliesOutOfBounds) {
  const std::string copy = random_bytes(4096, 4);
  struct Case {
    const char *name;
    Wire after;  // after the batch's status and count
    const char *says;
  };
  const auto item = [](Wire w) { return w.u32(0).str("changed.bin").u64(4100).i64(1600000000); };
  const std::string delta = keep_and_append(4096, "tail");
  const Case cases[] = {
      {"a block size of 1", Wire().u32(1), "Invalid check batch: block size 1"},
      {"a block size past the store's bound", Wire().u32(MAX_SIGNATURE_BLOCK + 1), "Invalid check batch: block size"},
      {"a first item that shares a path", Wire().u32(0).u32(1).str("x").u64(1).i64(1),
       "Invalid check batch: an item shares 1 bytes of a path of 0"},
      {"a path longer than the bound once shared",
       Wire().u32(0).u32(0).str(std::string(MAX_RECEIVED_PATH, 'p')).u64(1).i64(1).u32(1).str("pp").u64(1).i64(1),
       nullptr},
      {"a whole record where a delta was asked", item(Wire().u32(0)).status(STATUS_ENTRY),
       "Unexpected reply to the batched check for changed.bin"},
      {"no reply at all", item(Wire().u32(0)).status(STATUS_FINISHED), "Unexpected reply to the batched check"},
      {"a delta cut short", item(Wire().u32(0)).status(STATUS_DELTA_DATA).u64(delta.size()).raw(delta.substr(0, 20)),
       nullptr},
      {"a delta that reaches past the copy",
       item(Wire().u32(0)).status(STATUS_DELTA_DATA).u64(delta.size()).raw(keep_and_append(5000, "tail")),
       "Could not apply the delta for changed.bin"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    write_file(cwd.sub("dst/changed.bin"), copy);
    set_mtime(cwd.sub("dst/changed.bin"), 1500000000, 0);
    Wire in = offer(pipelined());
    in.status(STATUS_CHECK_BATCH).i32(1).raw(c.after.bytes());
    const RunResult r = run_stdio(in.bytes(), cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.out.ends_with(answers({STATUS_ERROR}))) << r.out.size();
    if (c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_EQ(read_file(cwd.sub("dst/changed.bin")), copy);
    EXPECT_EQ(tree_paths(cwd.sub("dst")), std::vector<std::string>{"changed.bin"});
  }
}

// ---- the client's side ------------------------------------------------------------

// Accepts the offer, reads one pipelined batch, then answers every item
// with the signature sig.
std::function<void(int)> answering_with(std::string sig, bool *read_batch) {
  return [sig, read_batch](int fd) {
    std::unique_ptr<Config> config = config_receive(fd);
    Status s;
    int n = 0;
    std::uint32_t block = 0;
    if (!config || !receive_status(fd, &s) || s != STATUS_CHECK_BATCH || !receive_int(fd, &n) ||
        !receive_u32(fd, &block))
      return;
    for (int i = 0; i < n; ++i) {
      std::uint32_t shared;
      std::uint64_t size;
      std::int64_t mtime;
      if (!receive_u32(fd, &shared) || !receive_str(fd) || !receive_u64(fd, &size) || !receive_i64(fd, &mtime)) return;
    }
    *read_batch = true;
    if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, n)) return;
    for (int i = 0; i < n; ++i)
      if (!send_status(fd, STATUS_DELTA_SIGNATURE) || !send_u64(fd, sig.size()) ||
          !send_n_data(fd, sig.data(), sig.size()))
        return;
    io_flush(fd);
    // Whatever the client says next is read and dropped.
    char buf[4096];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  };
}

// A signature of block_count blocks of block_size bytes, its sums zero.
std::string made_signature(std::uint64_t file_size, std::uint32_t block_size, std::uint32_t block_count) {
  Wire w;
  w.u64(file_size).u32(block_size).u32(block_count);
  w.raw(std::string(std::size_t{block_count} * SIGNATURE_ENTRY_SIZE, '\0'));
  return w.bytes();
}

// Signatures the client must not search, and answers past the window it
// holds: each fails the run, named, before any reply goes out.
TEST(SyncPipelineClient, RefusesHostileSignaturesAndAnAnswerPastItsWindow) {
  struct Case {
    const char *name;
    std::string sig;
    int files;
    std::uint64_t file_size;
    const char *says;
  };
  // Two signatures of a million blocks: together past SYNC_WINDOW.
  const std::uint32_t most = static_cast<std::uint32_t>(MAX_SIGNATURE_BLOCKS);
  const Case cases[] = {
      {"block size 0", made_signature(4096, 0, 8), 1, 4096, "Refusing a signature of block size 0"},
      {"block size 1", made_signature(4096, 1, 8), 1, 4096, "Refusing a signature of block size 1"},
      {"block size past the store's bound", made_signature(4096, MAX_SIGNATURE_BLOCK + 1, 1), 1, 4096,
       "Refusing a signature of block size 1048577"},
      {"past the window", made_signature(std::uint64_t{most} * 512, 512, most), 3, 80u << 20,
       "Refusing a batch answer whose signatures pass 16777216 bytes"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    for (int i = 0; i < c.files; ++i) {
      // Sparse: the client would read them only for its replies.
      const std::string path = site.src + "/f" + std::to_string(i);
      write_file(path, "");
      ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(c.file_size)), 0);
    }
    bool read_batch = false;
    ScriptedPeer peer(answering_with(c.sig, &read_batch));
    ASSERT_TRUE(peer.start());
    // One chunk, so one batch, holds all the files.
    const RunResult r =
        run_client({"--incremental", "--delta", "--chunk-size", "1073741824"}, peer.port(), site.src, site.dst);
    peer.join();
    EXPECT_TRUE(read_batch);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// ---- both together ----------------------------------------------------------------

// 2,000 small files, each with 8 bytes changed in place and a new mtime:
// the sync waits a few turns, not one per file, even against a server whose
// every answer is late, and sends deltas, not the files.
TEST(SyncPipelineE2E, TwoThousandChangedFilesCostAFewTurns) {
  Site site;
  constexpr int FILES = 2000;
  std::uint64_t total = 0;
  for (int i = 0; i < FILES; ++i) {
    const std::string contents =
        random_bytes(2048 + static_cast<std::size_t>(i % 7) * 300, static_cast<std::uint32_t>(i));
    total += contents.size();
    write_file(site.src + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i), contents);
  }
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  ASSERT_EQ(run_client({"-M"}, server.port(), site.src, site.dst).status, 0);
  CountingRelay relay(server.port());
  ASSERT_TRUE(relay.start());
  relay.delay_answers(2);
  int round = 0;
  for (const std::vector<std::string> &flags : {std::vector<std::string>{"-M", "--incremental", "--delta"},
                                                std::vector<std::string>{"-M", "--incremental", "--delta", "-m"}}) {
    SCOPED_TRACE(flags.back());
    ++round;
    for (int i = 0; i < FILES; ++i) {
      const std::string path = site.src + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i);
      std::string contents = read_file(path);
      contents.replace(contents.size() / 2, 8, std::string(8, static_cast<char>('a' + round)));
      write_file(path, contents);
      set_mtime(path, 1600000000 + round, 0);
    }
    relay.reset();
    const RunResult r = run_client(flags, relay.port(), site.src, site.dst);
    ASSERT_EQ(r.status, 0) << r.err;
    // The handshake, one per batch, and the last answer.
    EXPECT_LE(relay.turns(), 10u);
    // A delta costs about a block of 512 bytes and the items.
    EXPECT_LT(relay.client_to_server(), total / 2);
    EXPECT_EQ(compare_trees(site.src, site.received(), true, true), "");
  }
}

// Our client and server with the bit give the source's tree, over files on
// both sides of every block and size boundary, under each way of sending.
TEST(SyncPipelineE2E, ChangedFilesOfEverySizeArriveAsTheirSource) {
  struct File {
    const char *name;
    std::uint64_t old_size;
    std::uint64_t new_size;
  };
  const File files[] = {
      {"small", 100, 120},           {"empty-now", 3000, 0},
      {"was-empty", 0, 3000},        {"one-block", 1024, 1024},
      {"one-byte-over", 1024, 1025}, {"two-blocks", 1024, 2048},
      {"medium", 200000, 200008},    {"above-the-load-limit", LOAD_LIMIT + 1, LOAD_LIMIT + 9},
  };
  Site site;
  std::vector<std::pair<std::string, std::string>> old_copies;
  for (const File &f : files) {
    std::string old = random_bytes(static_cast<std::size_t>(f.old_size), 11);
    std::string now = old.substr(0, static_cast<std::size_t>(std::min(f.old_size, f.new_size)));
    if (now.size() >= 16) now.replace(now.size() / 3, 8, "CHANGED!");
    now += random_bytes(static_cast<std::size_t>(f.new_size - now.size()), 12);
    write_file(site.src + "/" + f.name, now);
    set_mtime(site.src + "/" + f.name, 1600000000, 0);
    old_copies.push_back({f.name, std::move(old)});
  }
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  const std::vector<std::vector<std::string>> runs = {
      {"--incremental", "--delta"},
      {"--incremental", "--delta", "-M"},
      {"--incremental", "--delta", "-M", "-c"},
      {"--incremental", "--delta", "-M", "-m"},
      {"--incremental", "--delta", "-M", "--delta-block", "1024"},
  };
  for (const std::vector<std::string> &flags : runs) {
    std::string name;
    for (const std::string &f : flags) name += f + " ";
    SCOPED_TRACE(name);
    for (const auto &[rel, old] : old_copies) {
      write_file(site.received() + "/" + rel, old);
      set_mtime(site.received() + "/" + rel, 1500000000, 0);
    }
    const RunResult r = run_client(flags, server.port(), site.src, site.dst);
    ASSERT_EQ(r.status, 0) << r.err;
    const bool metadata = flags.size() > 2;
    EXPECT_EQ(compare_trees(site.src, site.received(), metadata, metadata), "");
  }
}

}  // namespace
}  // namespace tarnwell::test
