/*
 * Checks the chunk format byte for byte, then feeds the parser damaged batches, and finally runs
 * batches through a socket and onto disk. A batch is a plain run of entries with no count or end
 * marker, and nothing in it says whether metadata or compression was used, so reader and writer
 * have to agree on both beforehand. The helpers build files in memory, turn them into byte strings
 * and parse them back; most tests start from the same three-file sample. The receive tests send a
 * payload from a second thread and read it as the server would. The last test shows that unsafe
 * paths survive parsing and are refused only at the save step.
 */
#include "chunk.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "compression.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::le64;
using test::random_bytes;
using test::SocketPair;
using test::TempDir;
using test::zstd_frame_without_size;

// The size is passed explicitly, so zero bytes inside the contents are kept and comparisons cover
// the whole buffer.
std::string str(const Data &d) { return std::string(reinterpret_cast<const char *>(d.bytes()), d.size); }

// The metadata record as the project itself writes it: 32 bytes when m is given, 4 bytes when it
// is null. Tests splice it into expected bytes, so they pin where the record sits in an entry, not
// its inner layout.
std::string meta_form(const FileMetadata *m) {
  std::string s(metadata_buf_size(m), '\0');
  ByteWriter w(reinterpret_cast<std::uint8_t *>(s.data()), s.size());
  metadata_to_buf(w, m);
  return s;
}

// Uid and gid differ so that swapping them fails a comparison, and the negative seconds (before
// 1970) must keep their sign through the round trip.
const FileMetadata kMeta{0100755, 1000, 1001, -12345, 678};

// Builds a file whose contents are in memory, which chunk_serialize requires. Without m the
// metadata pointer stays null, and the entry then carries the short absent form.
std::unique_ptr<File> loaded(const std::string &path, const std::string &contents, const FileMetadata *m = nullptr) {
  auto f = file_create(path);
  f->data = data_create_empty(contents.size());
  if (!contents.empty()) std::memcpy(f->data->bytes(), contents.data(), contents.size());
  if (m) f->metadata = std::make_unique<FileMetadata>(*m);
  return f;
}

std::unique_ptr<Chunk> make_chunk(std::vector<std::unique_ptr<File>> files) { return chunk_create(std::move(files)); }

// One short file, one that is empty and has no metadata, and one with a nested path and 300 random
// bytes. Serialized, the entries take 19 + 18 + 329 = 366 bytes without metadata and 51 + 22 + 361
// = 434 with it. The vector is filled by push_back because unique_ptr cannot be copied out of an
// initializer list.
std::unique_ptr<Chunk> sample_chunk() {
  std::vector<std::unique_ptr<File>> v;
  v.push_back(loaded("a", "xy", &kMeta));
  v.push_back(loaded("bc", ""));
  v.push_back(loaded("dir/notes.txt", random_bytes(300, 1), &kMeta));
  return make_chunk(std::move(v));
}

// A failed serialization is recorded as a test failure and gives an empty string, so the caller
// goes on without dereferencing null.
std::string serialize(const Chunk &c, bool use_metadata) {
  auto d = chunk_serialize(c, use_metadata);
  EXPECT_TRUE(d);
  return d ? str(*d) : std::string();
}

std::unique_ptr<Chunk> parse(const std::string &bytes, bool use_metadata) {
  return chunk_deserialize_bytes(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size(), use_metadata);
}

