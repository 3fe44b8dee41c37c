// --delete with filters, through both real programs: what the filters
// leave out (a pattern, a size limit, a pruned directory) stays on the
// receiver, sent before or never sent; --delete-excluded removes it; and a
// server that cannot be told the filters is refused before any file.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <set>
#include <string>
#include <vector>

#include "counting_relay.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

struct Driver {
  const char *name;
  std::vector<std::string> flags;
  bool pattern_file;  // the patterns come from --exclude-from
};

const Driver DRIVERS[] = {
    {"sequential", {}, false},
    {"pipeline", {"-m"}, true},
    {"tree", {"--mirror"}, false},
    {"tree_pipeline", {"--mirror", "-m"}, true},
};

class FilteredDelete : public ::testing::TestWithParam<Driver> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start()) << server_.stderr_text();
    write_file(site_.src + "/keep.txt", "keep");
    write_file(site_.src + "/sub/keep2.txt", "keep too");
    write_file(site_.src + "/skip.log", "a log");
    write_file(site_.src + "/big.bin", std::string(5000, 'b'));
    write_file(site_.src + "/cache/c.txt", "cached");
    write_file(site_.src + "/sub/cache/d.txt", "cached deeper");
  }

  RunResult client(std::vector<std::string> flags) {
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), GetParam().flags.begin(), GetParam().flags.end());
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(server_.port()), site_.src, site_.dst});
    return run_program(argv);
  }

  // The exclusions, either on the command line or from a pattern file with
  // comments and blank lines.
  std::vector<std::string> filters() {
    if (!GetParam().pattern_file) return {"--exclude", "*.log", "--exclude", "cache/", "--max-size", "1000"};
    const std::string file = site_.tmp.sub("patterns");
    write_file(file, "# logs are rebuilt\n\n*.log\r\n#cache/ stays a comment\n\ncache/\n");
    return {"--exclude-from", file, "--max-size", "1000"};
  }

  std::set<std::string> landed() const {
    const std::vector<std::string> paths = tree_paths(site_.received());
    return {paths.begin(), paths.end()};
  }

  Site site_;
  ServerProcess server_;
};

TEST_P(FilteredDelete, WhatTheFiltersLeaveOutSurvivesAndDeleteExcludedRemovesIt) {
  // Everything, once, so that the excluded files were sent before.
  RunResult first = client({});
  ASSERT_EQ(first.status, 0) << first.err << server_.stderr_text();
  const std::string at = site_.received();
  // And some that never were: each excluded by one of the filters, or not.
  write_file(at + "/extra.log", "only here");
  write_file(at + "/huge-extra.bin", std::string(4000, 'h'));
  write_file(at + "/cache/only-here.txt", "only here");
  write_file(at + "/sub/cache/deep/only-here.txt", "only here");
  write_file(at + "/gone.txt", "no longer in the source");
  write_file(at + "/old/gone.txt", "nor this");

  std::vector<std::string> flags = filters();
  flags.push_back("--delete");
  RunResult kept = client(flags);
  ASSERT_EQ(kept.status, 0) << kept.err << server_.stderr_text();
  EXPECT_EQ(landed(),
            (std::set<std::string>{"big.bin", "cache", "cache/c.txt", "cache/only-here.txt", "extra.log",
                                   "huge-extra.bin", "keep.txt", "skip.log", "sub", "sub/cache", "sub/cache/d.txt",
                                   "sub/cache/deep", "sub/cache/deep/only-here.txt", "sub/keep2.txt"}));
  EXPECT_EQ(read_file(at + "/extra.log"), "only here");
  EXPECT_EQ(read_file(at + "/big.bin").size(), 5000u);
  const std::string log = server_.stderr_text();
  EXPECT_NE(log.find("  Deleted: " + at.substr(site_.dst.size() + 1) + "/gone.txt\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Deleted: " + at.substr(site_.dst.size() + 1) + "/extra.log"), std::string::npos) << log;

  flags.back() = "--delete-excluded";
  RunResult removed = client(flags);
  ASSERT_EQ(removed.status, 0) << removed.err << server_.stderr_text();
  EXPECT_EQ(landed(), (std::set<std::string>{"keep.txt", "sub", "sub/keep2.txt"}));
}

INSTANTIATE_TEST_SUITE_P(Drivers, FilteredDelete, ::testing::ValuesIn(DRIVERS),
                         [](const auto &info) { return std::string(info.param.name); });

// A 1.3.0 server cannot be told the filters: --delete with any exclusion
// ends the run after the handshake, before a single byte of the transfer,
// with the line that says what to add. Without --delete nothing is asked.
TEST(FilteredDeleteAgainst130, IsRefusedBeforeAnyByteOfTheTransfer) {
  const std::vector<std::vector<std::string>> cases = {
      {"--delete", "--exclude", "*.log"},     {"--delete", "--exclude", "cache/", "-m"},
      {"--delete", "--include", "*.c"},       {"--delete", "--min-size", "1"},
      {"--delete", "--max-size", "1K", "-m"}, {"--delete", "--incremental", "--exclude", "*.o"},
  };
  for (const std::vector<std::string> &flags : cases) {
    std::string joined;
    for (const auto &f : flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Site site;
    write_file(site.src + "/a.txt", "alpha");
    const StandInRun run = run_against_1_3_0(flags, site.src, site.dst);
    const RunResult &r = run.result;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err,
              "Error: --delete with --exclude, --include, --min-size or --max-size needs a server that takes the "
              "extensions of this version, or it would delete what the filters leave out, and this one does not; "
              "add --delete-excluded to delete that as well; nothing was sent\n");
    EXPECT_TRUE(run.shaken);
    EXPECT_EQ(run.after, 0u);
    EXPECT_FALSE(path_exists(site.received() + "/a.txt"));
  }
}

}  // namespace
}  // namespace tarnwell::test
