// The whole-run view's figures and lines, and its counters fed from several
// threads at once.

#include "progress.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "chunk.hpp"
#include "file.hpp"

namespace tarnwell {
namespace {

ProgressFigures figures(std::uint64_t files_found, std::uint64_t bytes_found, std::uint64_t files_done,
                        std::uint64_t bytes_done, bool over, double seconds = 2) {
  ProgressFigures f;
  f.files_found = files_found;
  f.bytes_found = bytes_found;
  f.files_done = files_done;
  f.bytes_done = bytes_done;
  f.scan_over = over;
  f.seconds = seconds;
  return f;
}

// By bytes, rounded down; 100 only when everything found is done and the
// walk is over; never above 100, even when more is counted done than found.
TEST(ProgressView, PercentNeverPassesAHundredNorReachesItEarly) {
  struct Case {
    ProgressFigures f;
    int percent;
  };
  const Case cases[] = {
      {figures(0, 0, 0, 0, false), 0},
      {figures(0, 0, 0, 0, true), 100},  // an empty tree is done at once
      {figures(4, 1000, 1, 250, true), 25},
      {figures(4, 1000, 3, 999, true), 99},
      {figures(4, 1000, 4, 1000, false), 99},  // the walk may find more
      {figures(4, 1000, 3, 1000, true), 99},   // a file of no bytes still to go
      {figures(4, 1000, 4, 1000, true), 100},
      {figures(4, 1000, 9, 5000, true), 100},
      {figures(3, 0, 1, 0, true), 33},  // no bytes at all: by files
      {figures(2, UINT64_MAX, 1, UINT64_MAX / 2, true), 49},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(progress_view_line(c.f, ProgressLine::Drawn));
    EXPECT_EQ(progress_percent(c.f), c.percent);
  }
}

TEST(ProgressView, LinesShowDoneOfFoundRateAndTimeLeft) {
  EXPECT_EQ(progress_view_line(figures(10, 4 << 20, 5, 1 << 20, false, 2), ProgressLine::Drawn),
            "  1.0 MB / 4.0 MB   25%  512.0 kB/s  ETA 0:00:06  files 5/10 (still scanning)");
  EXPECT_EQ(progress_view_line(figures(10, 4 << 20, 10, 4 << 20, true, 4), ProgressLine::Drawn),
            "  4.0 MB / 4.0 MB  100%  1.0 MB/s  ETA 0:00:00  files 10/10");
  // Nothing moved yet: no rate, no time left to tell.
  EXPECT_EQ(progress_view_line(figures(1, 500, 0, 0, false, 0), ProgressLine::Drawn),
            "  0 B / 500 B    0%  0 B/s  ETA -:--:--  files 0/1 (still scanning)");
  EXPECT_EQ(progress_view_line(figures(7, 123456789, 7, 123456789, true, 3725), ProgressLine::Done),
            "Done: 123456789 of 123456789 bytes, 7 of 7 files, 100%, 32.4 kB/s, 1:02:05");
  EXPECT_EQ(progress_view_line(figures(4, 3000, 2, 1000, false, 1), ProgressLine::Stopped),
            "Stopped: 1000 of 3000 bytes, 2 of 4 files, 33%, 1000 B/s, 0:00:01");
  // Done is never shown above found.
  EXPECT_EQ(progress_view_line(figures(1, 10, 3, 99, true, 1), ProgressLine::Done),
            "Done: 10 of 10 bytes, 1 of 1 files, 100%, 99 B/s, 0:00:01");
}

std::unique_ptr<Chunk> chunk_of(const std::vector<std::pair<FileKind, std::size_t>> &items) {
  std::vector<std::unique_ptr<File>> files;
  for (const auto &[kind, size] : items) {
    std::unique_ptr<File> f = file_create("p" + std::to_string(files.size()));
    f->kind = kind;
    f->data->size = size;
    files.push_back(std::move(f));
  }
  files.push_back(nullptr);  // a slot dropped counts for nothing
  return chunk_create(std::move(files));
}

// Entries count as files; only regular files (with or without holes) bring bytes.
TEST(ProgressView, AChunkCountsItsEntriesAndTheBytesOfItsRegularFiles) {
  std::unique_ptr<Chunk> chunk =
      chunk_of({{FileKind::Regular, 100}, {FileKind::Directory, 4096}, {FileKind::Regular, 7}, {FileKind::Symlink, 3}});
  const ProgressCount c = progress_count(*chunk);
  EXPECT_EQ(c.files, 4u);
  EXPECT_EQ(c.bytes, 107u);
}

// The chunk in flight counts as far as the connection moved, never all of
// it; done() then counts it whole, and the total never goes back.
TEST(ProgressView, TheChunkInFlightCountsAsTheConnectionMoves) {
  auto wire = std::make_shared<WireCounters>();
  wire->sent = 5000;
  ProgressView view(false);
  view.watch(wire);
  view.found(1, 1000);
  view.begin(1000);
  EXPECT_EQ(view.figures().bytes_done, 0u);
  wire->sent = 5400;
  EXPECT_EQ(view.figures().bytes_done, 400u);
  wire->sent = 9000;  // framing, or another file's bytes: still not done
  EXPECT_EQ(view.figures().bytes_done, 999u);
  view.done(1, 1000);
  EXPECT_EQ(view.figures().bytes_done, 1000u);
  EXPECT_EQ(view.figures().files_done, 1u);
}

// Several threads add at once (the -m pipeline): no count is lost, and the
// final line, written once, in a file, has the totals.
TEST(ProgressView, CountsFromSeveralThreadsAddUpAndTheFinalLineIsWrittenOnce) {
  std::FILE *out = std::tmpfile();
  ASSERT_NE(out, nullptr);
  {
    ProgressView view(true, out);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
      threads.emplace_back([&view] {
        for (int i = 0; i < 10000; ++i) {
          view.found(1, 3);
          view.done(1, 3);
        }
      });
    for (std::thread &t : threads) t.join();
    view.scan_over();
    view.finish(true);
    view.finish(false);
  }
  std::rewind(out);
  std::string text;
  char buf[4096];
  while (std::size_t n = std::fread(buf, 1, sizeof buf, out)) text.append(buf, n);
  std::fclose(out);
  // Lines a slow machine drew in between come first, each newline-ended.
  const std::regex shape("(  [^\r\n]*\n)*Done: 120000 of 120000 bytes, 40000 of 40000 files, 100%, [^\r\n]*\n");
  EXPECT_TRUE(std::regex_match(text, shape)) << text;
}

// A file with holes (-S, --mirror) is a regular file: its size counts, as it
// does in --stats and without -S, so a tree of sparse images does not show
// "0 of 0 bytes".
TEST(ProgressView, AFileWithHolesBringsItsSize) {
  std::unique_ptr<Chunk> chunk =
      chunk_of({{FileKind::Sparse, 10485762}, {FileKind::Regular, 6}, {FileKind::HardLink, 10485762}});
  const ProgressCount c = progress_count(*chunk);
  EXPECT_EQ(c.files, 3u);
  EXPECT_EQ(c.bytes, 10485768u);
}

}  // namespace
}  // namespace tarnwell