// Compares against the non-null slots of want, since null slots are not serialized. An ASSERT here
// leaves only this function, not the calling test.
void expect_same_files(const Chunk &got, const Chunk &want, bool use_metadata) {
  std::vector<const File *> w;
  for (const auto &f : want.items) {
    if (f) w.push_back(f.get());
  }
  // Must come first: the loop below indexes got.items by the positions in w.
  ASSERT_EQ(got.element_count(), static_cast<int>(w.size()));
  for (std::size_t i = 0; i < w.size(); ++i) {
    const File &g = *got.items[i];
    EXPECT_EQ(g.path, w[i]->path);
    // Compared as a bool so that a mismatch does not print binary contents; the path names the
    // file instead.
    EXPECT_TRUE(str(*g.data) == str(*w[i]->data)) << g.path;
    if (use_metadata && w[i]->metadata) {
      ASSERT_TRUE(g.metadata) << g.path;
      EXPECT_EQ(g.metadata->mode, w[i]->metadata->mode);
      EXPECT_EQ(g.metadata->uid, w[i]->metadata->uid);
      EXPECT_EQ(g.metadata->gid, w[i]->metadata->gid);
      EXPECT_EQ(g.metadata->mtime_sec, w[i]->metadata->mtime_sec);
      EXPECT_EQ(g.metadata->mtime_nsec, w[i]->metadata->mtime_nsec);
    } else {
      // Metadata must be absent both when the setting is off and when the original file had none.
      EXPECT_FALSE(g.metadata) << g.path;
    }
  }
}

TEST(ChunkFormat, GoldenBytesAndEntrySizes) {
  auto c = sample_chunk();
  const std::string third = str(*c->items[2]->data);
  // Each entry is path length, path, metadata record, data size, data, with lengths as 8
  // little-endian bytes. A file without metadata still writes its 4-byte absent record here.
  const std::string with = le64(1) + "a" + meta_form(&kMeta) + le64(2) + "xy" +  //
                           le64(2) + "bc" + meta_form(nullptr) + le64(0) +       //
                           le64(13) + "dir/notes.txt" + meta_form(&kMeta) + le64(300) + third;
  // With the setting off the record is left out altogether, even for files that have metadata.
  const std::string without =
      le64(1) + "a" + le64(2) + "xy" + le64(2) + "bc" + le64(0) + le64(13) + "dir/notes.txt" + le64(300) + third;
  EXPECT_TRUE(serialize(*c, true) == with);
  EXPECT_TRUE(serialize(*c, false) == without);

  // Fixed cost per entry: 8 + 32 + 8 = 48 bytes with metadata present, 8 + 4 + 8 = 20 with it
  // absent, 8 + 8 = 16 with the setting off. Path and contents come on top.
  EXPECT_EQ(chunk_entry_size(*c->items[0], true), 48u + 1 + 2);
  EXPECT_EQ(chunk_entry_size(*c->items[1], true), 20u + 2);
  EXPECT_EQ(chunk_entry_size(*c->items[1], false), 16u + 2);
  EXPECT_EQ(chunk_entry_size(*c->items[2], false), 16u + 13 + 300);
}

TEST(ChunkFormat, RoundTripBothForms) {
  for (bool use_metadata : {false, true}) {
    auto c = sample_chunk();
    auto back = parse(serialize(*c, use_metadata), use_metadata);
    ASSERT_TRUE(back);
    expect_same_files(*back, *c, use_metadata);
  }
}

// With no header or count, an empty batch has no bytes at all, and zero bytes must parse as a
// valid batch of no files, not as an error.
TEST(ChunkFormat, EmptyChunkIsZeroBytes) {
  auto c = make_chunk({});
  auto d = chunk_serialize(*c, true);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->size, 0u);
  auto back = chunk_deserialize(*d, true);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->element_count(), 0);
}

// element_count() includes null slots, so it is 3 before serializing and 2 after parsing; "three"
// moves from index 2 to index 1.
TEST(ChunkFormat, NullSlotIsSkipped) {
  std::vector<std::unique_ptr<File>> v;
  v.push_back(loaded("one", "1"));
  v.push_back(nullptr);
  v.push_back(loaded("three", "333"));
  auto c = make_chunk(std::move(v));
  ASSERT_EQ(c->element_count(), 3);
  auto back = parse(serialize(*c, false), false);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->element_count(), 2);
  EXPECT_EQ(back->items[0]->path, "one");
  EXPECT_EQ(back->items[1]->path, "three");
}

TEST(ChunkFormat, OneEmptyFile) {
  auto back = parse(le64(1) + "e" + le64(0), false);
  ASSERT_TRUE(back);
  ASSERT_EQ(back->element_count(), 1);
  EXPECT_EQ(back->items[0]->data->size, 0u);
  EXPECT_FALSE(back->items[0]->is_stream());
}

