// --stats of the real client against the real server on a known tree: the
// file counts are exact, the bytes read are the sizes of what went out, and
// the bytes on the wire are exactly what a relay between the two counted.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <regex>
#include <string>
#include <vector>

#include "counting_relay.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

// The summary, read back from standard output.
struct Summary {
  bool found = false;
  std::uint64_t scanned = 0, whole = 0, delta = 0, unchanged = 0, left_out = 0;
  std::uint64_t read = 0, sent = 0, received = 0;
  std::string ratio;
  std::vector<std::string> busy;  // each busy line after its label
};

Summary summary_of(const std::string &out) {
  Summary s;
  const std::regex shape(
      "Stats:\\n"
      "  files:    ([0-9]+) scanned, ([0-9]+) sent whole, ([0-9]+) sent as delta, ([0-9]+) unchanged, "
      "([0-9]+) left out\\n"
      "  bytes:    ([0-9]+) read, ([0-9]+) sent, ([0-9]+) received, ratio ([0-9]+\\.[0-9]{2}) \\(read/sent\\)\\n"
      "  elapsed:  [0-9]+\\.[0-9]{3} s\\n"
      "((  busy:     [^\\n]*\\n)+)");
  std::smatch m;
  if (!std::regex_match(out, m, shape)) return s;
  s.found = true;
  std::uint64_t *fields[] = {&s.scanned, &s.whole, &s.delta, &s.unchanged, &s.left_out, &s.read, &s.sent, &s.received};
  for (std::size_t i = 0; i < std::size(fields); ++i) *fields[i] = std::stoull(m[i + 1].str());
  s.ratio = m[9].str();
  const std::string busy = m[10].str();
  for (std::size_t at = 0; at < busy.size();) {
    const std::size_t end = busy.find('\n', at);
    s.busy.push_back(busy.substr(at + 12, end - at - 12));
    at = end + 1;
  }
  return s;
}

// Seconds as the summary writes them.
const char *const SECONDS = "[0-9]+\\.[0-9]{3} s";

std::string stages(std::initializer_list<const char *> names) {
  std::string s;
  for (const char *n : names) s += std::string(s.empty() ? "" : ", ") + n + " " + SECONDS;
  return s;
}

class StatsE2E : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    relay_ = std::make_unique<CountingRelay>(server_.port());
    ASSERT_TRUE(relay_->start());
    // Five files, 1,178,583 bytes; one is empty.
    add("a.txt", "alpha\n", 1500000000);
    add("empty", "", 1500000001);
    add("sub/b.bin", random_bytes(100000, 1), 1500000002);
    add("sub/photo.jpg", random_bytes(30000, 2), 1500000003);
    add("sub/deeper/c.bin", random_bytes(1 << 20, 3), 1500000004);
  }

  void add(const std::string &rel, const std::string &contents, std::int64_t mtime) {
    write_file(src_ + "/" + rel, contents);
    set_mtime(src_ + "/" + rel, mtime, 0);
  }

  // One run with --stats and the driver's flags; the summary, checked against
  // the relay and for the driver's busy lines.
  Summary run(std::vector<std::string> flags) {
    flags.insert(flags.begin(), "--stats");
    flags.insert(flags.end(), GetParam().begin(), GetParam().end());
    relay_->reset();
    RunResult r = run_client(flags, relay_->port(), src_, dst_);
    EXPECT_EQ(r.status, 0) << r.err;
    Summary s = summary_of(r.out);
    EXPECT_TRUE(s.found) << r.out;
    EXPECT_EQ(s.sent, relay_->client_to_server());
    EXPECT_EQ(s.received, relay_->server_to_client());
    char ratio[64];
    std::snprintf(ratio, sizeof ratio, "%.2f", static_cast<double>(s.read) / static_cast<double>(s.sent));
    EXPECT_EQ(s.ratio, ratio);
    const bool threaded = !GetParam().empty();
    if (threaded) {
      EXPECT_EQ(s.busy.size(), 3u) << r.out;
      if (s.busy.size() == 3) {
        EXPECT_TRUE(std::regex_match(s.busy[0], std::regex("scanner thread: " + stages({"scan"})))) << s.busy[0];
        EXPECT_TRUE(std::regex_match(s.busy[1], std::regex("loader thread: " + stages({"load", "compress"}))))
            << s.busy[1];
        EXPECT_TRUE(
            std::regex_match(s.busy[2], std::regex("sender thread: " + stages({"load", "compress", "delta", "send"}))))
            << s.busy[2];
      }
    } else {
      EXPECT_EQ(s.busy.size(), 1u) << r.out;
      if (s.busy.size() == 1) {
        EXPECT_TRUE(std::regex_match(s.busy[0], std::regex(stages({"scan", "load", "compress", "delta", "send"}))))
            << s.busy[0];
      }
    }
    return s;
  }

  TempDir tmp_;
  std::string src_ = tmp_.sub("src");
  std::string dst_ = tmp_.sub("dst");
  ServerProcess server_{{}, tmp_.path()};
  std::unique_ptr<CountingRelay> relay_;
};

