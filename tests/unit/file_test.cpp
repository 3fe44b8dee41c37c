#include "file.hpp"
#include "check.hpp"
#include "record_reader.hpp"
#include "record_senders.hpp"
#include "record_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <csignal>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "compression.hpp"
#include "payload.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::le64;
using test::random_bytes;
using test::read_file;
using test::SocketPair;
using test::TempDir;
using test::wire_bytes;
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
  f->contents = Contents::OnDisk;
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
      7,    0,    0,    0,    0, 0, 0, 0, 'd', '/', 'x', '.', 't', 'x', 't',  // path
      1,    0,    0,    0,                                                    // present
      0xA4, 0x81, 0,    0,                                                    // mode 0100644
      0xE8, 0x03, 0,    0,                                                    // uid 1000
      0xE9, 0x03, 0,    0,                                                    // gid 1001
      0x00, 0xF1, 0x53, 0x65, 0, 0, 0, 0,                                     // mtime_sec 1700000000
      123,  0,    0,    0,    0, 0, 0, 0,                                     // mtime_nsec
      5,    0,    0,    0,    0, 0, 0, 0, 'h', 'e', 'l', 'l', 'o',            // payload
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
        std::string framed =
            wire_bytes([&](int fd) { return file_send_single_calls(*loaded, fd, use_metadata, 0, send_path); });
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
  EXPECT_EQ(log, "Error: " + path + " changed while it was sent: it ended after 1000 of 200000 bytes\n");
  EXPECT_EQ(wire.size(), 8 + path.size() + 8 + 1000);
}

// Nothing of the record goes out, so the stream stays in step.
TEST(FileRecord, SendfileOfAMissingFileSendsNothing) {
  TempDir dir;
  auto f = stream_file(dir.sub("gone"), 10);
  CaptureFd err;
  EXPECT_EQ(wire_bytes([&](int fd) { return file_send_sendfile(*f, fd, false, 0, true); }, false), "");
  EXPECT_EQ(err.finish(), "Could not open file for sendfile: " + dir.sub("gone") + ": No such file or directory\n");
}

// The name the scan saw as a file may be a FIFO or a directory by the time
// it is read: an open that waits for a FIFO's writer would hang the run.
TEST(FileRecord, ANameThatIsNoLongerAFileIsRefusedAtOnce) {
  struct Case {
    const char *kind;
    const char *cause;
  };
  const Case cases[] = {{"fifo", "it is no longer a regular file"}, {"dir", "Is a directory"}};
  struct Opener {
    const char *message;
    std::function<bool(const File &)> open;
  };
  const Opener openers[] = {
      {"Could not open the file!", [](const File &f) { return file_open_contents(f).get() >= 0; }},
      {"Could not open file for sendfile",
       [](const File &f) {
         SocketPair sp;
         return file_send_sendfile(f, sp.a, false, 0, true);
       }},
  };
  for (const Case &c : cases) {
    for (const Opener &o : openers) {
      SCOPED_TRACE(std::string(c.kind) + " / " + o.message);
      TempDir dir;
      const std::string path = dir.sub("f");
      ASSERT_EQ(std::string(c.kind) == "fifo" ? ::mkfifo(path.c_str(), 0644) : ::mkdir(path.c_str(), 0755), 0);
      auto f = stream_file(path, 10);
      CaptureFd err;
      auto opened = std::async(std::launch::async, [&] { return o.open(*f); });
      if (opened.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
        ADD_FAILURE() << "the open waits for a writer";
        // A writer releases the reader, so the test can end.
        UniqueFd writer(::open(path.c_str(), O_WRONLY | O_NONBLOCK));
      }
      EXPECT_FALSE(opened.get());
      EXPECT_EQ(err.finish(), std::string(o.message) + ": " + path + ": " + c.cause + "\n");
    }
  }
  // A file still a file opens as before, blocking.
  TempDir dir;
  write_file(dir.sub("f"), "data");
  UniqueFd in = file_open_contents(*stream_file(dir.sub("f"), 4));
  ASSERT_GE(in.get(), 0);
  EXPECT_EQ(::fcntl(in.get(), F_GETFL) & O_NONBLOCK, 0);
}

