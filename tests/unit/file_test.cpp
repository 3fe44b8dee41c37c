#include "file.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/wait.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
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
using test::random_bytes;
using test::read_file;
using test::SocketPair;
using test::le64;
using test::wire_bytes;
using test::TempDir;
using test::write_file;

std::string str(const Data &d) { return std::string(reinterpret_cast<const char *>(d.bytes()), d.size); }

std::string compressible(std::size_t n) {
  std::string out;
  for (std::size_t i = 0; out.size() < n; ++i) out += "line " + std::to_string(i % 1000) + " of the notes\n";
  out.resize(n);
  return out;
}

std::unique_ptr<File> loaded_file(const std::string &path, const std::string &contents,
                                  const FileMetadata *m = nullptr) {
  auto f = file_create(path);
  f->data = data_create_empty(contents.size());
  if (!contents.empty()) std::memcpy(f->data->bytes(), contents.data(), contents.size());
  if (m) f->metadata = std::make_unique<FileMetadata>(*m);
  return f;
}

// The contents still on disk: the scanner's form, size only.
std::unique_ptr<File> stream_file(const std::string &path, std::uint64_t size, const FileMetadata *m = nullptr) {
  auto f = file_create(path);
  f->data = data_create_reserve(size);
  if (m) f->metadata = std::make_unique<FileMetadata>(*m);
  return f;
}

// Feeds bytes to file_receive from another thread, then ends the stream.
std::vector<std::unique_ptr<File>> receive_all(const Config &cfg, const std::string &bytes) {
  SocketPair sp;
  std::thread t([&] {
    send_n_data(sp.a, bytes.data(), bytes.size());
    ::shutdown(sp.a, SHUT_WR);
  });
  std::vector<std::unique_ptr<File>> out;
  while (auto f = file_receive(cfg, sp.b)) out.push_back(std::move(f));
  t.join();
  return out;
}

Config config(bool use_metadata, bool use_compression) {
  Config c;
  c.use_metadata = use_metadata;
  c.use_compression = use_compression;
  c.compression_level = use_compression ? 3 : 0;
  return c;
}


const FileMetadata kMeta{0100644, 1000, 1001, 1700000000, 123};

TEST(FileRecord, GoldenBytes) {
  auto f = loaded_file("d/x.txt", "hello", &kMeta);
  const unsigned char want[] = {
      7, 0, 0, 0, 0, 0, 0, 0, 'd', '/', 'x', '.', 't', 'x', 't',  // path
      1, 0, 0, 0,                                                 // present
      0xA4, 0x81, 0, 0,                                           // mode 0100644
      0xE8, 0x03, 0, 0,                                           // uid 1000
      0xE9, 0x03, 0, 0,                                           // gid 1001
      0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0,                         // mtime_sec 1700000000
      123, 0, 0, 0, 0, 0, 0, 0,                                   // mtime_nsec
      5, 0, 0, 0, 0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o',            // payload
  };
  std::string golden(reinterpret_cast<const char *>(want), sizeof want);
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, true, 0, true); }), golden);

  // Without metadata the block is gone; without the path the string is gone.
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, false, 0, true); }),
            golden.substr(0, 15) + golden.substr(47));
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, true, 0, false); }), golden.substr(15));
  // An absent record is its four zero bytes.
  f->metadata.reset();
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, true, 0, true); }),
            golden.substr(0, 15) + std::string(4, '\0') + golden.substr(47));
}

TEST(FileRecord, SendfileMatchesTheFramedRecord) {
  TempDir dir;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{300001}}) {
    std::string path = dir.sub("f" + std::to_string(size) + ".bin");
    std::string contents = random_bytes(size, static_cast<std::uint32_t>(size));
    write_file(path, contents);
    auto loaded = loaded_file(path, contents, &kMeta);
    auto streamed = stream_file(path, size, &kMeta);
    for (bool use_metadata : {false, true}) {
      for (bool send_path : {false, true}) {
        std::string framed = wire_bytes(
            [&](int fd) { return file_send_single_calls(*loaded, fd, use_metadata, 0, send_path); });
        std::string kernel =
            wire_bytes([&](int fd) { return file_send_sendfile(*streamed, fd, use_metadata, 0, send_path); });
        EXPECT_TRUE(framed == kernel) << size << " " << use_metadata << " " << send_path;
      }
    }
  }
}

