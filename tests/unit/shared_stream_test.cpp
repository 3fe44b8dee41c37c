// Payloads coded in one stream under the shared-context extension: what the
// writer puts on the wire, and how the receiver holds each payload to its
// head (decoded size, start of the stream, window) before a file is kept.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zstd.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "compression.hpp"
#include "config.hpp"
#include "file.hpp"
#include "payload.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "store.hpp"
#include "test_support.hpp"
#include "utils.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::le64;
using test::random_bytes;
using test::read_file;
using test::SocketPair;
using test::TempDir;
using test::tree_paths;
using test::wire_bytes;

std::unique_ptr<File> loaded(const std::string &path, const std::string &contents) {
  auto f = file_create(path);
  f->data = data_create_empty(contents.size());
  if (!contents.empty()) std::memcpy(f->data->bytes(), contents.data(), contents.size());
  return f;
}

std::string text(std::size_t n, int seed = 0) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) out += "entry " + std::to_string((i + seed) % 700) + " of a header\n";
  out.resize(n);
  return out;
}

// One record after its path, as the client writes it: the length, then the
// payload (no metadata).
std::string record(const File &f, SharedStreamEncoder &stream) {
  std::string cause;
  std::optional<RecordPayload> p = RecordPayload::shared(f, stream, 5, &cause);
  EXPECT_TRUE(p) << cause;
  if (!p) return {};
  return wire_bytes([&](int fd) { return file_send_record(fd, f, false, false, *p) == RecordResult::Sent; });
}

std::uint64_t head_of(const std::string &rec) {
  EXPECT_GE(rec.size(), 16u);
  return load_le64(reinterpret_cast<const std::uint8_t *>(rec.data() + 8));
}

Config receiving() {
  Config c;
  c.save_to_disk = true;
  c.use_compression = true;
  c.compression_level = 5;
  c.agreed.add(Capability::SharedContext);
  c.shared_stream = SharedStreamDecoder::create();
  return c;
}

// Reads one record body per path off bytes, in order, through the store.
std::vector<Receipt> receive(const Config &c, Store &store, const std::string &bytes,
                             const std::vector<std::string> &paths) {
  SocketPair sp;
  std::thread t([&] {
    send_n_data(sp.a, bytes.data(), bytes.size());
    ::shutdown(sp.a, SHUT_WR);
  });
  std::vector<Receipt> out;
  for (const std::string &p : paths) {
    out.push_back(file_receive_body(c, sp.b, store, p));
    if (out.back() == Receipt::Failed) break;
  }
  t.join();
  return out;
}

// The files of a chunk go out as one stream and arrive whole: the first
// payload begins it and carries each decoded size, later ones only continue
// it, and a file that repeats an earlier one costs a few bytes.
TEST(SharedStream, AChunkOfFilesRoundTripsThroughOneStream) {
  const std::string noise = random_bytes(40000, 7);
  struct Case {
    const char *path;
    std::string contents;
  };
  const Case cases[] = {
      {"a/first.h", text(5000)}, {"a/empty.h", ""},
      {"a/noise.bin", noise},    {"b/again.bin", noise},  // only the shared context can shrink this
      {"b/photo.jpg", noise},                             // exempt names go through the stream too
      {"b/one.txt", "x"},        {"c/large.h", text(900000, 3)},
  };
  auto stream = SharedStreamEncoder::create(5);
  ASSERT_TRUE(stream);
  std::string wire;
  std::vector<std::string> paths;
  std::vector<std::uint64_t> heads;
  std::vector<std::size_t> sizes;
  for (const Case &c : cases) {
    auto f = loaded(c.path, c.contents);
    const std::string rec = record(*f, *stream);
    heads.push_back(head_of(rec));
    sizes.push_back(rec.size());
    wire += rec;
    paths.push_back(c.path);
  }
  for (std::size_t i = 0; i < heads.size(); ++i) {
    SCOPED_TRACE(cases[i].path);
    EXPECT_EQ(heads[i] & SHARED_HEAD_SIZE_MASK, cases[i].contents.size());
    EXPECT_EQ((heads[i] & SHARED_HEAD_FRESH) != 0, i == 0);
    EXPECT_EQ(heads[i] & SHARED_HEAD_OWN_FRAME, 0u);
  }
  EXPECT_LT(sizes[3], 200u) << "a copy of an earlier file must match it";
  EXPECT_LT(sizes[4], 200u);

  TempDir root;
  auto store = Store::open("", root.path());
  ASSERT_TRUE(store);
  const Config c = receiving();
  const std::vector<Receipt> got = receive(c, *store, wire, paths);
  ASSERT_EQ(got.size(), paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    SCOPED_TRACE(paths[i]);
    EXPECT_EQ(got[i], Receipt::Written);
    EXPECT_TRUE(read_file(root.sub(paths[i])) == cases[i].contents);
  }
}