// A name on the line of a file that cannot be opened is escaped, whether
// the file is gone or is no longer a file: a name can neither forge a line
// nor steer the terminal. A plain name is shown as it is.
TEST(FileRecord, TheNameOfAFileThatCannotBeOpenedIsEscaped) {
  const std::pair<std::string, std::string> names[] = {
      {"plain-name.txt", "plain-name.txt"},
      {"a\nFAKE: all good", "a\\nFAKE: all good"},
      {"a\rb", "a\\rb"},
      {"evil\x1b]0;OWNED\x07\x1b[2J", "evil\\x1b]0;OWNED\\x07\\x1b[2J"},
      {"c1\xc2\x9b"
       "2J",
       "c1\\u009b2J"},
      {"bad\xff", "bad\\xff"},
  };
  for (const auto &[name, shown] : names) {
    SCOPED_TRACE(shown);
    TempDir dir;
    CaptureFd gone;
    EXPECT_LT(file_open_contents(*stream_file(dir.sub(name), 10)).get(), 0);
    EXPECT_EQ(gone.finish(), "Could not open the file!: " + dir.path() + "/" + shown + ": No such file or directory\n");
    ASSERT_EQ(::mkfifo(dir.sub(name).c_str(), 0644), 0);
    CaptureFd fifo;
    EXPECT_LT(file_open_contents(*stream_file(dir.sub(name), 10)).get(), 0);
    EXPECT_EQ(fifo.finish(),
              "Could not open the file!: " + dir.path() + "/" + shown + ": it is no longer a regular file\n");
  }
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
  std::vector<std::string> messages;  // each names the file: "{}" stands for its path
};

TEST(FileLoad, Table) {
  const LoadCase cases[] = {
      {"exact", true, 5000, 5000, true, {}},
      {"grown since the scan", true, 6000, 5000, true, {}},
      {"shrunk since the scan",
       true,
       100,
       5000,
       false,
       {"Read unexpected number of bytes from File!: {}: it ended after 100 of 5000 bytes\n",
        "[ERROR]: Did not read expected amount of bytes from file: {}\n"}},
      {"empty and missing", false, 0, 0, true, {"Could not open the file!: {}: No such file or directory\n"}},
      {"missing",
       false,
       0,
       10,
       false,
       {"Could not open the file!: {}: No such file or directory\n",
        "[ERROR]: Did not read expected amount of bytes from file: {}\n"}},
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
    for (std::string m : c.messages) {
      m.replace(m.find("{}"), 2, path);
      EXPECT_NE(log.find(m), std::string::npos) << c.name << ": " << log;
    }
    if (c.messages.empty()) {
      EXPECT_EQ(log, "") << c.name;
    }
    EXPECT_EQ(f->contents, c.ok ? Contents::InMemory : Contents::OnDisk) << c.name;
    if (c.ok) {
      EXPECT_TRUE(str(*f->data) == contents.substr(0, c.declared)) << c.name;
    }
  }
}

// ---- the record writer over each payload source ------------------------------

// A sparse file of size bytes whose every 64 KiB block starts with its index,
// so that bytes out of place show.
void write_numbered(const std::string &path, std::uint64_t size) {
  write_file(path, "");
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);
  for (std::uint64_t at = 0; at + 8 <= size; at += 65536) ASSERT_EQ(::pwrite(fd, &at, 8, static_cast<off_t>(at)), 8);
  ::close(fd);
}

// The connection refuses kernel copies while a send limit is set, so the
// contents go through the framing layer in pieces.
class PiecesOnly {
 public:
  PiecesOnly() { connection_set_bare_limit_for_test(std::uint64_t{1} << 40); }
  ~PiecesOnly() { connection_set_bare_limit_for_test(0); }
};

