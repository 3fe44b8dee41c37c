// The client's side of the batched check fed arbitrary server answers: the
// chunk sender asks about a few files in one batch, then follows whatever
// the answers say (whole records, CHECK exchanges, deltas against a
// signature from the input).
//
// The first byte picks the transfer: bit 0 deltas, bit 1 metadata, bit 2
// compression, bit 3 contents read from disk as they go out (-f), bits 4-5
// the delta block size, bit 6 the tree extension (with metadata, the items
// carry mode, uid and gid, and ENTRY answers "metadata only"), bit 7
// pipelined batches (the batch names its block size, and an answer may be
// DELTA_SIGNATURE with the signature inline). The rest is what the server
// sends.
//
// Whatever the answers, the client's first bytes are the batch itself. An
// answer that is not CHECK_BATCH with the same count and an OK, NEXT or CHECK
// (or ENTRY, under the tree with metadata) for each item fails the chunk
// with nothing more sent; answers of only OK, NEXT and ENTRY need no
// further reply, so the chunk then goes out whole, and with only OK nothing
// at all follows the batch. Pipelined, an inline signature longer than its
// file allows, not a signature, of a block size outside the bounds, or past
// the window together with those before it is no valid answer either.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "chunk.hpp"
#include "chunk_send.hpp"
#include "config.hpp"
#include "delta.hpp"
#include "file.hpp"
#include "fuzz_support.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "transfer.hpp"
#include "transport_tcp.hpp"