// A restart begins a new frame that decodes on its own, and a payload that
// continues a stream the receiver never saw begin is refused.
TEST(SharedStream, OnlyAFreshPayloadBeginsTheReceiversStream) {
  auto stream = SharedStreamEncoder::create(3);
  ASSERT_TRUE(stream);
  auto one = loaded("one.txt", text(3000));
  auto two = loaded("two.txt", text(3000, 5));
  const std::string first = record(*one, *stream);
  const std::string continued = record(*two, *stream);
  stream->restart();
  const std::string fresh = record(*two, *stream);
  EXPECT_NE(head_of(fresh) & SHARED_HEAD_FRESH, 0u);

  TempDir root;
  auto store = Store::open("", root.path());
  ASSERT_TRUE(store);
  {
    // A new connection's decoder: the restarted payload alone is enough.
    const Config c = receiving();
    EXPECT_EQ(receive(c, *store, fresh, {"two.txt"}), std::vector<Receipt>{Receipt::Written});
    EXPECT_TRUE(read_file(root.sub("two.txt")) == text(3000, 5));
  }
  {
    const Config c = receiving();
    CaptureFd err;
    EXPECT_EQ(receive(c, *store, continued, {"late.txt"}), std::vector<Receipt>{Receipt::Failed});
    const std::string said = err.finish();
    EXPECT_NE(said.find("it continues a stream that was never begun"), std::string::npos) << said;
  }
  {
    // After a failure the stream is lost until the sender begins it anew.
    const Config c = receiving();
    std::string broken = first;
    broken[broken.size() - 2] ^= 0x5a;
    CaptureFd err;
    const std::vector<Receipt> got = receive(c, *store, broken + continued, {"x.txt", "y.txt"});
    EXPECT_EQ(got.back(), Receipt::Failed);
    EXPECT_FALSE(c.shared_stream->live());
  }
  EXPECT_EQ(tree_paths(root.path()), std::vector<std::string>{"two.txt"});
}

// The head's size is what the payload must decode to: more or fewer bytes,
// a length too short for a head, or a stream cut anywhere inside a payload
// is refused, and no file of that name is kept.
TEST(SharedStream, APayloadThatBreaksItsHeadIsRefusedAndNoFileIsKept) {
  auto stream = SharedStreamEncoder::create(5);
  ASSERT_TRUE(stream);
  const std::string contents = text(20000);
  auto f = loaded("f.txt", contents);
  const std::string good = record(*f, *stream);
  const std::uint64_t head = head_of(good);
  auto with_head = [&](std::uint64_t h) { return good.substr(0, 8) + le64(h) + good.substr(16); };
  struct Case {
    const char *name;
    std::string bytes;
    const char *logged;
  };
  const Case cases[] = {
      {"decodes past its size", with_head(head - 1), "decodes past its declared size of 19999 bytes"},
      {"declared empty", with_head(head & ~SHARED_HEAD_SIZE_MASK), "decodes past its declared size of 0 bytes"},
      {"decodes short of its size", with_head(head + 1), ""},
      {"no room for a head", le64(4) + std::string(4, '\0'), "no room for its head"},
      {"cut in the head", good.substr(0, 12), ""},
      {"cut after the head", good.substr(0, 16), ""},
      {"cut in the coded bytes", good.substr(0, good.size() / 2), ""},
      {"cut before the last byte", good.substr(0, good.size() - 1), ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    const Config cfg = receiving();
    CaptureFd err;
    EXPECT_EQ(receive(cfg, *store, c.bytes, {"f.txt"}), std::vector<Receipt>{Receipt::Failed});
    const std::string said = err.finish();
    EXPECT_NE(said.find(c.logged), std::string::npos) << said;
    EXPECT_TRUE(tree_paths(root.path()).empty());
  }
  // The untouched record, as a check on the cases above.
  TempDir root;
  auto store = Store::open("", root.path());
  ASSERT_TRUE(store);
  const Config cfg = receiving();
  EXPECT_EQ(receive(cfg, *store, good, {"f.txt"}), std::vector<Receipt>{Receipt::Written});
  EXPECT_TRUE(read_file(root.sub("f.txt")) == contents);
}

// A stream cut inside a chunk keeps the files before the cut and tears none.
TEST(SharedStream, AStreamCutInsideAChunkKeepsWhatCameBeforeAndNothingTorn) {
  auto stream = SharedStreamEncoder::create(5);
  ASSERT_TRUE(stream);
  std::string wire;
  std::vector<std::size_t> ends;
  const std::vector<std::string> paths = {"d/a.txt", "d/b.txt", "d/c.txt"};
  for (std::size_t i = 0; i < paths.size(); ++i) {
    auto f = loaded(paths[i], text(200000, static_cast<int>(i)));
    wire += record(*f, *stream);
    ends.push_back(wire.size());
  }
  for (std::size_t cut = ends[0] + 1; cut < ends[1]; cut += (ends[1] - ends[0]) / 7) {
    SCOPED_TRACE(cut);
    TempDir root;
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    const Config c = receiving();
    CaptureFd err;
    const std::vector<Receipt> got = receive(c, *store, wire.substr(0, cut), paths);
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], Receipt::Written);
    EXPECT_EQ(got[1], Receipt::Failed);
    EXPECT_EQ(tree_paths(root.path()), (std::vector<std::string>{"d", "d/a.txt"}));
  }
}