// One file without its contents in memory makes the whole batch fail; it is not skipped the way a
// null slot is.
TEST(ChunkFormat, UnloadedFileFailsTheBatch) {
  std::vector<std::unique_ptr<File>> v;
  v.push_back(loaded("small", "s"));
  auto big = file_create("big.bin");
  // Carries the size but no buffer, so nothing of 100 MB is needed to run the test.
  big->data = data_create_reserve(100000000);  // left on disk by the sender
  big->contents = Contents::OnDisk;
  v.push_back(std::move(big));
  // A record that claims to be in memory without its buffer is refused too.
  auto hollow = file_create("hollow.bin");
  hollow->data = data_create_reserve(10);
  v.push_back(std::move(hollow));
  auto c = make_chunk(std::move(v));
  CaptureFd err;
  EXPECT_FALSE(chunk_serialize(*c, false));
  EXPECT_FALSE(chunk_compress(*c, 3, false));
  EXPECT_NE(err.finish().find("[ERROR]: Cannot serialize a file whose contents are not loaded: big.bin"),
            std::string::npos);
  // The error names the first offending file. Emptying big.bin's slot makes it a skipped null, so
  // the next attempt gets as far as hollow.bin.
  c->items[1].reset();
  CaptureFd err2;
  EXPECT_FALSE(chunk_serialize(*c, false));
  EXPECT_NE(err2.finish().find("[ERROR]: Cannot serialize a file whose contents are not loaded: hollow.bin"),
            std::string::npos);
}

// The entry's head, written alone, is the serialized entry up to its contents.
TEST(ChunkFormat, EntryHeadIsTheEntryWithoutItsContents) {
  auto c = sample_chunk();
  for (bool use_metadata : {false, true}) {
    for (const auto &f : c->items) {
      SCOPED_TRACE(f->path);
      std::vector<std::unique_ptr<File>> one;
      // Copied into a batch of its own, because serialize() works on whole chunks and the sample
      // must stay intact for the second pass.
      one.push_back(loaded(f->path, str(*f->data), f->metadata.get()));
      const std::string entry = serialize(*make_chunk(std::move(one)), use_metadata);
      const std::uint64_t head_size = chunk_entry_head_size(*f, use_metadata);
      ASSERT_EQ(head_size + f->data->size, entry.size());
      EXPECT_EQ(chunk_entry_size(*f, use_metadata), entry.size());
      // The buffer has exactly the announced head size, so the checks on ok() and written() catch
      // a head that is longer or shorter than chunk_entry_head_size says. For "bc" the head is the
      // entire entry: 18 bytes without metadata, 22 with.
      std::string head(static_cast<std::size_t>(head_size), '\0');
      ByteWriter w(reinterpret_cast<std::uint8_t *>(head.data()), head.size());
      chunk_write_entry_head(w, *f, use_metadata);
      EXPECT_TRUE(w.ok());
      EXPECT_EQ(w.written(), head.size());
      EXPECT_TRUE(head == entry.substr(0, head.size()));
    }
  }
}

// Written with metadata and read without, the first entry's data size is taken from the record:
// present 1 and mode 0100755 give 33261 * 2^32 + 1, far more than is left. The other way round,
// the 2 of the data size reads as a present flag and the next 28 bytes are swallowed as a metadata
// body.
TEST(ChunkFormat, MetadataSettingMismatch) {
  // Either side's setting alone must not yield the batch that was sent.
  for (bool written_with : {true, false}) {
    auto c = sample_chunk();
    std::string bytes = serialize(*c, written_with);
    CaptureFd err;
    auto back = parse(bytes, !written_with);
    err.finish();
    // Refusing the batch is a good outcome; only a parse that succeeds needs the comparison below.
    if (!back) continue;
    bool same = back->element_count() == 3;
    for (int i = 0; same && i < 3; ++i) {
      same = back->items[i]->path == c->items[i]->path && str(*back->items[i]->data) == str(*c->items[i]->data);
    }
    EXPECT_FALSE(same) << "written with metadata " << written_with;
  }
}