namespace {

using tarnwell::fuzz::fail;

struct Fixture {
  const char *name;
  std::size_t size;
  time_t mtime;
};
constexpr Fixture FILES[] = {
    {"a.txt", 5, 2000},
    {"big.bin", 20000, 1000},
    {"empty", 0, 3000},
    {"photo.jpg", 300, 4000},
};
constexpr int FILE_COUNT = sizeof FILES / sizeof FILES[0];
constexpr std::uint32_t BLOCK_SIZES[] = {512, 1024, 64, 8192};

std::string g_dir;
// The fixture's mode and owner, in FILES order, as the last chunk read them.
std::vector<struct stat> stats;

void make_fixture() {
  g_dir = tarnwell::fuzz::make_temp_dir("client");
  int dir = ::open(g_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("cannot open", g_dir);
  for (const Fixture &f : FILES) tarnwell::fuzz::put_file(dir, f.name, tarnwell::fuzz::pattern(f.size, 5), f.mtime);
  ::close(dir);
}

void remove_fixture() {
  for (const Fixture &f : FILES) ::unlink((g_dir + "/" + f.name).c_str());
  ::rmdir(g_dir.c_str());
}

// The chunk as the scanner and prepare_chunk leave it.
std::unique_ptr<tarnwell::Chunk> make_chunk(const tarnwell::Config &config) {
  std::vector<std::unique_ptr<tarnwell::File>> items;
  stats.clear();
  for (const Fixture &f : FILES) {
    auto file = tarnwell::file_create(g_dir + "/" + f.name);
    struct stat st;
    if (!file || ::stat(file->path.c_str(), &st) != 0) fail("cannot stat the fixture", f.name);
    file->data = tarnwell::data_create_reserve(static_cast<std::size_t>(st.st_size));
    stats.push_back(st);
    if (config.use_metadata) file->metadata = tarnwell::file_metadata_create(st);
    file->contents = tarnwell::Contents::OnDisk;
    items.push_back(std::move(file));
  }
  auto chunk = tarnwell::chunk_create(std::move(items));
  if (!chunk || tarnwell::prepare_chunk(*chunk, config) != 0) fail("cannot prepare the chunk");
  return chunk;
}

void put(std::string *out, const void *p, std::size_t n) { out->append(static_cast<const char *>(p), n); }
void put_i32(std::string *out, std::int32_t v) {
  std::uint8_t b[4];
  tarnwell::store_le32(b, static_cast<std::uint32_t>(v));
  put(out, b, 4);
}
void put_u64(std::string *out, std::uint64_t v) {
  std::uint8_t b[8];
  tarnwell::store_le64(b, v);
  put(out, b, 8);
}

// The batch the client must open with.
std::string expected_batch(const tarnwell::Config &config, bool with_metadata, bool pipelined) {
  std::string out;
  put_i32(&out, tarnwell::STATUS_CHECK_BATCH);
  put_i32(&out, FILE_COUNT);
  if (pipelined) put_i32(&out, 0);  // blocks sized by the server
  for (int i = 0; i < FILE_COUNT; ++i) {
    const Fixture &f = FILES[i];
    // Pipelined, each path after the first shares the directory with the
    // one before (the names differ from their first byte).
    std::string path = g_dir + "/" + f.name;
    if (pipelined) {
      const std::size_t shared = i > 0 ? g_dir.size() + 1 : 0;
      put_i32(&out, static_cast<std::int32_t>(shared));
      path = path.substr(shared);
    }
    put_u64(&out, path.size());
    out += path;
    put_u64(&out, f.size);
    put_u64(&out, config.use_metadata ? static_cast<std::uint64_t>(f.mtime) : 0);
    if (with_metadata) {
      const struct stat &st = stats[static_cast<std::size_t>(i)];
      put_i32(&out, static_cast<std::int32_t>(st.st_mode));
      put_i32(&out, static_cast<std::int32_t>(st.st_uid));
      put_i32(&out, static_cast<std::int32_t>(st.st_gid));
    }
  }
  return out;
}

// How the answers at the head of the input read: not a valid answer at
// all, valid and asking only for what needs no reply, or valid with a
// CHECK among them; *all_ok when nothing at all is asked for.
enum class Answers { Invalid, NoReplyNeeded, Exchange };
Answers classify(const std::uint8_t *data, std::size_t size, bool with_metadata, bool pipelined, bool *all_ok) {
  *all_ok = false;
  if (size < 8) return Answers::Invalid;
  if (static_cast<std::int32_t>(tarnwell::load_le32(data)) != tarnwell::STATUS_CHECK_BATCH ||
      static_cast<std::int32_t>(tarnwell::load_le32(data + 4)) != FILE_COUNT)
    return Answers::Invalid;
  bool exchange = false;
  bool ok = true;
  std::size_t at = 8;
  std::uint64_t held = 0;
  for (int i = 0; i < FILE_COUNT; ++i) {
    if (size - at < 4) return Answers::Invalid;
    const auto a = static_cast<std::int32_t>(tarnwell::load_le32(data + at));
    at += 4;
    if (pipelined && a == tarnwell::STATUS_DELTA_SIGNATURE) {
      if (size - at < 8) return Answers::Invalid;
      const std::uint64_t n = tarnwell::load_le64(data + at);
      at += 8;
      if (n > tarnwell::delta_signature_max_size(FILES[i].size) || n > size - at) return Answers::Invalid;
      tarnwell::Data raw;
      raw.data = tarnwell::bytes_alloc(static_cast<std::size_t>(n));
      raw.size = static_cast<std::size_t>(n);
      if (n > 0) std::memcpy(raw.data.get(), data + at, static_cast<std::size_t>(n));
      at += static_cast<std::size_t>(n);
      std::unique_ptr<tarnwell::DeltaSignature> sig = tarnwell::delta_signature_deserialize(raw);
      if (!sig || sig->block_size < tarnwell::MIN_SIGNATURE_BLOCK || sig->block_size > tarnwell::MAX_SIGNATURE_BLOCK)
        return Answers::Invalid;
      held += tarnwell::SIGNATURE_HEADER_SIZE + tarnwell::SIGNATURE_ENTRY_SIZE * std::uint64_t{sig->block_count};
      if (held > tarnwell::SYNC_WINDOW) return Answers::Invalid;
      exchange = true;
      ok = false;
      continue;
    }
    if (a != tarnwell::STATUS_OK && a != tarnwell::STATUS_NEXT && a != tarnwell::STATUS_CHECK &&
        (a != tarnwell::STATUS_ENTRY || !with_metadata))
      return Answers::Invalid;
    // Pipelined, a file answered NEXT is owed a reply of its own.
    exchange = exchange || a == tarnwell::STATUS_CHECK || (pipelined && a == tarnwell::STATUS_NEXT);
    ok = ok && a == tarnwell::STATUS_OK;
  }
  *all_ok = ok;
  return exchange ? Answers::Exchange : Answers::NoReplyNeeded;
}

}  // namespace

extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=64"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::signal(SIGPIPE, SIG_IGN);
  make_fixture();
  std::atexit(remove_fixture);
  tarnwell::set_log_level(tarnwell::LOG_LEVEL_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  tarnwell::Config config;
  config.use_incremental = true;
  config.check_batch = true;
  config.use_delta = data[0] & 1;
  config.use_metadata = data[0] & 2;
  config.use_compression = data[0] & 4;
  config.compression_level = config.use_compression ? 3 : 0;
  config.use_sendfile = data[0] & 8;
  config.delta_block_size = BLOCK_SIZES[(data[0] >> 4) & 3];
  const bool tree = data[0] & 64;
  const bool with_metadata = tree && config.use_metadata;
  const bool pipelined = data[0] & 128;
  ++data;
  --size;

  std::unique_ptr<tarnwell::Chunk> chunk = make_chunk(config);
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair", std::strerror(errno));
  std::string heard;
  static tarnwell::fuzz::PeerThread other_end;
  other_end.start(fds[0], data, size, &heard);
  tarnwell::Client client;
  client.file_descriptor = fds[1];
  client.capabilities.add(tarnwell::Capability::CheckBatch);
  if (tree) client.capabilities.add(tarnwell::Capability::Tree);
  if (pipelined) client.capabilities.add(tarnwell::Capability::SyncPipeline);
  tarnwell::io_buffer_attach(fds[1]);
  const tarnwell::ChunkSent sent = tarnwell::send_chunk(client, *chunk, config);
  tarnwell::io_buffer_detach(fds[1]);
  ::close(fds[1]);
  other_end.wait();
  ::close(fds[0]);

  if (std::getenv("TARNWELL_FUZZ_SHOW"))
    std::fprintf(stderr, "end %d, %zu whole, %zu delta, %zu unchanged, %zu skipped, %zu bytes sent\n",
                 static_cast<int>(sent.end), sent.whole, sent.delta, sent.unchanged, sent.skipped, heard.size());
  const std::string batch = expected_batch(config, with_metadata, pipelined);
  if (heard.compare(0, batch.size(), batch) != 0) fail("the batch went out wrong");
  bool all_ok = false;
  switch (classify(data, size, with_metadata, pipelined, &all_ok)) {
    case Answers::Invalid:
      if (sent.end != tarnwell::RecordResult::Failed) fail("a bad answer did not fail the chunk");
      if (heard.size() != batch.size()) fail("bytes sent after a bad answer");
      break;
    case Answers::NoReplyNeeded:
      if (sent.end != tarnwell::RecordResult::Sent) fail("a chunk that needed no reply did not go out");
      if (all_ok && heard.size() != batch.size()) fail("bytes sent for unchanged files");
      break;
    case Answers::Exchange:
      break;
  }
  return 0;
}