// Contents read from disk go as frames of their own, compressed or raw,
// between payloads of the stream, which goes on across them untouched.
TEST(SharedStream, FramesOfTheirOwnLeaveTheStreamInStep) {
  TempDir src;
  const std::string noise = random_bytes(300000, 3);
  const std::string words = text(300000, 8);
  test::write_file(src.sub("noise.bin"), noise);
  test::write_file(src.sub("words.txt"), words);
  auto stream = SharedStreamEncoder::create(5);
  ASSERT_TRUE(stream);
  auto first = loaded("first.txt", text(4000, 2));
  auto last = loaded("last.txt", text(4000, 2));
  std::string wire = record(*first, *stream);
  for (const char *name : {"noise.bin", "words.txt"}) {
    UniqueFd in(::open(src.sub(name).c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.get(), 0);
    const std::uint64_t size = name[0] == 'n' ? noise.size() : words.size();
    std::string cause;
    std::optional<RecordPayload> p = RecordPayload::compressed_from_disk(in.get(), size, 5, &cause);
    ASSERT_TRUE(p) << cause;
    RecordPayload headed = std::move(*p).with_own_frame_head(size);
    auto f = loaded(name, "");
    wire += wire_bytes([&](int fd) { return file_send_record(fd, *f, false, false, headed) == RecordResult::Sent; });
  }
  // Contents in memory this large go as a frame of their own too.
  const std::string large = text(SHARED_OWN_FRAME_MIN, 4);
  auto in_memory = loaded("large.txt", large);
  const std::string large_record = record(*in_memory, *stream);
  EXPECT_EQ(head_of(large_record), large.size() | SHARED_HEAD_OWN_FRAME);
  wire += large_record;
  const std::size_t before_last = wire.size();
  wire += record(*last, *stream);
  EXPECT_LT(wire.size() - before_last, 100u) << "the last file repeats the first";

  TempDir root;
  auto store = Store::open("", root.path());
  ASSERT_TRUE(store);
  const Config c = receiving();
  const std::vector<std::string> paths = {"first.txt", "noise.bin", "words.txt", "large.txt", "last.txt"};
  EXPECT_EQ(receive(c, *store, wire, paths), std::vector<Receipt>(5, Receipt::Written));
  EXPECT_TRUE(read_file(root.sub("large.txt")) == large);
  EXPECT_TRUE(read_file(root.sub("noise.bin")) == noise);
  EXPECT_TRUE(read_file(root.sub("words.txt")) == words);
  EXPECT_TRUE(read_file(root.sub("last.txt")) == text(4000, 2));
}

// The receiver holds one window per connection: a stream that asks for a
// larger one than the stream's, or a frame of its own that asks for more
// than any payload may, is refused, and no file is kept. A stream at the
// payloads' bound (what a stream could once ask) is refused too.
TEST(SharedStream, AWindowAboveTheBoundIsRefused) {
  const std::string contents = text(5000);
  auto coded_with_window = [&](int window, bool end) {
    ZSTD_CCtx *c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, window);
    std::string out(ZSTD_compressBound(contents.size()) + 64, '\0');
    ZSTD_inBuffer in{contents.data(), contents.size(), 0};
    ZSTD_outBuffer ob{out.data(), out.size(), 0};
    // Flushed before its end, so that the frame does not declare its size
    // and its window stays as set.
    while (ZSTD_compressStream2(c, &ob, &in, ZSTD_e_flush) != 0) {
    }
    while (end && ZSTD_compressStream2(c, &ob, &in, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(ob.pos);
    return out;
  };
  struct Case {
    int window;
    std::uint64_t flags;
    bool end;
    bool accepted;
  };
  const Case cases[] = {
      {SHARED_WINDOW_LOG_MAX, SHARED_HEAD_FRESH, false, true},
      {SHARED_WINDOW_LOG_MAX + 1, SHARED_HEAD_FRESH, false, false},
      {PAYLOAD_WINDOW_LOG_MAX, SHARED_HEAD_FRESH, false, false},
      {PAYLOAD_WINDOW_LOG_MAX, SHARED_HEAD_OWN_FRAME, true, true},
      {PAYLOAD_WINDOW_LOG_MAX + 1, SHARED_HEAD_OWN_FRAME, true, false},
  };
  static_assert(SHARED_WINDOW_LOG_MAX < PAYLOAD_WINDOW_LOG_MAX);
  for (const Case &k : cases) {
    SCOPED_TRACE(std::to_string(k.window) + (k.end ? " own frame" : " stream"));
    const std::string coded = coded_with_window(k.window, k.end);
    const std::string rec = le64(8 + coded.size()) + le64(contents.size() | k.flags) + coded;
    TempDir root;
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    const Config c = receiving();
    CaptureFd err;
    EXPECT_EQ(receive(c, *store, rec, {"w.txt"}),
              std::vector<Receipt>{k.accepted ? Receipt::Written : Receipt::Failed});
    EXPECT_EQ(test::path_exists(root.sub("w.txt")), k.accepted);
  }
}

// Whatever level is asked for, the stream's frames ask for the window its
// receiver accepts and no more, and decode there: a level whose own window
// is larger (22) must not carry it into the stream.
TEST(SharedStream, EveryLevelCodesWithinTheReceiversWindow) {
  const std::string first = text(200000, 1);
  const std::string second = first + text(3000, 9);
  for (const int level : {1, 3, 5, 9, 19, 22}) {
    SCOPED_TRACE("level " + std::to_string(level));
    EXPECT_GE(shared_stream_level(level), 1);
    EXPECT_LE(shared_stream_level(level), level);
    auto stream = SharedStreamEncoder::create(level);
    ASSERT_TRUE(stream);
    bool fresh = false;
    std::unique_ptr<Data> a = stream->code(first.data(), first.size(), 0, &fresh);
    ASSERT_TRUE(a);
    EXPECT_TRUE(fresh);
    std::unique_ptr<Data> b = stream->code(second.data(), second.size(), 0, &fresh);
    ASSERT_TRUE(b);
    EXPECT_FALSE(fresh);
    // The second payload repeats the first: it costs little in the stream.
    EXPECT_LT(b->size, a->size / 4);
    // The window descriptor follows the magic and the frame's descriptor,
    // whose single-segment bit (which would leave it out) a stream never sets.
    ASSERT_GT(a->size, 5u);
    const std::uint8_t *h = a->bytes();
    ASSERT_EQ(h[4] & 0x20, 0);
    EXPECT_EQ(10 + (h[5] >> 3), SHARED_WINDOW_LOG_MAX);
    EXPECT_EQ(h[5] & 7, 0);

    auto decoder = SharedStreamDecoder::create();
    ASSERT_TRUE(decoder);
    decoder->restart();
    for (const auto &[coded, want] : {std::pair{a.get(), &first}, std::pair{b.get(), &second}}) {
      std::string out(want->size(), '\0');
      std::size_t in_pos = 0, made = 0;
      while (made < out.size()) {
        const long r = decoder->decode(coded->bytes(), coded->size, &in_pos,
                                       reinterpret_cast<std::uint8_t *>(out.data()) + made, out.size() - made);
        ASSERT_GT(r, 0);
        made += static_cast<std::size_t>(r);
      }
      EXPECT_EQ(in_pos, coded->size);
      EXPECT_TRUE(out == *want);
    }
  }
}

// Our client takes the stream under -c wherever it is served, and the
// server then has a decoder for the connection; without -c neither does.
TEST(SharedStream, TheHandshakeAgreesOnItUnderCompressionOnly) {
  for (const bool compress : {true, false}) {
    SCOPED_TRACE(compress ? "-c" : "plain");
    SocketPair sp;
    Config client;
    client.version = PROTOCOL_VERSION;
    client.save_to_disk = true;
    client.offer_extensions = true;
    client.use_compression = compress;
    client.compression_level = compress ? 5 : 0;
    Capabilities agreed;
    bool sent = false;
    std::thread t([&] { sent = config_send(sp.a, client, &agreed); });
    std::unique_ptr<Config> server = config_receive(sp.b);
    t.join();
    ASSERT_TRUE(sent);
    ASSERT_TRUE(server);
    EXPECT_EQ(agreed.has(Capability::SharedContext), compress);
    EXPECT_EQ(server->agreed, agreed);
    EXPECT_EQ(server->shared_stream != nullptr, compress);
  }
}

}  // namespace
}  // namespace tarnwell