TEST(FileRecord, EmptyFileWithCompressionIsTheFrameOfNoBytes) {
  auto f = loaded_file("empty.txt", "");
  const unsigned char empty_frame[] = {0x28, 0xB5, 0x2F, 0xFD, 0x20, 0x00, 0x01, 0x00, 0x00};
  std::string frame(reinterpret_cast<const char *>(empty_frame), sizeof empty_frame);
  std::string want = le64(9) + "empty.txt" + le64(frame.size()) + frame;
  std::string wire = wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, false, 3, true); });
  EXPECT_EQ(wire, want);
  // The sendfile variant hands compression to the framed one.
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_sendfile(*f, fd, false, 3, true); }), want);

  auto got = receive_all(config(false, true), wire);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]->data->size, 0u);

  // Without compression: the path, a zero length and nothing more.
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, false, 0, true); }),
            le64(9) + "empty.txt" + le64(0));
}

TEST(FileRecord, ExemptTypesTravelRawOthersCompressed) {
  const std::string text = compressible(200000);
  auto photo = loaded_file("pics/photo.JPG", text, &kMeta);
  auto notes = loaded_file("docs/notes.txt", text, &kMeta);
  std::string wire_photo = wire_bytes([&](int fd) { return file_send_single_calls(*photo, fd, true, 3, true); });
  std::string wire_notes = wire_bytes([&](int fd) { return file_send_single_calls(*notes, fd, true, 3, true); });

  const std::size_t photo_head = 8 + photo->path.size() + 32;
  EXPECT_EQ(wire_photo.substr(photo_head), le64(text.size()) + text) << "photo.JPG must not be compressed";
  const std::size_t notes_head = 8 + notes->path.size() + 32;
  std::uint64_t len = load_le64(reinterpret_cast<const std::uint8_t *>(wire_notes.data() + notes_head));
  ASSERT_EQ(wire_notes.size(), notes_head + 8 + len);
  EXPECT_LT(len, text.size() / 4);
  auto frame = data_decompress_bytes(wire_notes.data() + notes_head + 8, len);
  ASSERT_TRUE(frame);
  EXPECT_TRUE(str(*frame) == text);

  TempDir root;
  auto store = Store::open("", root.path());
  ASSERT_TRUE(store);
  auto got = receive_all(config(true, true), wire_photo + wire_notes);
  ASSERT_EQ(got.size(), 2u);
  for (const auto &f : got) {
    EXPECT_TRUE(str(*f->data) == text) << f->path;
    ASSERT_TRUE(f->metadata);
    EXPECT_EQ(f->metadata->mtime_sec, kMeta.mtime_sec);
    EXPECT_TRUE(file_save_to_disk(*store, *f));
    EXPECT_TRUE(read_file(root.sub(f->path)) == text) << f->path;
  }
}

TEST(FileRecord, ReceiverRefusesCutAndBadRecords) {
  auto f = loaded_file("a/notes.txt", compressible(3000), &kMeta);
  std::string wire = wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, true, 3, true); });
  const Config cfg = config(true, true);
  for (std::size_t cut = 0; cut < wire.size(); ++cut) {
    CaptureFd err;
    EXPECT_TRUE(receive_all(cfg, wire.substr(0, cut)).empty()) << "cut at " << cut;
  }
  ASSERT_EQ(receive_all(cfg, wire).size(), 1u);

  // A payload that is not a frame, under a name that is compressed.
  std::string plain = le64(9) + "notes.txt" + std::string(4, '\0') + le64(5) + "plain";
  CaptureFd err;
  EXPECT_TRUE(receive_all(cfg, plain).empty());
  EXPECT_NE(err.finish().find("Failed to get decompressed size"), std::string::npos);
  // The same bytes without compression are an ordinary file.
  auto raw = receive_all(config(true, false), plain);
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(str(*raw[0]->data), "plain");
  EXPECT_FALSE(raw[0]->metadata);
}

TEST(FileRecord, SendfileOfAShrunkFileFails) {
  TempDir dir;
  std::string path = dir.sub("shrunk.bin");
  write_file(path, random_bytes(1000, 1));
  auto f = stream_file(path, 200000);  // the size the scanner saw
  CaptureFd err;
  std::string wire = wire_bytes([&](int fd) { return file_send_sendfile(*f, fd, false, 0, true); }, false);
  std::string log = err.finish();
  EXPECT_NE(log.find("[ERROR]: sendfile stopped early: file changed while sending"), std::string::npos) << log;
  EXPECT_EQ(wire.size(), 8 + path.size() + 8 + 1000);
}