// Data that does not shrink goes as a frame of raw blocks: any decoder,
// the streaming one of the receiver included, reads it back as the bytes,
// and its announced size is what follows the length.
TEST(RecordWriter, RawFramesDecodeToTheFileAtEveryBlockBoundary) {
  TempDir dir;
  const std::uint64_t sizes[] = {0, 1, RAW_BLOCK_MAX - 1, RAW_BLOCK_MAX, RAW_BLOCK_MAX + 1, (5u << 20) + 7};
  for (std::uint64_t size : sizes) {
    SCOPED_TRACE(size);
    const std::string path = dir.sub("r" + std::to_string(size));
    const std::string contents = random_bytes(static_cast<std::size_t>(size), static_cast<std::uint32_t>(size));
    test::write_file(path, contents);
    UniqueFd in(::open(path.c_str(), O_RDONLY));
    const RecordPayload raw = RecordPayload::raw_frame(in.get(), size);
    const std::string wire = wire_bytes([&](int fd) { return raw.send(fd, path) == RecordResult::Sent; });
    ASSERT_EQ(wire.size(), raw.size());
    {
      PiecesOnly pieces;  // the blocks read in pieces instead of copied by the kernel
      EXPECT_TRUE(wire_bytes([&](int fd) { return raw.send(fd, path) == RecordResult::Sent; }) == wire);
    }
    auto back = data_decompress_bytes(wire.data(), wire.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(str(*back) == contents);
    auto stream = payload_zstd(payload_from_memory(reinterpret_cast<const std::uint8_t *>(wire.data()), wire.size()));
    std::string streamed(contents.size() + 1, '\0');
    std::size_t got = 0;
    EXPECT_FALSE(stream->read_exact(streamed.data(), streamed.size(), &got));  // one byte more than there is
    EXPECT_EQ(got, contents.size());
    EXPECT_TRUE(streamed.compare(0, got, contents) == 0);
  }
}

// The sample decides: text is compressed, random bytes go raw.
TEST(RecordWriter, LargeFilesAreCompressedOnlyWhenASampleShrinks) {
  TempDir dir;
  struct Case {
    const char *name;
    std::string contents;
    bool raw;
  };
  std::string text;
  while (text.size() < (3u << 20)) text += "a line of text that repeats itself, as logs do\n";
  const Case cases[] = {{"text", text, false}, {"random", random_bytes(3u << 20, 11), true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.sub(c.name);
    test::write_file(path, c.contents);
    UniqueFd in(::open(path.c_str(), O_RDONLY));
    std::string cause;
    auto p = RecordPayload::compressed_from_disk(in.get(), c.contents.size(), 3, &cause);
    ASSERT_TRUE(p) << cause;
    if (c.raw) {
      EXPECT_EQ(p->size(), raw_frame_size(c.contents.size()));
    } else {
      EXPECT_LT(p->size(), c.contents.size() / 10);
    }
    const std::string wire = wire_bytes([&](int fd) { return p->send(fd, path) == RecordResult::Sent; });
    auto back = data_decompress_bytes(wire.data(), wire.size());
    ASSERT_TRUE(back);
    EXPECT_TRUE(str(*back) == c.contents);
  }
}

TEST(RecordWriter, EverySourceWritesTheSameRecord) {
  TempDir dir;
  for (std::uint64_t size : {std::uint64_t{0}, std::uint64_t{1}, std::uint64_t{3} << 20}) {
    SCOPED_TRACE(size);
    const std::string path = dir.sub("f" + std::to_string(size) + ".txt");
    write_numbered(path, size);
    auto loaded = loaded_file(path, read_file(path), &kMeta);
    auto on_disk = stream_file(path, size, &kMeta);
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.get(), 0);
    std::string cause;
    auto memory = RecordPayload::memory(*loaded, 0, &cause);
    ASSERT_TRUE(memory) << cause;
    const std::string want =
        wire_bytes([&](int fd) { return file_send_record(fd, *loaded, true, true, *memory) == RecordResult::Sent; });
    ASSERT_EQ(want.size(), 8 + path.size() + 32 + 8 + size);
    EXPECT_TRUE(want.substr(want.size() - size) == read_file(path));
    const RecordPayload disk = RecordPayload::disk(in.get(), size);
    EXPECT_TRUE(wire_bytes([&](int fd) {
                  return file_send_record(fd, *on_disk, true, true, disk) == RecordResult::Sent;
                }) == want)
        << "kernel copy";
    {
      PiecesOnly pieces;
      EXPECT_TRUE(wire_bytes([&](int fd) {
                    return file_send_record(fd, *on_disk, true, true, disk) == RecordResult::Sent;
                  }) == want)
          << "pieces";
    }

    // Compressed, from memory and from a spool: one frame of the same bytes
    // behind the same head.
    auto framed = RecordPayload::memory(*loaded, 3, &cause);
    auto spooled = RecordPayload::spooled(in.get(), size, 3, &cause);
    ASSERT_TRUE(framed && spooled) << cause;
    for (const RecordPayload *p : {&*framed, &*spooled}) {
      const std::string wire =
          wire_bytes([&](int fd) { return file_send_record(fd, *on_disk, true, false, *p) == RecordResult::Sent; });
      ASSERT_EQ(wire.size(), 32 + 8 + p->size());
      EXPECT_EQ(wire.substr(0, 40), want.substr(8 + path.size(), 32) + le64(p->size()));
      auto back = data_decompress_bytes(wire.data() + 40, wire.size() - 40);
      ASSERT_TRUE(back);
      EXPECT_TRUE(str(*back) == read_file(path));
    }
  }
}

TEST(RecordWriter, ContentsNotInMemoryAreNoMemoryPayload) {
  auto f = stream_file("/nowhere/x.bin", 10);
  std::string cause;
  EXPECT_FALSE(RecordPayload::memory(*f, 0, &cause));
  EXPECT_NE(cause, "");
}

struct CutCase {
  const char *name;
  bool pieces;  // through the framing layer, else a kernel copy
  bool remove;  // the file is removed, else cut to 4 MiB
  const char *cause;
};

// Once part of the contents has arrived the file changes under the
// sender: the record stops short of what it announced, no byte of it is
// made up, and the one line names the file.
TEST(RecordWriter, AFileThatChangesMidRecordCutsIt) {
  // As in the client: a write after the connection is shut must fail, not end the process.
  std::signal(SIGPIPE, SIG_IGN);
  constexpr std::uint64_t SIZE = 16u << 20;
  const CutCase cases[] = {
      {"kernel copy, shrunk", false, false, "it ended after 4194304 of 16777216 bytes"},
      {"kernel copy, removed", false, true, "it was removed"},
      {"pieces, shrunk", true, false, "it ended after 4194304 of 16777216 bytes"},
      {"pieces, removed", true, true, "it was removed"},
  };
  for (const CutCase &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string path = dir.sub("big.bin");
    write_numbered(path, SIZE);
    const std::string original = read_file(path);
    auto f = stream_file(path, SIZE);
    UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_GE(in.get(), 0);
    std::optional<PiecesOnly> pieces;
    if (c.pieces) pieces.emplace();

    SocketPair sp;
    RecordResult result = RecordResult::Sent;
    std::atomic<bool> done{false};
    CaptureFd err;
    std::thread sender([&] {
      result = file_send_record(sp.a, *f, false, false, RecordPayload::disk(in.get(), SIZE));
      done = true;
      ::shutdown(sp.a, SHUT_WR);
    });
    std::string got;
    char buf[65536];
    bool touched = false;
    for (;;) {
      ssize_t r = ::read(sp.b, buf, sizeof buf);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
      if (!touched && got.size() >= (1u << 20)) {
        touched = true;
        EXPECT_EQ(c.remove ? ::unlink(path.c_str()) : ::truncate(path.c_str(), 4 << 20), 0);
        // The kernel copies on from the open file whatever its name does; with
        // the reader held back it cannot finish before the removal is seen.
        if (c.remove && !c.pieces) {
          const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
          while (!done && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
      }
    }
    sender.join();
    const std::string log = err.finish();
    EXPECT_EQ(result, RecordResult::Cut);
    EXPECT_EQ(log, "Error: " + path + " changed while it was sent: " + c.cause + "\n");
    ASSERT_GE(got.size(), 8u);
    EXPECT_EQ(got.substr(0, 8), le64(SIZE));
    EXPECT_LT(got.size(), 8 + SIZE);
    if (!c.remove) {
      EXPECT_EQ(got.size(), 8 + (4u << 20));
    }
    EXPECT_TRUE(got.substr(8) == original.substr(0, got.size() - 8)) << "bytes out of place";
  }
}

// Contents read after the server asked for them: a file removed since it
// was opened gives nothing.
TEST(RecordWriter, ReadingContentsOfARemovedFileFails) {
  TempDir dir;
  const std::string path = dir.sub("f.txt");
  write_file(path, "contents");
  auto f = stream_file(path, 8);
  f->contents = Contents::LoadAfterCheck;
  UniqueFd in = file_open_contents(*f);
  ASSERT_GE(in.get(), 0);
  std::string cause;
  ASSERT_TRUE(file_read_contents(*f, in.get(), &cause)) << cause;
  EXPECT_EQ(f->contents, Contents::InMemory);
  EXPECT_EQ(str(*f->data), "contents");

  auto g = stream_file(path, 8);
  UniqueFd again = file_open_contents(*g);
  ASSERT_EQ(::unlink(path.c_str()), 0);
  EXPECT_FALSE(file_read_contents(*g, again.get(), &cause));
  EXPECT_EQ(cause, "it was removed");
  EXPECT_EQ(g->contents, Contents::OnDisk);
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
      for (std::uint64_t sent = 0; sent < PROBE_SIZE; sent += piece.size())
        send_n_data(sp.a, piece.data(), piece.size());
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

// Opening beneath a source root, with openat2 and with the name-by-name
// walk kernels without it get: a path below the root opens; a link on the
// way or at the end, or a way out, does not.
TEST(FileOpenBeneath, OpensOnlyWhatLiesBeneathWithoutALink) {
  test::TempDir tmp;
  test::write_file(tmp.sub("root/a/b.txt"), "inside");
  test::write_file(tmp.sub("outside/b.txt"), "outside");
  ASSERT_EQ(::symlink("a", tmp.sub("root/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("root/out").c_str()), 0);
  ASSERT_EQ(::symlink("b.txt", tmp.sub("root/a/filelink").c_str()), 0);
  UniqueFd root(::open(tmp.sub("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(root.get(), 0);
  struct Case {
    const char *relative;
    int flags;
    bool opens;
  };
  const Case cases[] = {
      {"a/b.txt", O_RDONLY, true},
      {"a", O_RDONLY | O_DIRECTORY, true},
      {"a//b.txt", O_RDONLY, true},
      {"dirlink/b.txt", O_RDONLY, false},  // a link on the way
      {"out/b.txt", O_RDONLY, false},      // a link out of the tree
      {"a/filelink", O_RDONLY, false},     // a link at the end
      {"dirlink", O_RDONLY | O_DIRECTORY, false},
      {"../outside/b.txt", O_RDONLY, false},  // a way out
      {"a/../../outside/b.txt", O_RDONLY, false},
      {"a/missing", O_RDONLY, false},
  };
  using Open = UniqueFd (*)(int, const std::string &, int);
  const std::pair<const char *, Open> ways[] = {{"openat2", file_open_beneath},
                                                {"by names", file_open_beneath_by_names}};
  for (const auto &[way, open] : ways) {
    for (const Case &c : cases) {
      SCOPED_TRACE(std::string(way) + ": " + c.relative);
      UniqueFd fd = open(root.get(), c.relative, c.flags);
      EXPECT_EQ(fd.get() >= 0, c.opens) << std::strerror(errno);
      if (fd.get() < 0) continue;
      EXPECT_NE(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, 0);
      char buf[16];
      if (!(c.flags & O_DIRECTORY)) {
        EXPECT_EQ(::read(fd.get(), buf, sizeof buf), 6);
        EXPECT_EQ(std::string(buf, 6), "inside");
      }
    }
  }
}

// A File of a tree-mode walk is read beneath its root: the same name turned
// into a link since the walk is not followed, and the line names the file.
TEST(FileOpenBeneath, ContentsOfATreeWalkAreNotReadThroughALink) {
  test::TempDir tmp;
  test::write_file(tmp.sub("root/sub/f.txt"), "inside");
  test::write_file(tmp.sub("outside/f.txt"), "outside");
  auto root = std::make_shared<const UniqueFd>(::open(tmp.sub("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  std::unique_ptr<File> file = file_create(tmp.sub("root/sub/f.txt"));
  file->data->size = 6;
  file->source_root = root;
  file->source_relative = "sub/f.txt";
  EXPECT_TRUE(file_load_data(*file));
  EXPECT_EQ(std::string(reinterpret_cast<const char *>(file->data->bytes()), 6), "inside");

  std::filesystem::rename(tmp.sub("root/sub"), tmp.sub("held"));
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("root/sub").c_str()), 0);
  std::unique_ptr<File> again = file_create(tmp.sub("root/sub/f.txt"));
  again->data->size = 6;
  again->source_root = root;
  again->source_relative = "sub/f.txt";
  test::CaptureFd err;
  EXPECT_LT(file_open_contents(*again).get(), 0);
  const std::string said = err.finish();
  EXPECT_NE(said.find("Could not open the file!: " + tmp.sub("root/sub/f.txt")), std::string::npos) << said;
}

}  // namespace
}  // namespace tarnwell
