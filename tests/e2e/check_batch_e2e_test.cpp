// Batched checks: negotiated in the handshake, answered for many files at
// once, held to their bounds, and never forced on a peer that speaks only
// protocol 1.3.0, in either direction. The 1.3.0 peers are stand-ins built
// here from the framing primitives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "config.hpp"
#include "counting_relay.hpp"
#include "file.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

RunResult run_stdio(const std::string &input, const std::string &cwd) {
  return run_program({server_bin(), "--stdio"}, {}, input, cwd);
}

// The handshake of a client that writes to "dst" with metadata, incremental
// as given (1 as 1.3.0 writes it, 3 with the batch offered).
Wire batch_handshake(int incremental, int delta = 0) {
  Handshake h;
  h.receive_directory = "dst";
  h.save_to_disk = 1;
  h.metadata = 1;
  h.incremental = incremental;
  h.delta = delta;
  return handshake(h);
}

// ---- the server's side --------------------------------------------------------

TEST(CheckBatchServer, AcceptsOnlyAnOfferAndAnswersEveryItem) {
  struct Case {
    const char *name;
    int incremental;
    int delta;
    Status handshake_answer;
    std::vector<Status> item_answers;  // for: unchanged, changed, missing
  };
  const Case cases[] = {
      {"offered, no delta", 3, 0, STATUS_CHECK_BATCH, {STATUS_OK, STATUS_NEXT, STATUS_NEXT}},
      {"offered, with delta", 3, 1, STATUS_CHECK_BATCH, {STATUS_OK, STATUS_CHECK, STATUS_NEXT}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    write_file(cwd.sub("dst/same.txt"), "12345");
    set_mtime(cwd.sub("dst/same.txt"), 1500000000, 0);
    write_file(cwd.sub("dst/changed.txt"), "old");
    Wire in = batch_handshake(c.incremental, c.delta);
    in.status(STATUS_CHECK_BATCH).i32(3);
    in.str("same.txt").u64(5).i64(1500000000);
    in.str("changed.txt").u64(9).i64(1600000000);
    in.str("sub/missing.txt").u64(1).i64(1);
    in.status(STATUS_FINISHED);
    const RunResult r = run_stdio(in.bytes(), cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
    Wire want;
    want.status(c.handshake_answer).status(STATUS_CHECK_BATCH).i32(3);
    for (Status s : c.item_answers) want.status(s);
    want.status(STATUS_OK);
    EXPECT_EQ(r.out, want.bytes());
    EXPECT_EQ(read_file(cwd.sub("dst/changed.txt")), "old");
    EXPECT_FALSE(path_exists(cwd.sub("dst/sub")));
  }
}

// A client that speaks 1.3.0 sends use_incremental as 1: it is answered OK,
// served one check per file, and a batch from it is a stray status.
TEST(CheckBatchServer, AClientWithoutTheOfferIsServedAsBefore) {
  TempDir cwd;
  write_file(cwd.sub("dst/same.txt"), "12345");
  set_mtime(cwd.sub("dst/same.txt"), 1500000000, 0);
  Wire in = batch_handshake(1);
  in.status(STATUS_CHECK).str("same.txt").u64(5).i64(1500000000);
  in.status(STATUS_FINISHED);
  RunResult r = run_stdio(in.bytes(), cwd.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK, STATUS_OK}));

  Wire stray = batch_handshake(1);
  stray.status(STATUS_CHECK_BATCH).i32(1).str("same.txt").u64(5).i64(1500000000);
  r = run_stdio(stray.bytes(), cwd.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_ERROR}));
  EXPECT_NE(r.err.find("Did not receive FINISHED Status"), std::string::npos) << r.err;
}