// The names suggest formats that are already compressed, yet the batch is compressed as a whole.
// Each text is 104000 bytes, so the frame has to stay under about 20800 bytes, and it must
// decompress to exactly the serialized batch.
TEST(ChunkFormat, CompressedBatchIsOneFrameWhateverTheNames) {
  std::vector<std::unique_ptr<File>> v;
  std::string text;
  for (int i = 0; i < 5000; ++i) text += "compressible line " + std::to_string(i % 50) + "\n";
  v.push_back(loaded("photo.jpg", text));
  v.push_back(loaded("clip.mkv", text));
  auto c = make_chunk(std::move(v));
  auto frame = chunk_compress(*c, 3, true);
  ASSERT_TRUE(frame);
  const std::string plain = serialize(*c, true);
  EXPECT_LT(frame->size, plain.size() / 10);
  auto back = data_decompress(*frame);
  ASSERT_TRUE(back);
  EXPECT_TRUE(str(*back) == plain);
}

// message is the part of the log line after "Invalid chunk format: ", without the newline.
struct Malformed {
  const char *name;
  std::string bytes;
  bool use_metadata;
  const char *message;
};

// The huge lengths guard the bounds checks against wrap-around. In the 2^64-1 path case the parser
// stands at offset 8 of 11 bytes, and 8 + (2^64 - 1) wraps to 7, so a check on that sum would let
// it through; the length has to be compared with the bytes left.
TEST(ChunkHostile, MalformedBatches) {
  const std::string good = le64(1) + "g" + le64(1) + "G";
  // A complete 18-byte entry. Cases that start with it show that an error in a later entry rejects
  // the whole batch, including what was already parsed.
  const Malformed cases[] = {
      {"trailing 3 bytes", good + "abc", false, "not enough data for path length"},
      {"trailing 7 bytes", good + "abcdefg", false, "not enough data for path length"},
      {"path_len 2^63", le64(std::uint64_t{1} << 63) + "abc", false, "not enough data for path"},
      {"path_len 2^64-1", le64(~std::uint64_t{0}) + "abc", false, "not enough data for path"},
      {"path_len one past the end", le64(4) + "abc", false, "not enough data for path"},
      {"no room for present", le64(1) + "p" + "\x01\x00", true, "not enough data for metadata"},
      {"present 1, short body", le64(1) + "p" + std::string("\x01\0\0\0", 4) + std::string(27, 'm'), true,
       "not enough data for metadata body"},
      {"present 7, short body", le64(1) + "p" + std::string("\x07\0\0\0", 4), true,
       "not enough data for metadata body"},
      {"ends after a zero present", le64(1) + "p" + std::string(4, '\0'), true, "not enough data for data size"},
      {"no data size", le64(1) + "p" + "1234567", false, "not enough data for data size"},
      {"file_data_size 2^63", le64(1) + "p" + le64(std::uint64_t{1} << 63) + "abc", false,
       "not enough data for file content"},
      {"file_data_size 2^64-1", le64(1) + "p" + le64(~std::uint64_t{0}) + "abc", false,
       "not enough data for file content"},
      {"second entry huge", good + le64(1) + "p" + le64(std::uint64_t{1} << 63), false,
       "not enough data for file content"},
      // An empty path would name the destination itself.
      {"empty path", le64(0) + le64(1) + "x", false, "empty path"},
      {"empty path after a good entry", good + le64(0) + le64(0), false, "empty path"},
      {"path longer than any receiver accepts",
       le64(MAX_RECEIVED_PATH + 1) + std::string(MAX_RECEIVED_PATH + 1, 'p') + le64(0), false, "path too long"},
  };
  for (const auto &c : cases) {
    CaptureFd err;
    auto back = parse(c.bytes, c.use_metadata);
    std::string log = err.finish();
    EXPECT_FALSE(back) << c.name;
    // The newline makes the match exact at its end: "not enough data for path" would otherwise
    // also match "not enough data for path length", and "metadata" would match "metadata body".
    EXPECT_NE(log.find(std::string("[ERROR]: Invalid chunk format: ") + c.message + "\n"), std::string::npos)
        << c.name << ": " << log;
  }
}

