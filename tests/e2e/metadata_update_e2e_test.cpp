// A later pass that finds only a file's metadata changed: under the tree
// extension the check carries mode and owner, the server answers "metadata
// only", and the client sends the new metadata alone, never the data. In
// both pipelines, per file and in batches; without the extension, the
// check's bytes are those of 1.3.0.
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "check.hpp"
#include "chunk.hpp"
#include "chunk_send.hpp"
#include "config.hpp"
#include "counting_relay.hpp"
#include "entry.hpp"
#include "extensions.hpp"
#include "file.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "transfer.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

constexpr std::size_t BIG = 1u << 20;
// What a pass over a few files may cost on the way up without the data:
// items, answers, a manifest-free finish, far below one copy of big.bin.
constexpr std::uint64_t WITHOUT_THE_DATA = 64u << 10;

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The file's mode, owner and mtime second as the source has them, and its bytes.
std::string differs(const std::string &src, const std::string &got) {
  const struct stat a = lstat_of(src), b = lstat_of(got);
  std::string d;
  if ((a.st_mode & 07777) != (b.st_mode & 07777)) d += "mode ";
  if (a.st_uid != b.st_uid || a.st_gid != b.st_gid) d += "owner ";
  if (a.st_mtim.tv_sec != b.st_mtim.tv_sec) d += "mtime ";
  if (read_file(src) != read_file(got)) d += "contents ";
  return d;
}

enum class Change { Chmod, Chown, ChmodAndMtime };

struct PassCase {
  const char *name;
  Change change;
  bool threads;  // -m: the client's pipeline and the server's write thread
};

class MetadataPass : public ::testing::TestWithParam<PassCase> {};

// Our client and server: a second pass after a change to big.bin's
// metadata alone carries it, and the bytes up show its data stayed home.
TEST_P(MetadataPass, CarriesTheChangeWithoutTheData) {
  const PassCase &c = GetParam();
  if (c.change == Change::Chown && ::geteuid() != 0) GTEST_SKIP() << "only root can give a file another owner";
  Site site;
  write_file(site.src + "/big.bin", random_bytes(BIG, 11), 0644);
  write_file(site.src + "/d/small.txt", "small", 0640);
  set_mtime(site.src + "/big.bin", 1600000000, 0);
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  std::vector<std::string> flags = {"--mirror", "--incremental", "--delta"};
  if (c.threads) flags.push_back("-m");
  const RunResult first = run_client(flags, server.port(), site.src, site.dst);
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string landed = site.received() + "/big.bin";
  ASSERT_EQ(differs(site.src + "/big.bin", landed), "");
  const ino_t inode = lstat_of(landed).st_ino;

  switch (c.change) {
    case Change::Chmod:
      ASSERT_EQ(::chmod((site.src + "/big.bin").c_str(), 0600), 0);
      break;
    case Change::Chown:
      ASSERT_EQ(::chown((site.src + "/big.bin").c_str(), 12345, 23456), 0);
      break;
    case Change::ChmodAndMtime:
      ASSERT_EQ(::chmod((site.src + "/big.bin").c_str(), 0604), 0);
      set_mtime(site.src + "/big.bin", 1600000500, 0);
      break;
  }
  CountingRelay relay(server.port());
  ASSERT_TRUE(relay.start());
  const RunResult second = run_client(flags, relay.port(), site.src, site.dst);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(differs(site.src + "/big.bin", landed), "");
  EXPECT_EQ(differs(site.src + "/d/small.txt", site.received() + "/d/small.txt"), "");
  EXPECT_LT(relay.client_to_server(), WITHOUT_THE_DATA) << "big.bin's data went again";
  // Metadata alone changes the file in place; a new mtime means a delta,
  // which writes a new copy.
  if (c.change != Change::ChmodAndMtime) {
    EXPECT_EQ(lstat_of(landed).st_ino, inode);
  }
}

INSTANTIATE_TEST_SUITE_P(Changes, MetadataPass,
                         ::testing::Values(PassCase{"chmod", Change::Chmod, false},
                                           PassCase{"chmod_threads", Change::Chmod, true},
                                           PassCase{"chown", Change::Chown, false},
                                           PassCase{"chown_threads", Change::Chown, true},
                                           PassCase{"chmod_and_mtime", Change::ChmodAndMtime, false},
                                           PassCase{"chmod_and_mtime_threads", Change::ChmodAndMtime, true}),
                         [](const ::testing::TestParamInfo<PassCase> &info) { return std::string(info.param.name); });