TEST_P(StatsE2E, CountsAreExactOverAFirstCopyAndIncrementalPasses) {
  constexpr std::uint64_t TOTAL = 6 + 0 + 100000 + 30000 + (1 << 20);

  Summary first = run({"--incremental"});
  EXPECT_EQ(first.scanned, 5u);
  EXPECT_EQ(first.whole, 5u);
  EXPECT_EQ(first.delta, 0u);
  EXPECT_EQ(first.unchanged, 0u);
  EXPECT_EQ(first.left_out, 0u);
  EXPECT_EQ(first.read, TOTAL);
  EXPECT_GT(first.sent, TOTAL);  // contents and framing, uncompressed

  // Nothing changed: every file is checked and found unchanged, nothing read.
  Summary same = run({"--incremental"});
  EXPECT_EQ(same.scanned, 5u);
  EXPECT_EQ(same.whole, 0u);
  EXPECT_EQ(same.unchanged, 5u);
  EXPECT_EQ(same.read, 0u);
  EXPECT_EQ(same.ratio, "0.00");

  // One file grows and gets a new mtime: it alone goes, whole.
  add("a.txt", "alpha beta\n", 1600000000);
  Summary one = run({"--incremental"});
  EXPECT_EQ(one.scanned, 5u);
  EXPECT_EQ(one.whole, 1u);
  EXPECT_EQ(one.delta, 0u);
  EXPECT_EQ(one.unchanged, 4u);
  EXPECT_EQ(one.read, 11u);

  // A small edit of the large file: it goes as a delta, read whole, and far
  // fewer bytes cross than it holds.
  std::string c = read_file(src_ + "/sub/deeper/c.bin");
  for (std::size_t i = 0; i < 64; ++i) c[500000 + i] = static_cast<char>(c[500000 + i] ^ 0x5A);
  add("sub/deeper/c.bin", c, 1600000001);
  Summary delta = run({"--incremental", "--delta"});
  EXPECT_EQ(delta.scanned, 5u);
  EXPECT_EQ(delta.whole, 0u);
  EXPECT_EQ(delta.delta, 1u);
  EXPECT_EQ(delta.unchanged, 4u);
  EXPECT_EQ(delta.read, 1u << 20);
  EXPECT_LT(delta.sent, (1u << 20) / 10);
  EXPECT_EQ(read_file(dst_ + src_ + "/sub/deeper/c.bin"), c);
}

// Compression shows in the ratio: text read is far more than what is sent.
TEST_P(StatsE2E, CompressionShowsInTheRatio) {
  std::string text;
  while (text.size() < 200000) text += "the quick brown fox jumps over the lazy dog\n";
  add("sub/text.txt", text, 1500000005);
  Summary s = run({"-c"});
  EXPECT_EQ(s.scanned, 6u);
  EXPECT_EQ(s.whole, 6u);
  EXPECT_EQ(s.read, 6 + 100000 + 30000 + (1u << 20) + text.size());
  EXPECT_LT(s.sent, s.read);
  EXPECT_EQ(compare_trees(src_, dst_ + src_), "");
}

// With -f the kernel copies the contents: the connection counts them too.
TEST_P(StatsE2E, KernelCopiesAreCountedOnTheWire) {
  Summary s = run({"-f"});
  EXPECT_EQ(s.scanned, 5u);
  EXPECT_EQ(s.whole, 5u);
  EXPECT_EQ(s.read, 6 + 100000 + 30000 + (1u << 20));
  EXPECT_GT(s.sent, s.read);
  EXPECT_EQ(compare_trees(src_, dst_ + src_), "");
}

INSTANTIATE_TEST_SUITE_P(Drivers, StatsE2E,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-m"}),
                         [](const auto &info) { return info.param.empty() ? "sequential" : "threaded"; });

// Without a transfer there is nothing to sum up: a dry run prints only its
// listing, and a run that never connects only its error.
TEST(StatsE2E, NoSummaryWithoutATransfer) {
  Site site;
  write_file(site.src + "/f", "x");
  for (const std::vector<std::string> &flags :
       {std::vector<std::string>{"--stats", "-n"}, std::vector<std::string>{"--stats", "-n", "-m"}}) {
    RunResult r = run_client(flags, free_port(), site.src, site.dst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("Stats:"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("Dry run: files to be transferred\n"), std::string::npos) << r.out;
  }
  RunResult refused = run_client({"--stats"}, free_port(), site.src, site.dst);
  EXPECT_EQ(refused.status, 1) << refused.err;
  EXPECT_EQ(refused.out, "");
}

}  // namespace
}  // namespace tarnwell::test