TEST(ChunkHostile, CutAnywhereInTheLastEntry) {
  for (bool use_metadata : {false, true}) {
    auto c = sample_chunk();
    const std::string bytes = serialize(*c, use_metadata);
    // Offset where the third entry starts: 366 - 329 = 37 without metadata, 434 - 361 = 73 with
    // it.
    const std::size_t last = bytes.size() - chunk_entry_size(*c->items[2], use_metadata);
    // A cut exactly between entries cannot be noticed by the format and gives a valid batch of
    // two. That is why the loop starts one byte later, and it stops before the full length, which
    // is valid too.
    auto two = parse(bytes.substr(0, last), use_metadata);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->element_count(), 2);
    for (std::size_t cut = last + 1; cut < bytes.size(); ++cut) {
      CaptureFd err;
      auto back = parse(bytes.substr(0, cut), use_metadata);
      std::string log = err.finish();
      EXPECT_FALSE(back) << "cut at " << cut << " of " << bytes.size();
      EXPECT_NE(log.find("[ERROR]: Invalid chunk format: "), std::string::npos) << cut;
    }
  }
}

// One CHUNK payload sent by a peer thread; the batch as the server reads it.
std::unique_ptr<Chunk> receive_payload(const Config &cfg, const std::string &payload, bool close_early = false,
                                       std::string *log = nullptr) {
  // The sender needs its own thread: a payload larger than the socket buffer would block it until
  // someone reads.
  SocketPair sp;
  std::thread t([&] {
    // Announces the full length but sends only half of the bytes, so the receiver meets the end of
    // the stream in the middle of the payload.
    if (close_early) {
      send_u64(sp.a, payload.size());
      send_n_data(sp.a, payload.data(), payload.size() / 2);
    } else {
      send_buffer(sp.a, payload.data(), payload.size());
    }
    ::shutdown(sp.a, SHUT_WR);
  });
  CaptureFd err;
  auto chunk = receive_chunk_data(sp.b, cfg);
  std::string text = err.finish();
  // The thread uses sp and payload by reference, so it has to finish before this function returns.
  t.join();
  if (log) *log = text;
  return chunk;
}

// Level 3 matches the level the tests pass to chunk_compress; the remaining settings keep their
// defaults.
Config cfg(bool use_metadata, bool use_compression) {
  Config c;
  c.use_metadata = use_metadata;
  c.use_compression = use_compression;
  c.compression_level = use_compression ? 3 : 0;
  return c;
}

TEST(ChunkReceive, RoundTripUnderEverySetting) {
  for (bool use_metadata : {false, true}) {
    for (bool use_compression : {false, true}) {
      auto c = sample_chunk();
      // The payload is built with the same two settings the receiver gets, since nothing in the
      // bytes would tell it which form was sent.
      auto payload = use_compression ? chunk_compress(*c, 3, use_metadata) : chunk_serialize(*c, use_metadata);
      ASSERT_TRUE(payload);
      auto back = receive_payload(cfg(use_metadata, use_compression), str(*payload));
      ASSERT_TRUE(back) << use_metadata << use_compression;
      expect_same_files(*back, *c, use_metadata);
    }
  }
}