// A batch that breaks its bounds ends the connection with ERROR, and
// nothing is written or created.
TEST(CheckBatchServer, MalformedBatchesEndTheConnection) {
  struct Case {
    const char *name;
    Wire batch;
    const char *says;
  };
  const std::string long_path(MAX_RECEIVED_PATH + 1, 'p');
  const Case cases[] = {
      {"no items", Wire().status(STATUS_CHECK_BATCH).i32(0), "Invalid check batch: 0 items"},
      {"negative count", Wire().status(STATUS_CHECK_BATCH).i32(-1), "Invalid check batch: -1 items"},
      {"one item too many", Wire().status(STATUS_CHECK_BATCH).i32(MAX_CHECK_BATCH + 1), "Invalid check batch: 4097"},
      {"cut after its first item", Wire().status(STATUS_CHECK_BATCH).i32(2).str("a").u64(1).i64(1), nullptr},
      {"cut inside an item", Wire().status(STATUS_CHECK_BATCH).i32(1).str("a").u64(1), nullptr},
      {"path too long", Wire().status(STATUS_CHECK_BATCH).i32(1).str(long_path).u64(1).i64(1), nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    const RunResult r = run_stdio(batch_handshake(3).bytes() + c.batch.bytes(), cwd.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, answers({STATUS_CHECK_BATCH, STATUS_ERROR}));
    if (c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    EXPECT_TRUE(dir_is_empty(cwd.path()));
  }
}

// ---- the client's side ------------------------------------------------------

// What a server of the extension before pipelined batches serves: its
// batches are answered with statuses alone.
Capabilities served_without_pipeline() {
  Capabilities c = extensions_served();
  c.remove(Capability::SyncPipeline);
  return c;
}

// What a 1.3.0 server saw of the client.
struct SeenByServer {
  int incremental = -1;  // the integer as sent
  int checks = 0;        // per-file CHECK items
  bool batch = false;    // a STATUS_CHECK_BATCH arrived
  std::map<std::string, std::string> received;
  bool finished = false;
};

// Serves a transfer as protocol 1.3.0 does: the handshake answered OK, and
// every CHECK answered NEXT, with the record after it read.
void serve_as_1_3_0(int fd, SeenByServer *seen) {
  std::unique_ptr<Config> config = handshake_1_3_0(fd, &seen->incremental);
  if (!config) return;
  Status s;
  while (receive_status(fd, &s)) {
    if (s == STATUS_CHECK_BATCH) {
      seen->batch = true;
      return;
    }
    if (s != STATUS_CHECK) break;
    std::optional<std::string> path = receive_str(fd);
    std::uint64_t size = 0;
    std::int64_t mtime = 0;
    if (!path || !receive_u64(fd, &size) || !receive_i64(fd, &mtime) || !send_status(fd, STATUS_NEXT)) return;
    ++seen->checks;
    int ok = 1;
    if (config->use_metadata) metadata_receive(fd, &ok);
    std::unique_ptr<Data> payload = ok ? receive_data(fd) : nullptr;
    if (!payload) return;
    seen->received[*path] = std::string(reinterpret_cast<const char *>(payload->bytes()), payload->size);
  }
  if (s == STATUS_FINISHED) seen->finished = send_status(fd, STATUS_OK);
}

TEST(CheckBatchClient, FallsBackToOneCheckPerFileAgainstA130Server) {
  Site site;
  write_file(site.src + "/a.txt", "alpha");
  write_file(site.src + "/d/b.txt", "beta");
  SeenByServer seen;
  ScriptedPeer peer([&seen](int fd) { serve_as_1_3_0(fd, &seen); });
  ASSERT_TRUE(peer.start());
  const RunResult r = run_client({"--incremental", "-M"}, peer.port(), site.src, site.dst);
  peer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(seen.incremental, 1 | CHECK_BATCH_OFFER);
  EXPECT_FALSE(seen.batch);
  EXPECT_EQ(seen.checks, 2);
  EXPECT_TRUE(seen.finished);
  EXPECT_EQ(seen.received[site.src + "/a.txt"], "alpha");
  EXPECT_EQ(seen.received[site.src + "/d/b.txt"], "beta");
}

// A server that accepted: the client checks a chunk's files in one batch,
// and sends only what the answers ask for, each the way it asks.
TEST(CheckBatchClient, SendsOnlyWhatTheBatchAnswerAsksFor) {
  Site site;
  write_file(site.src + "/keep.txt", "unchanged");
  write_file(site.src + "/whole.txt", "send me whole");
  write_file(site.src + "/check.txt", "check me first");
  std::vector<std::string> batch_paths;
  std::vector<std::string> records;  // "NEXT path" or "CHECK path"
  bool finished = false;
  ScriptedPeer peer([&](int fd) {
    std::unique_ptr<Config> config = config_receive(fd, {}, served_without_pipeline());  // accepts the offer
    Status s;
    int n = 0;
    if (!config || !receive_status(fd, &s) || s != STATUS_CHECK_BATCH || !receive_int(fd, &n)) return;
    std::vector<Status> answer;
    for (int i = 0; i < n; ++i) {
      std::optional<std::string> path = receive_str(fd);
      std::uint64_t size;
      std::int64_t mtime;
      if (!path || !receive_u64(fd, &size) || !receive_i64(fd, &mtime)) return;
      batch_paths.push_back(*path);
      answer.push_back(path->ends_with("keep.txt")    ? STATUS_OK
                       : path->ends_with("whole.txt") ? STATUS_NEXT
                                                      : STATUS_CHECK);
    }
    send_status(fd, STATUS_CHECK_BATCH);
    send_int(fd, n);
    for (Status a : answer) send_status(fd, a);
    while (receive_status(fd, &s) && (s == STATUS_NEXT || s == STATUS_CHECK)) {
      std::optional<std::string> path = receive_str(fd);
      if (!path) return;
      records.push_back(std::string(s == STATUS_NEXT ? "NEXT " : "CHECK ") + *path);
      if (s == STATUS_CHECK) {
        std::uint64_t size;
        std::int64_t mtime;
        if (!receive_u64(fd, &size) || !receive_i64(fd, &mtime) || !send_status(fd, STATUS_NEXT)) return;
      }
      int ok = 1;
      metadata_receive(fd, &ok);
      if (!ok || !receive_data(fd)) return;
    }
    finished = s == STATUS_FINISHED && send_status(fd, STATUS_OK);
  });
  ASSERT_TRUE(peer.start());
  const RunResult r = run_client({"--incremental", "-M"}, peer.port(), site.src, site.dst);
  peer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(batch_paths.size(), 3u);
  std::sort(records.begin(), records.end());
  EXPECT_EQ(records, (std::vector<std::string>{"CHECK " + site.src + "/check.txt", "NEXT " + site.src + "/whole.txt"}));
  EXPECT_TRUE(finished);
}

// Answers the client must not take: each fails the run, named.
TEST(CheckBatchClient, AnswersOutOfBoundsFailTheRun) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    std::function<void(int)> script;
    int status;
    const char *says;
  };
  // Accepts the offer, reads one batch, then answers with `reply`.
  const auto answering = [](std::function<void(int fd, int n)> reply) {
    return [reply](int fd) {
      std::unique_ptr<Config> config = config_receive(fd, {}, served_without_pipeline());
      Status s;
      int n = 0;
      if (!config || !receive_status(fd, &s) || s != STATUS_CHECK_BATCH || !receive_int(fd, &n)) return;
      for (int i = 0; i < n; ++i) {
        std::uint64_t size;
        std::int64_t mtime;
        if (!receive_str(fd) || !receive_u64(fd, &size) || !receive_i64(fd, &mtime)) return;
      }
      reply(fd, n);
    };
  };
  const Case cases[] = {
      {"a count that differs",
       {"--incremental"},
       answering([](int fd, int n) { send_status(fd, STATUS_CHECK_BATCH) && send_int(fd, n + 1); }),
       255,
       "Unexpected server status"},
      {"an answer that is no answer",
       {"--incremental"},
       answering([](int fd, int n) {
         send_status(fd, STATUS_CHECK_BATCH) && send_int(fd, n);
         for (int i = 0; i < n; ++i) send_status(fd, STATUS_DELTA_DATA);
       }),
       255,
       "Unexpected server status"},
      {"an error",
       {"--incremental"},
       answering([](int fd, int) { send_status(fd, STATUS_ERROR); }),
       255,
       "Server reported error for the batched check"},
      // Without --incremental nothing was offered, so the batch is no answer.
      {"accepted but never offered",
       {},
       [](int fd) { handshake_1_3_0(fd, nullptr, STATUS_CHECK_BATCH); },
       1,
       "Error transmitting config"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_file(site.src + "/a.txt", "alpha");
    write_file(site.src + "/b.txt", "beta");
    ScriptedPeer peer(c.script);
    ASSERT_TRUE(peer.start());
    const RunResult r = run_client(c.flags, peer.port(), site.src, site.dst);
    peer.join();
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
  }
}

// Our client and server together: the no-change pass costs one batch per
// chunk, not one round trip per file, and changed files still arrive.
TEST(CheckBatchE2E, ANoChangePassSendsOnlyTheBatches) {
  Site site;
  for (int i = 0; i < 300; ++i) write_file(site.src + "/d" + std::to_string(i % 7) + "/" + std::to_string(i), "x");
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  ASSERT_EQ(run_client({"-M"}, server.port(), site.src, site.dst).status, 0);
  CountingRelay relay(server.port());
  ASSERT_TRUE(relay.start());
  for (const std::vector<std::string> &flags :
       {std::vector<std::string>{"--incremental"}, std::vector<std::string>{"--incremental", "-m"}}) {
    relay.reset();
    const RunResult r = run_client(flags, relay.port(), site.src, site.dst);
    EXPECT_EQ(r.status, 0) << r.err;
    // Down: the handshake answer, 300 four-byte answers and the final one,
    // as one check per file would send, plus an eight-byte header per batch:
    // one batch per chunk, and the walk makes at most one chunk per
    // directory.
    const std::uint64_t per_file = 4 + 300 * 4 + 4;
    ASSERT_GT(relay.server_to_client(), per_file);
    const std::uint64_t batches = (relay.server_to_client() - per_file) / 8;
    EXPECT_EQ(per_file + batches * 8, relay.server_to_client());
    EXPECT_LE(batches, 8u);
  }
  write_file(site.src + "/d3/new.txt", "new");
  const RunResult r = run_client({"--incremental", "--delta", "-M"}, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(site.src, site.dst + site.src), "");
}

}  // namespace
}  // namespace tarnwell::test
