// --incremental and --delta end to end. What crosses the wire is counted by
// a relay between the real client and the real server, and the protocol's
// fixed item sizes give exact expectations: a run that sends no contents
// moves exactly the handshake, one CHECK per file and FINISHED. Scripted
// peers built from the project's own modules stand in where the real
// programs would never produce the case (a stray signature, a corrupt delta).

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "check.hpp"
#include "compression.hpp"
#include "config.hpp"
#include "counting_relay.hpp"
#include "delta.hpp"
#include "file.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "test_support.hpp"
#include "transport_tcp.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

std::int64_t mtime_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mtim.tv_sec : -1;
}

// Fixed sizes of the wire items (framing: 8-byte string lengths, 4-byte
// statuses and ints).
constexpr std::uint64_t STATUS_BYTES = 4;
constexpr std::uint64_t METADATA_BYTES = 32;
std::uint64_t handshake_bytes(const std::string &src, const std::string &dst) {
  return 3 * 8 + std::strlen(PROTOCOL_VERSION) + src.size() + dst.size() + 11 * 4 + 2 * 8;
}
// One item of a pipelined batch: the bytes its path shares with the item
// before it, the rest of the path, size, mtime.
std::uint64_t item_bytes(const std::string &path, const std::string &previous) {
  std::size_t shared = 0;
  while (shared < path.size() && shared < previous.size() && path[shared] == previous[shared]) ++shared;
  return 4 + 8 + (path.size() - shared) + 8 + 8;
}
// A batch's status and count, before its items or answers.
constexpr std::uint64_t BATCH_HEAD_BYTES = STATUS_BYTES + 4;
// The block size a pipelined batch names after its count.
constexpr std::uint64_t BATCH_BLOCK_BYTES = 4;

// A real server behind a counting relay, a source tree and a destination.
class IncrementalE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    relay_ = std::make_unique<CountingRelay>(server_.port());
    ASSERT_TRUE(relay_->start());
  }

  std::string src_path(const std::string &rel) const { return src_ + "/" + rel; }
  std::string received(const std::string &rel) const { return dst_ + src_ + "/" + rel; }
  std::string received_root() const { return dst_ + src_; }

  void add(const std::string &rel, const std::string &contents, std::int64_t mtime) {
    write_file(src_path(rel), contents);
    set_mtime(src_path(rel), mtime, 250000000);
    files_.push_back(rel);
  }

  RunResult run(const std::vector<std::string> &flags) {
    relay_->reset();
    return run_client(flags, relay_->port(), src_, dst_);
  }

  // Client bytes of a run whose files are all checked in one batch, plus
  // `extra` for what follows the answers.
  std::uint64_t expected_up(std::uint64_t extra = 0) const {
    std::uint64_t n =
        handshake_bytes(src_, dst_) + EXTENSIONS_UP_BYTES + BATCH_HEAD_BYTES + BATCH_BLOCK_BYTES + STATUS_BYTES;
    // The scanner sends a directory's files before those below it, as the
    // tests add them; names in one directory differ from their first byte,
    // so what each path shares does not hang on their order there.
    std::string previous;
    for (const auto &rel : files_) {
      n += item_bytes(src_path(rel), previous);
      previous = src_path(rel);
    }
    return n + extra;
  }
  // Server bytes when each item gets a bare answer: handshake answer, the
  // batch's answers, the final answer.
  std::uint64_t expected_down() const {
    return STATUS_BYTES * (files_.size() + 2) + EXTENSIONS_DOWN_BYTES + BATCH_HEAD_BYTES;
  }
  // The reply to a batch answer of NEXT: the record, its path known from
  // the item.
  std::uint64_t whole_record(const std::string &, std::uint64_t size) const {
    return STATUS_BYTES + METADATA_BYTES + 8 + size;
  }

  TempDir tmp_;
  std::string src_ = tmp_.sub("src");
  std::string dst_ = tmp_.sub("dst");
  std::vector<std::string> files_;
  ServerProcess server_{{}, tmp_.path()};
  std::unique_ptr<CountingRelay> relay_;
};