TEST(FileRecord, SendfileOfAMissingFileFails) {
  TempDir dir;
  auto f = stream_file(dir.sub("gone"), 10);
  CaptureFd err;
  wire_bytes([&](int fd) { return file_send_sendfile(*f, fd, false, 0, true); }, false);
  EXPECT_NE(err.finish().find("Could not open file for sendfile: No such file or directory"), std::string::npos);
}

TEST(FileRecord, FramedSendOfUnloadedContentsFails) {
  auto f = stream_file("/nowhere/big.bin", 1 << 20);
  CaptureFd err;
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_single_calls(*f, fd, false, 0, true); }, false), "");
}

struct LoadCase {
  const char *name;
  bool on_disk;
  std::size_t disk_size;
  std::size_t declared;
  bool ok;
  std::vector<const char *> messages;
};

TEST(FileLoad, Table) {
  const LoadCase cases[] = {
      {"exact", true, 5000, 5000, true, {}},
      {"grown since the scan", true, 6000, 5000, true, {}},
      {"shrunk since the scan", true, 100, 5000, false,
       {"Read unexpected number of bytes from File!", "[ERROR]: Did not read expected amount of bytes from file"}},
      {"empty and missing", false, 0, 0, true, {"Could not open the file!: No such file or directory"}},
      {"missing", false, 0, 10, false,
       {"Could not open the file!: No such file or directory",
        "[ERROR]: Did not read expected amount of bytes from file"}},
  };
  TempDir dir;
  for (const auto &c : cases) {
    std::string path = dir.sub(c.name);
    std::string contents = random_bytes(c.disk_size, 3);
    if (c.on_disk) write_file(path, contents);
    auto f = stream_file(path, c.declared);
    CaptureFd err;
    EXPECT_EQ(file_load_data(*f), c.ok) << c.name;
    std::string log = err.finish();
    for (const char *m : c.messages) {
      EXPECT_NE(log.find(m), std::string::npos) << c.name << ": " << log;
    }
    if (c.messages.empty()) {
      EXPECT_EQ(log, "") << c.name;
    }
    if (c.ok) {
      EXPECT_FALSE(f->is_stream());
      EXPECT_TRUE(str(*f->data) == contents.substr(0, c.declared)) << c.name;
    }
  }
}

// Memory probe, not part of the suite: run one at a time under
// /usr/bin/time -v with --gtest_also_run_disabled_tests to see the peak RSS
// of receiving one 1 GiB record. The sender streams it from a 1 MiB buffer.
constexpr std::uint64_t PROBE_SIZE = std::uint64_t{1} << 30;

void probe_receive(bool use_compression, const std::string &piece) {
  SocketPair sp;
  std::thread t([&] {
    if (!send_str(sp.a, "probe.txt")) return;
    if (use_compression) {
      auto spool = CompressedSpool::create(1);
      for (std::uint64_t sent = 0; sent < PROBE_SIZE; sent += piece.size()) spool->write(piece.data(), piece.size());
      spool->finish();
      std::printf("frame of %llu bytes\n", static_cast<unsigned long long>(spool->size()));
      spool->send(sp.a);
    } else {
      send_u64(sp.a, PROBE_SIZE);
      for (std::uint64_t sent = 0; sent < PROBE_SIZE; sent += piece.size()) send_n_data(sp.a, piece.data(), piece.size());
    }
  });
  auto f = file_receive(config(false, use_compression), sp.b);
  t.join();
  ASSERT_TRUE(f);
  EXPECT_EQ(f->data->size, PROBE_SIZE);
}

TEST(FileMemoryProbe, DISABLED_ReceiveOneGiBRecord) { probe_receive(false, random_bytes(1048576, 1)); }
TEST(FileMemoryProbe, DISABLED_ReceiveOneGiBCompressedRecord) { probe_receive(true, compressible(1048576)); }
// Half random, so the frame itself is large and held next to the output.
TEST(FileMemoryProbe, DISABLED_ReceiveOneGiBHalfCompressibleRecord) {
  probe_receive(true, compressible(524288) + random_bytes(524288, 2));
}

}  // namespace
}  // namespace tarnwell