TEST(ChunkReceive, HostilePayloads) {
  auto c = sample_chunk();
  // Built with metadata on, to match the cfg(true, ...) used for all the cases.
  const std::string frame = str(*chunk_compress(*c, 3, true));
  struct Case {
    const char *name;
    std::string payload;
    bool compressed;
    bool close_early;
    std::vector<const char *> messages;
  };
  // Each case lists two messages: the cause from the lower layer, then the line that says which
  // stage of receiving gave up. In the malformed frame decompression succeeds and the parser
  // fails, as a path length of 5 is followed by only 2 bytes.
  const Case cases[] = {
      {"plain text under compression",
       "just some plain text, not a frame",
       true,
       false,
       {"Failed to get decompressed size", "[ERROR]: Failed to decompress chunk"}},
      {"truncated frame",
       frame.substr(0, frame.size() - 5),
       true,
       false,
       {"Decompression failed", "[ERROR]: Failed to decompress chunk"}},
      {"frame of a malformed batch",
       str(*data_compress_bytes("\x05\0\0\0\0\0\0\0ab", 10, 3)),
       true,
       false,
       {"Invalid chunk format: not enough data for path", "[ERROR]: Failed to deserialize chunk, skipping"}},
      {"malformed batch",
       le64(1) + "x" + std::string(4, '\0') + le64(99),
       false,
       false,
       {"not enough data for file content", "[ERROR]: Failed to deserialize chunk, skipping"}},
      {"peer closes inside the payload",
       frame,
       true,
       true,
       {"Connection closed while receiving data", "[ERROR]: Failed to receive chunk data"}},
  };
  for (const auto &k : cases) {
    std::string log;
    EXPECT_FALSE(receive_payload(cfg(true, k.compressed), k.payload, k.close_early, &log)) << k.name;
    for (const char *m : k.messages) {
      EXPECT_NE(log.find(m), std::string::npos) << k.name << ": " << log;
    }
  }
}

// The decoded batch is over 3.8 million bytes, and the frame header does not say so; the receiver
// therefore cannot size its output beforehand and must still return all of it.
TEST(ChunkReceive, FrameWithoutDeclaredSizeDecodesPastOneMiB) {
  std::vector<std::unique_ptr<File>> v;
  std::string text;
  for (int i = 0; text.size() < 3 * 1048576; ++i) text += "row " + std::to_string(i) + "\n";
  v.push_back(loaded("big.txt", text, &kMeta));
  v.push_back(loaded("rand.bin", random_bytes(700000, 9)));
  auto c = make_chunk(std::move(v));
  std::string frame = zstd_frame_without_size(serialize(*c, true));
  // Makes sure the frame really lacks its size; with a declared size the test would pass without
  // covering this case.
  ASSERT_EQ(ZSTD_getFrameContentSize(frame.data(), frame.size()), ZSTD_CONTENTSIZE_UNKNOWN);
  auto back = receive_payload(cfg(true, true), frame);
  ASSERT_TRUE(back);
  expect_same_files(*back, *c, true);
}

// Parsing keeps the paths as sent, so all four files arrive; it is file_save_to_disk that has to
// refuse the first three.
TEST(ChunkReceive, UnsafePathsInABatchAreNeverWritten) {
  std::vector<std::unique_ptr<File>> v;
  v.push_back(loaded("a/../../x", "escape"));
  // The explicit length keeps the zero byte and what follows it; a plain literal would end at
  // "a/na".
  v.push_back(loaded(std::string("a/na\0me", 7), "nul"));
  v.push_back(loaded(std::string("../\0", 4), "both"));
  v.push_back(loaded("ok/fine.txt", "fine"));
  auto c = make_chunk(std::move(v));
  auto back = receive_payload(cfg(false, true), str(*chunk_compress(*c, 3, false)));
  ASSERT_TRUE(back);
  ASSERT_EQ(back->element_count(), 4);
  EXPECT_EQ(back->items[1]->path, std::string("a/na\0me", 7)) << "the length keeps the whole path";

  TempDir outer;
  // The root lies two levels down so that an escape stays visible inside the temp directory:
  // "a/../../x" would land at one/x.
  const std::string root = outer.sub("one/two");
  test::write_file(outer.sub("one/two/marker"), "m");
  std::vector<bool> written;
  auto store = Store::open("", root);
  ASSERT_TRUE(store);
  for (const auto &f : back->items) {
    CaptureFd err;
    written.push_back(file_save_to_disk(*store, *f));
  }
  // A refused file does not stop the ones after it, so the fourth is still written.
  EXPECT_EQ(written, (std::vector<bool>{false, false, false, true}));
  // Lists the tree from above the root, which shows both that nothing escaped and that no
  // directory "a" was left behind by the refused paths.
  EXPECT_EQ(test::tree_paths(outer.path()),
            (std::vector<std::string>{"one", "one/two", "one/two/marker", "one/two/ok", "one/two/ok/fine.txt"}));
}

}  // namespace
}  // namespace tarnwell