// Test names from flag lists: {"--incremental", "-c"} gives incremental_c.
std::string flags_name(const ::testing::TestParamInfo<std::vector<std::string>> &info) {
  std::string name;
  for (const auto &flag : info.param) {
    if (!name.empty()) name += '_';
    for (char ch : flag)
      if (ch != '-') name += ch;
  }
  return name;
}

// ---- unchanged files are not sent -------------------------------------------

class SecondRunTest : public IncrementalE2E, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(SecondRunTest, SendsNoContentsAfterAFirstCopyWithMetadata) {
  add("a.txt", "alpha\n", 1500000000);
  add("empty", "", 1500000001);
  add("sub/b.bin", random_bytes(100000, 1), 1500000002);
  add("sub/photo.jpg", random_bytes(30000, 2), 1500000003);
  add("sub/deeper/c.bin", random_bytes(1 << 20, 3), 1500000004);

  RunResult first = run(GetParam());
  ASSERT_EQ(first.status, 0) << first.err;
  ASSERT_EQ(compare_trees(src_, received_root(), true, true), "");

  RunResult second = run({"--incremental", "--delta"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(relay_->client_to_server(), expected_up());
  EXPECT_EQ(relay_->server_to_client(), expected_down());
}

INSTANTIATE_TEST_SUITE_P(FirstCopies, SecondRunTest,
                         ::testing::Values(std::vector<std::string>{"--incremental"},
                                           std::vector<std::string>{"--incremental", "--delta", "-c"},
                                           std::vector<std::string>{"-M"}, std::vector<std::string>{"-M", "-c"},
                                           std::vector<std::string>{"-M", "-s", "-c"}),
                         flags_name);

TEST_F(IncrementalE2E, FileWithANewMtimeIsSentAgain) {
  add("a.txt", "alpha\n", 1500000000);
  add("b.bin", random_bytes(50000, 4), 1500000000);
  ASSERT_EQ(run({"--incremental"}).status, 0);

  set_mtime(src_path("b.bin"), 1700000000, 0);
  RunResult r = run({"--incremental"});
  EXPECT_EQ(r.status, 0) << r.err;
  // The whole record: path, metadata, then the payload.
  EXPECT_EQ(relay_->client_to_server(), expected_up(whole_record("b.bin", 50000)));
  EXPECT_EQ(relay_->server_to_client(), expected_down());
  EXPECT_EQ(mtime_of(received("b.bin")), 1700000000);
  EXPECT_EQ(compare_trees(src_, received_root(), true, true), "");
}

// The progress line counts what went out: unchanged files are not sent.
TEST_F(IncrementalE2E, ProgressCountsOnlyFilesSent) {
  add("same.bin", random_bytes(3 << 20, 9), 1500000000);
  add("changed.bin", random_bytes(1 << 20, 10), 1500000000);
  ASSERT_EQ(run({"--incremental"}).status, 0);
  set_mtime(src_path("changed.bin"), 1600000000, 0);

  RunResult r = run({"--incremental", "--progress"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string last = r.err.substr(r.err.rfind('\r') == std::string::npos ? 0 : r.err.rfind('\r'));
  EXPECT_TRUE(std::regex_match(last, std::regex(R"(\rSent 1\.0 MB  \([0-9]+\.[0-9] MB/s\)  Done\.\n)"))) << r.err;
}

TEST_F(IncrementalE2E, OnlySizeAndWholeSecondsDecideUnchanged) {
  add("f.txt", std::string(1000, 'a'), 1600000000);
  ASSERT_EQ(run({"--incremental"}).status, 0);
  // Same size and second, other contents and nanoseconds: still unchanged.
  write_file(received("f.txt"), std::string(1000, 'b'));
  set_mtime(received("f.txt"), 1600000000, 999999999);

  RunResult r = run({"--incremental"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(relay_->client_to_server(), expected_up());
  EXPECT_EQ(read_file(received("f.txt")), std::string(1000, 'b'));
}

TEST_F(IncrementalE2E, WithoutDeltaNoSignatureIsOffered) {
  add("big.bin", random_bytes(100000, 5), 1500000000);
  ASSERT_EQ(run({"--incremental"}).status, 0);
  std::string changed = random_bytes(100000, 5);
  changed[5000] ^= 0x55;
  write_file(src_path("big.bin"), changed);
  set_mtime(src_path("big.bin"), 1500000100, 0);

  RunResult r = run({"--incremental"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(relay_->server_to_client(), expected_down());
  EXPECT_EQ(relay_->client_to_server(), expected_up(whole_record("big.bin", 100000)));
  EXPECT_EQ(read_file(received("big.bin")), changed);
}

// ---- changed files go as deltas ----------------------------------------------

class DeltaTest : public IncrementalE2E, public ::testing::WithParamInterface<std::vector<std::string>> {};

TEST_P(DeltaTest, ScatteredEditsOfALargeFileCrossAsASmallDelta) {
  constexpr std::size_t SIZE = 20u << 20;
  std::string contents = random_bytes(SIZE, 6);
  add("large.bin", contents, 1500000000);
  add("small.txt", "unchanged\n", 1500000000);
  ASSERT_EQ(run(GetParam()).status, 0);

  // Eight 64-byte edits spread over the file, at offsets that fit no block.
  for (std::size_t i = 0; i < 8; ++i)
    for (std::size_t j = 0; j < 64; ++j) contents[i * (SIZE / 8) + 777 + j] ^= static_cast<char>(0x5A + j);
  write_file(src_path("large.bin"), contents);
  set_mtime(src_path("large.bin"), 1500000500, 0);

  RunResult r = run(GetParam());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(received("large.bin")), contents);
  EXPECT_EQ(compare_trees(src_, received_root(), true, true), "");
  // Each edit spoils about two blocks of 8 KiB; the signature comes the other way.
  EXPECT_LT(relay_->client_to_server(), SIZE / 40) << "bytes sent: " << relay_->client_to_server();
  EXPECT_GT(relay_->server_to_client(), (SIZE / 8192) * 8);
}

// Files left on disk (above the load limit) are searched through a mapping,
// a segment at a time: one edit sits on the boundary of the first 64 MiB
// segment.
TEST_F(IncrementalE2E, FilesLeftOnDiskCrossAsASmallDeltaToo) {
  struct Case {
    const char *name;
    std::size_t size;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"above the load limit", static_cast<std::size_t>(LOAD_LIMIT) + (3u << 20), {"--incremental", "--delta"}},
      {"one byte above it, compressed", static_cast<std::size_t>(LOAD_LIMIT) + 1, {"--incremental", "--delta", "-c"}},
  };
  int round = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string rel = "disk" + std::to_string(round++) + ".bin";
    std::string contents = random_bytes(c.size, 8);
    add(rel, contents, 1500000000);
    ASSERT_EQ(run(c.flags).status, 0);
    const std::size_t at[] = {1000, c.size / 3, std::min<std::size_t>(c.size - 100, 64u << 20) - 30, c.size - 50};
    for (std::size_t a : at)
      for (std::size_t j = 0; j < 40; ++j) contents[a + j] ^= static_cast<char>(0x33 + j);
    write_file(src_path(rel), contents);
    set_mtime(src_path(rel), 1500000900, 0);
    RunResult r = run(c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(read_file(received(rel)) == contents);
    EXPECT_LT(relay_->client_to_server(), c.size / 40) << "bytes sent: " << relay_->client_to_server();
  }
}

INSTANTIATE_TEST_SUITE_P(Framings, DeltaTest,
                         ::testing::Values(std::vector<std::string>{"--incremental", "--delta"},
                                           std::vector<std::string>{"--incremental", "--delta", "-c"}),
                         flags_name);

// ---- a scripted server offers a signature ------------------------------------

struct OfferCase {
  const char *name;
  std::uint64_t size;
  std::vector<std::string> flags;
  Status expected_reply;
};

const OfferCase OFFER_CASES[] = {
    {"no_delta_option", 40000, {"--incremental"}, STATUS_NEXT},
    {"delta", 40000, {"--incremental", "--delta"}, STATUS_DELTA_DATA},
    {"delta_compressed", 40000, {"--incremental", "--delta", "-c"}, STATUS_DELTA_DATA},
    // Above the load limit the file is searched on disk.
    {"stream_case", LOAD_LIMIT + 1, {"--incremental", "--delta"}, STATUS_DELTA_DATA},
    {"stream_case_compressed", LOAD_LIMIT + 1, {"--incremental", "--delta", "-c"}, STATUS_DELTA_DATA},
};

void PrintTo(const OfferCase &c, std::ostream *os) { *os << c.name; }

// What the scripted server saw of one CHECK exchange.
struct Seen {
  bool complete = false;
  Status reply = STATUS_ERROR;
  std::string contents;  // rebuilt from the delta, or the whole file
  std::int64_t mtime = -1;
};

// Answers the check of one file with a signature of `old`, then reads
// whatever the client replies and rebuilds the file from it.
void offer_signature(int fd, const std::string &old, Seen *seen) {
  std::unique_ptr<Config> config = handshake_1_3_0(fd);
  if (!config) return;
  Status s;
  std::optional<std::string> path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  if (!receive_status(fd, &s) || s != STATUS_CHECK || !(path = receive_str(fd)) || !receive_u64(fd, &size) ||
      !receive_i64(fd, &mtime))
    return;
  auto sig = delta_signature_create(old.data(), old.size(), config->delta_block_size);
  auto sig_data = sig ? delta_signature_serialize(*sig) : nullptr;
  if (!sig_data || !send_status(fd, STATUS_DELTA_SIGNATURE) || !send_data(fd, *sig_data) ||
      !receive_status(fd, &seen->reply))
    return;
  int ok = 1;
  std::unique_ptr<FileMetadata> meta;
  std::unique_ptr<Data> payload;
  if (seen->reply == STATUS_NEXT) {
    meta = metadata_receive(fd, &ok);
    payload = receive_data(fd);
    if (payload && config->use_compression && !compression_should_skip(*path)) payload = data_decompress(*payload);
    if (!payload) return;
    seen->contents.assign(reinterpret_cast<const char *>(payload->bytes()), payload->size);
  } else if (seen->reply == STATUS_DELTA_DATA) {
    payload = receive_data(fd);
    if (payload && config->use_compression) payload = data_decompress(*payload);
    auto delta = payload ? delta_deserialize(*payload) : nullptr;
    if (!delta) return;
    Bytes rebuilt = delta_apply(old.data(), old.size(), *delta, config->delta_block_size);
    if (!rebuilt) return;
    seen->contents.assign(reinterpret_cast<const char *>(rebuilt.get()), delta->new_file_size);
    meta = metadata_receive(fd, &ok);  // after the payload for a delta
  } else {
    return;
  }
  if (!ok || !meta) return;
  seen->mtime = meta->mtime_sec;
  if (receive_status(fd, &s) && s == STATUS_FINISHED && send_status(fd, STATUS_OK))
    seen->complete = size == seen->contents.size();
}

class OfferTest : public ::testing::TestWithParam<OfferCase> {};

TEST_P(OfferTest, ClientAnswersAStraySignatureAsItsOptionsAllow) {
  const OfferCase &c = GetParam();
  TempDir tmp;
  const std::string src = tmp.sub("src");
  std::string contents = random_bytes(static_cast<std::size_t>(c.size), 7);
  write_file(src + "/f.bin", contents);
  set_mtime(src + "/f.bin", 1500000000, 0);
  std::string old = contents;
  old[100] ^= 1;
  old[old.size() / 2] ^= 1;

  Seen seen;
  ScriptedPeer peer([&](int fd) { offer_signature(fd, old, &seen); });
  ASSERT_TRUE(peer.start());
  RunResult r = run_client(c.flags, peer.port(), src, tmp.sub("dst"));
  peer.join();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(seen.complete);
  EXPECT_EQ(seen.reply, c.expected_reply);
  EXPECT_TRUE(seen.contents == contents) << "rebuilt file differs (" << seen.contents.size() << " bytes)";
  EXPECT_EQ(seen.mtime, 1500000000);
}

INSTANTIATE_TEST_SUITE_P(Cases, OfferTest, ::testing::ValuesIn(OFFER_CASES),
                         [](const ::testing::TestParamInfo<OfferCase> &info) { return std::string(info.param.name); });

// ---- failures ----------------------------------------------------------------

TEST(IncrementalFailures, BadAnswerToACheckFailsTheRun) {
  struct Case {
    Status answer;
    const char *message;
  };
  const Case cases[] = {{STATUS_ERROR, "Server reported error for file"}, {STATUS_CHUNK, "Unexpected server status"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.message);
    TempDir tmp;
    write_file(tmp.sub("src/f.txt"), "contents");
    ScriptedPeer peer([&c](int fd) {
      std::unique_ptr<Config> config = handshake_1_3_0(fd);
      Status s;
      if (!config || !receive_status(fd, &s) || s != STATUS_CHECK || !receive_str(fd)) return;
      std::uint64_t size;
      std::int64_t mtime;
      if (receive_u64(fd, &size) && receive_i64(fd, &mtime)) send_status(fd, c.answer);
      while (receive_status(fd, &s) && s != STATUS_FINISHED) {
      }
      send_status(fd, STATUS_ERROR);
    });
    ASSERT_TRUE(peer.start());
    RunResult r = run_client({"--incremental"}, peer.port(), tmp.sub("src"), tmp.sub("dst"));
    peer.join();
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  }
}

TEST_F(IncrementalE2E, DeltaThatCannotBeAppliedIsAnsweredError) {
  // A client built from the project's modules answers the real server's
  // signature with a delta whose block reference lies outside the old copy.
  std::signal(SIGPIPE, SIG_IGN);
  const std::string path = "/data/f.bin";
  const std::string old = random_bytes(40000, 8);
  write_file(dst_ + path, old);

  std::unique_ptr<Client> client = client_create();
  ASSERT_TRUE(client && client_connect(*client, "127.0.0.1", server_.port()));
  const int fd = client->file_descriptor;
  Config config;
  config.version = PROTOCOL_VERSION;
  config.send_directory = "/data";
  config.receive_root_directory = dst_;
  config.save_to_disk = true;
  config.use_metadata = true;
  config.use_incremental = true;
  config.use_delta = true;
  ASSERT_TRUE(config_send(fd, config));
  ASSERT_TRUE(send_status(fd, STATUS_CHECK) && send_str(fd, path) && send_u64(fd, old.size()) && send_i64(fd, 1));
  Status answer;
  ASSERT_TRUE(receive_status(fd, &answer));
  ASSERT_EQ(answer, STATUS_DELTA_SIGNATURE);
  std::unique_ptr<Data> sig_data = receive_data(fd);
  ASSERT_TRUE(sig_data);
  std::unique_ptr<DeltaSignature> sig = delta_signature_deserialize(*sig_data);
  ASSERT_TRUE(sig);

  std::unique_ptr<Delta> delta = delta_compute(old.data(), old.size(), *sig, config.delta_block_size);
  ASSERT_TRUE(delta && !delta->instructions.empty());
  ASSERT_EQ(delta->instructions[0].type, DELTA_INSTR_BLOCK_MATCH);
  delta->instructions[0].block_index = 100000;
  std::unique_ptr<Data> bad = delta_serialize(*delta);
  ASSERT_TRUE(bad);
  ASSERT_TRUE(send_status(fd, STATUS_DELTA_DATA) && send_data(fd, *bad));
  // The server rejects the delta before it reads the metadata, answers and
  // closes; the answer is read before anything more is written, so no reset
  // of the connection can swallow it.
  ASSERT_TRUE(receive_status(fd, &answer));
  EXPECT_EQ(answer, STATUS_ERROR);
  client_disconnect(*client);
  EXPECT_EQ(read_file(dst_ + path), old);
}

}  // namespace
}  // namespace tarnwell::test