// ---- the server, from a client built by hand ---------------------------------

Capabilities caps(std::initializer_list<Capability> list) {
  Capabilities c;
  for (Capability k : list) c.add(k);
  return c;
}

// The real server on its standard streams answers a check of a chmod alone
// (and, as root, a chown alone) "metadata only", per file and in a batch,
// with and without its write thread, and applies the ENTRY that follows.
TEST(MetadataServer, AnswersMetadataOnlyAndAppliesTheEntry) {
  const bool root_user = ::geteuid() == 0;
  struct Case {
    const char *name;
    bool batch, threads, chown;
  };
  const Case cases[] = {
      {"chmod per file", false, false, false},  {"chmod per file, write thread", false, true, false},
      {"chmod in a batch", true, false, false}, {"chmod in a batch, write thread", true, true, false},
      {"chown per file", false, false, true},   {"chown in a batch, write thread", true, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    if (c.chown && !root_user) {
      std::printf("skipped %s: only root can give a file another owner\n", c.name);
      continue;
    }
    TempDir cwd;
    const std::string copy = cwd.sub("b/f.bin");
    write_file(copy, "the data", 0644);
    set_mtime(copy, 1600000000, 0);
    const ino_t inode = lstat_of(copy).st_ino;
    const std::uint32_t uid = c.chown ? 12345 : ::getuid(), gid = c.chown ? 23456 : ::getgid();
    const std::uint32_t mode = c.chown ? 0100644 : 0100600;
    const Capabilities chosen = c.batch ? caps({Capability::CheckBatch, Capability::Tree}) : caps({Capability::Tree});
    Wire w;
    w.str(PROTOCOL_VERSION).str("a").str("b");
    w.i32(EXTENSIONS_OFFER).i32(c.threads ? 1 : 0).i32(0).i32(0).i32(1).i32(0);
    w.u64(DEFAULT_CHUNK_SIZE).i32(0).i32(0).i32(c.batch ? 1 | CHECK_BATCH_OFFER : 1).i32(0);
    w.u32(DEFAULT_DELTA_BLOCK_SIZE).u64(DEFAULT_DELTA_MAX_FILE_SIZE).u64(chosen.mask());
    if (c.batch)
      w.status(STATUS_CHECK_BATCH).i32(1);
    else
      w.status(STATUS_CHECK);
    w.str("f.bin").u64(8).i64(1600000000).u32(mode).u32(uid).u32(gid);
    w.status(STATUS_ENTRY).u32(ENTRY_METADATA_ONLY).str("f.bin").metadata(mode, uid, gid, 1600000000, 0);
    w.status(STATUS_FINISHED);
    const RunResult r = run_program({server_bin(), "--stdio"}, {}, w.bytes(), cwd.path());
    EXPECT_EQ(r.status, 0) << r.err;
    Wire want;
    want.status(STATUS_EXTENSIONS).u64(extensions_served().mask());
    if (c.batch) want.status(STATUS_CHECK_BATCH).i32(1);
    want.status(STATUS_ENTRY).status(STATUS_OK);
    EXPECT_EQ(r.out, want.bytes());
    const struct stat st = lstat_of(copy);
    EXPECT_EQ(st.st_mode, mode);
    EXPECT_EQ(st.st_uid, uid);
    EXPECT_EQ(st.st_gid, gid);
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
    EXPECT_EQ(st.st_ino, inode) << "the file was written again";
    EXPECT_EQ(read_file(copy), "the data");
  }
}

// A server that is not root: a file it may not read still gets its new
// mode, and an owner it could never give is no reason to answer "metadata
// only" (else every pass would send it again and warn).
TEST(MetadataServer, AnUnprivilegedServerUpdatesWhatItCanAndLeavesOwnersAlone) {
  TempDir tmp;
  const bool root_user = ::geteuid() == 0;
  const std::uint32_t id = root_user ? 65534 : ::getuid();
  const std::uint32_t gid = root_user ? 65534 : ::getgid();
  std::vector<std::string> argv = {server_bin(), "--stdio"};
  if (root_user) {
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    const std::string copy = tmp.sub("bin/tarnwell-server");
    write_file(copy, read_file(server_bin()), 0755);
    ASSERT_EQ(::chmod(tmp.sub("bin").c_str(), 0755), 0);
    argv = {
        "/usr/bin/setpriv", "--reuid=" + std::to_string(id), "--regid=" + std::to_string(gid), "--clear-groups", copy,
        "--stdio"};
  }
  const std::string cwd = tmp.sub("srv");
  write_file(cwd + "/b/w.bin", "write only", 0200);
  write_file(cwd + "/b/o.bin", "owned", 0644);
  for (const char *p : {"", "/b", "/b/w.bin", "/b/o.bin"}) {
    if (root_user) {
      ASSERT_EQ(::chown((cwd + p).c_str(), id, gid), 0) << p;
    }
  }
  ASSERT_EQ(::chmod((cwd + "/b/w.bin").c_str(), 0200), 0);
  set_mtime(cwd + "/b/w.bin", 1600000000, 0);
  set_mtime(cwd + "/b/o.bin", 1600000000, 0);
  const Capabilities chosen = caps({Capability::CheckBatch, Capability::Tree});
  Wire w;
  w.str(PROTOCOL_VERSION).str("a").str("b");
  w.i32(EXTENSIONS_OFFER).i32(0).i32(0).i32(0).i32(1).i32(0);
  w.u64(DEFAULT_CHUNK_SIZE).i32(0).i32(0).i32(1 | CHECK_BATCH_OFFER).i32(0);
  w.u32(DEFAULT_DELTA_BLOCK_SIZE).u64(DEFAULT_DELTA_MAX_FILE_SIZE).u64(chosen.mask());
  w.status(STATUS_CHECK_BATCH).i32(2);
  w.str("w.bin").u64(10).i64(1600000000).u32(0100640).u32(id).u32(gid);
  w.str("o.bin").u64(5).i64(1600000000).u32(0100644).u32(12345).u32(23456);
  w.status(STATUS_ENTRY).u32(ENTRY_METADATA_ONLY).str("w.bin").metadata(0100640, id, gid, 1600000000, 0);
  w.status(STATUS_FINISHED);
  const RunResult r = run_program(argv, {}, w.bytes(), cwd);
  EXPECT_EQ(r.status, 0) << r.err;
  Wire want;
  want.status(STATUS_EXTENSIONS).u64(extensions_served().mask());
  want.status(STATUS_CHECK_BATCH).i32(2).status(STATUS_ENTRY).status(STATUS_OK).status(STATUS_OK);
  EXPECT_EQ(r.out, want.bytes());
  EXPECT_EQ(r.err.find("[WARN]"), std::string::npos) << r.err;
  const struct stat st = lstat_of(cwd + "/b/w.bin");
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(lstat_of(cwd + "/b/o.bin").st_uid, id);
}

// ---- the client's chunk sender, against a stand-in ---------------------------

// What a stand-in server heard from the chunk sender after answering every
// check of its one file with answer, for a transfer agreed on agreed.
struct Heard {
  bool item_read = false;
  CheckItem item;
  std::string after;  // every byte after the check
  ChunkSent sent;
};

Heard send_one(const std::string &path, Capabilities agreed, Status answer) {
  Config config;
  config.use_incremental = true;
  config.use_metadata = true;
  config.check_batch = true;
  auto file = file_create(path);
  struct stat st;
  EXPECT_EQ(::stat(path.c_str(), &st), 0);
  file->data = data_create_reserve(static_cast<std::size_t>(st.st_size));
  file->metadata = file_metadata_create(st);
  file->contents = Contents::OnDisk;
  std::vector<std::unique_ptr<File>> items;
  items.push_back(std::move(file));
  auto chunk = chunk_create(std::move(items));
  EXPECT_TRUE(chunk && prepare_chunk(*chunk, config) == 0);

  SocketPair sp;
  Heard h;
  const bool batched = agreed.has(Capability::CheckBatch);
  std::thread server([&] {
    Status s;
    int count = 0;
    if (!receive_status(sp.b, &s) || (batched && !receive_int(sp.b, &count)) ||
        !check_receive_item(sp.b, check_carries_metadata(agreed, true), &h.item))
      return;
    h.item_read = s == (batched ? STATUS_CHECK_BATCH : STATUS_CHECK);
    if (batched) send_status(sp.b, STATUS_CHECK_BATCH) && send_int(sp.b, 1);
    send_status(sp.b, answer);
    io_flush(sp.b);
    h.after = [&] {
      std::string got;
      char buf[4096];
      ssize_t n;
      while ((n = ::read(sp.b, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
      return got;
    }();
  });
  Client client;
  client.file_descriptor = sp.a;
  client.capabilities = agreed;
  io_buffer_attach(sp.a);
  h.sent = send_chunk(client, *chunk, config);
  io_buffer_detach(sp.a);
  sp.close_a();
  server.join();
  return h;
}

TEST(MetadataClient, RepliesToAMetadataOnlyAnswerWithTheEntryAloneOnlyUnderTheTree) {
  TempDir tmp;
  const std::string path = tmp.sub("f.bin");
  write_file(path, random_bytes(5000, 4), 0640);
  set_mtime(path, 1650000000, 0);
  const struct stat st = lstat_of(path);
  const std::string entry = Wire()
                                .status(STATUS_ENTRY)
                                .u32(ENTRY_METADATA_ONLY)
                                .str(path)
                                .metadata(st.st_mode, st.st_uid, st.st_gid, 1650000000, 0)
                                .bytes();
  struct Case {
    const char *name;
    Capabilities agreed;
    bool carries;  // the item has mode and owner
    RecordResult end;
    std::string after;  // what follows the check
  };
  const Case cases[] = {
      {"per file under the tree", caps({Capability::Tree}), true, RecordResult::Sent, entry},
      {"in a batch under the tree", caps({Capability::Tree, Capability::CheckBatch}), true, RecordResult::Sent, entry},
      // A server that has not agreed on the tree cannot ask for it: refused,
      // nothing more sent.
      {"per file without the tree", Capabilities(), false, RecordResult::Failed, ""},
      {"in a batch without the tree", caps({Capability::CheckBatch}), false, RecordResult::Failed, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const Heard h = send_one(path, c.agreed, STATUS_ENTRY);
    ASSERT_TRUE(h.item_read);
    EXPECT_EQ(h.item.size, 5000u);
    EXPECT_EQ(h.item.mtime, 1650000000);
    EXPECT_EQ(h.item.mode, c.carries ? st.st_mode : 0u);
    EXPECT_EQ(h.item.uid, c.carries ? st.st_uid : 0u);
    EXPECT_EQ(h.sent.end, c.end);
    EXPECT_EQ(h.after, c.after);
    if (c.end == RecordResult::Sent) {
      EXPECT_EQ(h.sent.unchanged, 1u);
      EXPECT_EQ(h.sent.bytes, 0u) << "no data read for the file";
    }
  }
}

// Without the tree, our client's check is the one of 1.3.0 to the byte,
// per file (as against a 1.3.0 server) and in a batch.
TEST(MetadataClient, WithoutTheTreeTheCheckIsThatOf130) {
  TempDir tmp;
  const std::string path = tmp.sub("f.txt");
  write_file(path, "12345", 0600);
  set_mtime(path, 1650000000, 0);
  for (const Capabilities agreed : {Capabilities(), caps({Capability::CheckBatch})}) {
    SocketPair sp;
    Config config;
    config.use_incremental = true;
    config.use_metadata = true;
    auto file = file_create(path);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    file->data = data_create_reserve(5);
    file->metadata = file_metadata_create(st);
    file->contents = Contents::OnDisk;
    std::vector<std::unique_ptr<File>> items;
    items.push_back(std::move(file));
    auto chunk = chunk_create(std::move(items));
    ASSERT_TRUE(chunk && prepare_chunk(*chunk, config) == 0);
    Client client;
    client.file_descriptor = sp.a;
    client.capabilities = agreed;
    // The peer hangs up at once: what went out is the check alone.
    ::shutdown(sp.b, SHUT_WR);
    io_buffer_attach(sp.a);
    (void)send_chunk(client, *chunk, config);
    io_buffer_detach(sp.a);
    sp.close_a();
    const std::vector<std::uint8_t> got = drain_fd(sp.b);
    Wire want;
    if (agreed.has(Capability::CheckBatch))
      want.status(STATUS_CHECK_BATCH).i32(1);
    else
      want.status(STATUS_CHECK);
    want.str(path).u64(5).i64(1650000000);
    EXPECT_EQ(std::string(got.begin(), got.end()), want.bytes()) << agreed.mask();
  }
}

}  // namespace
}  // namespace tarnwell::test
