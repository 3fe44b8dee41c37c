// The progress line and the --stats summary of the client's transfer
// parts. The line's seconds are given explicitly, so the cases do not
// depend on how fast the machine is.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "chunk.hpp"
#include "chunk_send.hpp"
#include "connection.hpp"
#include "file.hpp"
#include "test_support.hpp"
#include "transfer.hpp"
#include "wire.hpp"

namespace tarnwell {
namespace {

constexpr std::uint64_t MiB = 1048576;

// A stream to write the line to, read back whole.
class Captured {
 public:
  Captured() : file_(std::tmpfile()) {}
  // Closing the stream also deletes it, since tmpfile() gives a file that lives only as long as it
  // is open.
  ~Captured() {
    if (file_) std::fclose(file_);
  }
  std::FILE *stream() const { return file_; }
  // Reads from the start without ending the capture. The flush brings buffered output into the
  // file first, and the seek to the end lets a later write append; C also requires such a
  // repositioning between reading and writing on one stream.
  std::string text() const {
    std::fflush(file_);
    std::string s;
    std::rewind(file_);
    char buf[4096];
    std::size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) s.append(buf, n);
    std::fseek(file_, 0, SEEK_END);
    return s;
  }

 private:
  std::FILE *file_;
};

// The exact text expected, where each R stands for a rate (it depends on
// the clock): "\rSent 1.0 MB  (R MB/s)  ".
std::regex shape_of(const std::string &expected) {
  std::string re;
  for (char ch : expected) {
    // An R in an expected text always turns into a number with one decimal, so these texts cannot
    // hold a literal R. A rate written out, such as 0.0, must match exactly; the branch below
    // escapes its dot so that it does not match any character.
    if (ch == 'R')
      re += "[0-9]+\\.[0-9]";
    else if (std::string_view(".()\\[]{}*+?^$|").find(ch) != std::string_view::npos)
      re += std::string("\\") + ch;
    else
      re += ch;
  }
  return std::regex(re);
}

// One call of sent: the bytes of a chunk that went out, and the second.
struct ChunkOut {
  std::uint64_t bytes;
  // Handed to sent() as the current wall-clock second, so a case can repeat a second, skip some or
  // go backwards without waiting.
  std::time_t second;
};

struct ProgressCase {
  const char *name;
  bool shown;
  std::vector<ChunkOut> chunks;
  int finish;  // -1: no last line; 0: a failed run; 1: a run that succeeded
  const char *expected;
};

// A line is due when a chunk's second is later than that of the last line written; the bytes of
// silent chunks still enter the total. In the second case the chunks at 100, 101 and 104 that come
// first write 1.0, 3.0 and 5.0 MB, and finish() adds the line with 6.0. When the clock goes 200,
// 150, 200, 201, only the first and the last chunk write. In the case beyond 4 GiB, 1.5 MB plus a
// quarter and 1000 bytes is about 1.751, shown as 1.8, and 5 GiB more makes 5121.8.
const ProgressCase PROGRESS_CASES[] = {
    {"chunks within one second: one line, then the last with Done",
     true,
     {{MiB, 100}, {MiB, 100}, {MiB, 100}, {MiB, 100}},
     1,
     "\rSent 1.0 MB  (R MB/s)  \rSent 4.0 MB  (R MB/s)  Done.\n"},
    {"one line for each later second, with the running total",
     true,
     {{MiB, 100}, {MiB, 100}, {MiB, 101}, {MiB, 101}, {MiB, 104}, {MiB, 104}},
     1,
     "\rSent 1.0 MB  (R MB/s)  \rSent 3.0 MB  (R MB/s)  \rSent 5.0 MB  (R MB/s)  "
     "\rSent 6.0 MB  (R MB/s)  Done.\n"},
    {"the first chunk always writes one, and nothing more until it ends",
     true,
     {{MiB, 100}},
     -1,
     "\rSent 1.0 MB  (R MB/s)  "},
    {"a clock set back writes nothing until it passes the last line",
     true,
     {{MiB, 200}, {MiB, 150}, {MiB, 200}, {MiB, 201}},
     -1,
     "\rSent 1.0 MB  (R MB/s)  \rSent 4.0 MB  (R MB/s)  "},
    {"a failed run ends with the last line, without Done",
     true,
     {{MiB, 100}, {MiB, 101}},
     0,
     "\rSent 1.0 MB  (R MB/s)  \rSent 2.0 MB  (R MB/s)  \rSent 2.0 MB  (R MB/s)  \n"},
    {"no chunk at all: only the last line, at no rate", true, {}, 1, "\rSent 0.0 MB  (0.0 MB/s)  Done.\n"},
    {"a failed run without a chunk", true, {}, 0, "\rSent 0.0 MB  (0.0 MB/s)  \n"},
    {"files found unchanged count nothing, but the chunk still writes a line",
     true,
     {{0, 100}, {0, 100}, {0, 102}},
     1,
     "\rSent 0.0 MB  (0.0 MB/s)  \rSent 0.0 MB  (0.0 MB/s)  \rSent 0.0 MB  (0.0 MB/s)  Done.\n"},
    {"megabytes of 1048576 bytes, one decimal, far beyond 4 GiB",
     true,
     {{3 * MiB / 2, 100}, {MiB / 4 + 1000, 101}, {5ull << 30, 102}},
     1,
     "\rSent 1.5 MB  (R MB/s)  \rSent 1.8 MB  (R MB/s)  \rSent 5121.8 MB  (R MB/s)  "
     "\rSent 5121.8 MB  (R MB/s)  Done.\n"},
    {"not shown: nothing, not even the last line", false, {{MiB, 100}, {MiB, 101}}, 1, ""},
};

TEST(Progress, WritesOneLineAWallClockSecondAndTheLastLine) {
  for (const ProgressCase &c : PROGRESS_CASES) {
    SCOPED_TRACE(c.name);
    Captured out;
    Progress p(c.shown, out.stream());
    for (const ChunkOut &chunk : c.chunks) p.sent(chunk.bytes, chunk.second);
    if (c.finish >= 0) p.finish(c.finish == 1);
    // Read while the Progress object is still alive, so the text holds only what sent() and
    // finish() wrote, and nothing a destructor might add.
    const std::string text = out.text();
    // regex_match must cover the whole text, so one line too many fails as surely as a missing
    // one.
    EXPECT_TRUE(std::regex_match(text, shape_of(c.expected))) << "written: " << testing::PrintToString(text);
  }
}

// The rate counts fractions of a second from the start: a run shorter than
// one still shows what it moved, never less than over the whole time the
// test saw.
TEST(Progress, TheRateCountsFractionsOfASecond) {
  Captured out;
  // Taken before the Progress object exists, and the end after finish() returns, so this span
  // contains the one the object measures. Its rates can therefore only be higher than 100 MB over
  // the span seen here.
  const auto before = std::chrono::steady_clock::now();
  Progress p(true, out.stream());
  // The second given here only decides whether a line is due; the rate comes from the time that
  // really passed.
  p.sent(100 * MiB, 100);
  p.finish(true);
  const double seen = std::chrono::duration<double>(std::chrono::steady_clock::now() - before).count();
  const std::string text = out.text();
  const std::regex line(R"(\rSent 100\.0 MB  \(([0-9]+\.[0-9]) MB/s\)  )");
  std::vector<double> rates;
  for (auto it = std::sregex_iterator(text.begin(), text.end(), line); it != std::sregex_iterator(); ++it)
    rates.push_back(std::stod((*it)[1].str()));
  // One rate from the line of the only chunk and one from the last line.
  ASSERT_EQ(rates.size(), 2u) << text;
  // The printed rate is rounded to one decimal and may lie up to 0.05 below the real one. If the
  // test saw 0.5 s, the rate must be at least 200, and a printed 199.95 would still do.
  for (double r : rates) EXPECT_GE(r + 0.05, 100.0 / seen) << text;
  EXPECT_TRUE(text.ends_with("Done.\n")) << text;
}

TEST(TransferStats, TheSummaryHasOneFixedForm) {
  TransferStats s;
  s.ran = true;
  s.scanned = 7;
  s.sent_whole = 2;
  s.sent_delta = 1;
  s.unchanged = 3;
  s.left_out = 1;
  // With the 1200000 bytes sent below, this gives the ratio 2.50 of the expected text.
  s.bytes_read = 3000000;
  s.wire_sent = 1200000;
  s.wire_received = 4096;
  s.elapsed = 1.25;
  StageTimes busy;
  busy[Stage::Scan] = 0.001;
  busy[Stage::Load] = 0.25;
  busy[Stage::Compress] = 0.5;
  // Halfway between two values of three decimals; it is exact in binary, and the expected text has
  // it rounded to the even digit, 0.062.
  busy[Stage::Delta] = 0.0625;
  busy[Stage::Send] = 0.375;
  const char *const head =
      "Stats:\n"
      "  files:    7 scanned, 2 sent whole, 1 sent as delta, 3 unchanged, 1 left out\n"
      "  bytes:    3000000 read, 1200000 sent, 4096 received, ratio 2.50 (read/sent)\n"
      "  elapsed:  1.250 s\n";

  Captured one;
  // A thread without a name gets a plain busy line, with no "thread:" label. The second field is a
  // mask of the stages to print.
  s.threads = {{nullptr, ALL_STAGES, busy}};
  stats_print(one.stream(), s);
  EXPECT_EQ(one.text(), std::string(head) +
                            "  busy:     scan 0.001 s, load 0.250 s, compress 0.500 s, delta 0.062 s, send 0.375 s\n");

  Captured three;
  StageTimes scan;
  scan[Stage::Scan] = 2;
  // The loader and the sender get the same times, with all five stages filled in, so only their
  // masks can explain why the expected lines differ. A stage outside the mask is left out even
  // when it has time on it.
  s.threads = {{"scanner", stage_bit(Stage::Scan), scan},
               {"loader", stage_bit(Stage::Load) | stage_bit(Stage::Compress), busy},
               {"sender", ALL_STAGES & ~stage_bit(Stage::Scan), busy}};
  stats_print(three.stream(), s);
  EXPECT_EQ(three.text(),
            std::string(head) +
                "  busy:     scanner thread: scan 2.000 s\n"
                "  busy:     loader thread: load 0.250 s, compress 0.500 s\n"
                "  busy:     sender thread: load 0.250 s, compress 0.500 s, delta 0.062 s, send 0.375 s\n");

  // Nothing on the wire yet: no ratio to divide by.
  Captured empty;
  // Left at its defaults, so the bytes sent are zero and the ratio has to come out as 0.00 and not
  // as a division by zero.
  TransferStats none;
  stats_print(empty.stream(), none);
  EXPECT_NE(empty.text().find("0 read, 0 sent, 0 received, ratio 0.00 (read/sent)\n"), std::string::npos)
      << empty.text();
}

TEST(TransferStats, StageTimesAddUp) {
  StageTimes a;
  a[Stage::Load] = 1.5;
  StageTimes b;
  b[Stage::Load] = 0.5;
  b[Stage::Send] = 2;
  a += b;
  EXPECT_DOUBLE_EQ(a[Stage::Load], 2.0);
  EXPECT_DOUBLE_EQ(a[Stage::Send], 2.0);
  // Neither side ever set this stage, so it shows that times start at zero and that adding leaves
  // the other stages alone.
  EXPECT_DOUBLE_EQ(a[Stage::Scan], 0.0);
  { StageTimer timer(a, Stage::Scan); }
  // The braces above end the timer's life before this check. An empty block may take no measurable
  // time, so zero is accepted.
  EXPECT_GE(a[Stage::Scan], 0.0);
}

// ---- the chunk sender with entries (tree mode) ------------------------------

std::unique_ptr<File> item(FileKind kind, const char *path, const char *text, bool with_metadata) {
  std::unique_ptr<File> f = file_create(path);
  f->kind = kind;
  // The text argument has two uses: the content of a regular file, or the link target of any other
  // kind. Directories are given an empty one.
  if (kind == FileKind::Regular) {
    const std::size_t n = std::strlen(text);
    f->data = data_create_empty(n);
    std::memcpy(f->data->bytes(), text, n);
    f->data->size = n;
  } else {
    f->link_target = text;
  }
  if (with_metadata) {
    f->metadata = std::make_unique<FileMetadata>();
    // The mode holds the type bits and the permissions together. A hard link falls through to the
    // last branch and looks like a regular file with 0640, which is what its expected entry below
    // carries.
    f->metadata->mode = (kind == FileKind::Directory ? S_IFDIR | 0750
                         : kind == FileKind::Symlink ? S_IFLNK | 0777
                                                     : S_IFREG | 0640);
    // These owner and time values are repeated in the meta helper of the test below; change both
    // together.
    f->metadata->uid = 7;
    f->metadata->gid = 8;
    f->metadata->mtime_sec = 1500000000;
    f->metadata->mtime_nsec = 9;
  }
  return f;
}

// Whatever the scan order, a chunk goes out as its directories and
// symbolic links (in scan order), its regular files as before (records, or
// one batch with -s, without the entries), then its hard links. Entries go
// as ENTRY items and leave the chunk.
TEST(SendChunk, EntriesGoAroundTheRegularFiles) {
  for (bool with_metadata : {false, true}) {
    for (bool batch : {false, true}) {
      SCOPED_TRACE(std::string(with_metadata ? "-M" : "") + (batch ? " -s" : ""));
      Config config;
      config.use_metadata = with_metadata;
      config.use_chunk_serialization = batch;
      const auto make = [&] {
        std::vector<std::unique_ptr<File>> items;
        // The hard link comes first here, ahead of the file it names, and the directories and the
        // symbolic link are mixed with regular files. Sending in scan order would therefore not
        // give the expected bytes.
        items.push_back(item(FileKind::HardLink, "h", "r1", with_metadata));
        items.push_back(item(FileKind::Directory, "d", "", with_metadata));
        items.push_back(item(FileKind::Regular, "r1", "one", with_metadata));
        items.push_back(item(FileKind::Symlink, "s", "../t", with_metadata));
        items.push_back(item(FileKind::Regular, "d/r2", "two", with_metadata));
        items.push_back(item(FileKind::Directory, "d/e", "", with_metadata));
        return chunk_create(std::move(items));
      };
      std::unique_ptr<Chunk> chunk = make();
      // Declared outside the lambda so that the counts can be checked once the bytes are
      // collected.
      ChunkSent sent;
      const std::string got = test::wire_bytes([&](int fd) {
        Client client;
        client.file_descriptor = fd;
        io_buffer_attach(fd);
        sent = send_chunk(client, *chunk, config);
        // The buffer is attached before sending and detached here, and the result of detaching
        // counts towards success along with that of the chunk.
        return io_buffer_detach(fd) && sent.end == RecordResult::Sent;
      });
      // Appends the metadata only in the runs that have it and returns the same wire, so the calls
      // can go on chaining. In each item it stands after the path and before the link target or
      // the content.
      const auto meta = [&](test::Wire &w, std::uint32_t type, std::uint32_t perm) -> test::Wire & {
        return with_metadata ? w.metadata(type | perm, 7, 8, 1500000000, 9) : w;
      };
      test::Wire want;
      // The number after the status tells the kind of entry: 1 for a directory, 2 for a symbolic
      // link, 3 for a hard link. A directory has nothing after its metadata, while both links end
      // with their target.
      meta(want.status(STATUS_ENTRY).u32(1).str("d"), S_IFDIR, 0750);
      meta(want.status(STATUS_ENTRY).u32(2).str("s"), S_IFLNK, 0777).str("../t");
      meta(want.status(STATUS_ENTRY).u32(1).str("d/e"), S_IFDIR, 0750);
      if (batch) {
        // The batch of 1.3.0, of the regular files alone.
        std::vector<std::unique_ptr<File>> regular;
        regular.push_back(item(FileKind::Regular, "r1", "one", with_metadata));
        regular.push_back(item(FileKind::Regular, "d/r2", "two", with_metadata));
        // The expected batch is built by the serializer itself. This test thus checks which files
        // are in the batch and where it stands in the stream, not the layout inside it.
        std::unique_ptr<Data> serialized = chunk_serialize(*chunk_create(std::move(regular)), with_metadata);
        ASSERT_NE(serialized, nullptr);
        want.status(STATUS_CHUNK)
            .str(std::string_view(reinterpret_cast<const char *>(serialized->bytes()), serialized->size));
      } else {
        meta(want.status(STATUS_NEXT).str("r1"), S_IFREG, 0640).str("one");
        meta(want.status(STATUS_NEXT).str("d/r2"), S_IFREG, 0640).str("two");
      }
      meta(want.status(STATUS_ENTRY).u32(3).str("h"), S_IFREG, 0640).str("r1");
      EXPECT_EQ(got, want.bytes());
      // The entries are d, s, d/e and h; the two regular files count as whole, in a batch as well
      // as in single records.
      EXPECT_EQ(sent.entries, 4u);
      EXPECT_EQ(sent.whole, 2u);
      EXPECT_EQ(sent.skipped, 0u);
      // Only r1 and d/r2 are left, since sending took the four entries out of the caller's chunk.
      EXPECT_EQ(chunk->element_count(), 2);
    }
  }
}

}  // namespace
}  // namespace tarnwell
