// --partial end to end: a large file cut part way (by the fault shim in
// the client, which closes its connection at a chosen byte, or stops the
// client there for the test to kill) is kept by the real server, out of
// the user's tree; a later --incremental --delta run sends only the rest
// and leaves the whole file and no partial. Without --partial the rerun is
// whole and still exact, a partial that was tampered with or replaced by a
// link is never trusted, and a server that speaks 1.3.0 refuses the
// option before any file.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "counting_relay.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

constexpr std::uint64_t MiB = 1048576;
constexpr std::uint64_t BIG = 100 * MiB;
constexpr std::size_t STRETCH = 1 << 20;
constexpr std::int64_t MTIME = 1700000000;
// Where the client's connection is closed on the first run: about 40 %.
// What the server keeps falls short of it by what was still in flight or
// in a piece not yet written (a few MiB at most).
constexpr std::uint64_t CUT_AT = 42 * MiB;

// size bytes at path, written a stretch at a time; stretches listed in
// changed get other bytes of the same length.
void write_big(const std::string &path, std::uint64_t size, const std::vector<std::size_t> &changed = {}) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (std::size_t i = 0; i * STRETCH < size; ++i) {
    const bool other = std::find(changed.begin(), changed.end(), i) != changed.end();
    const std::string piece = random_bytes(STRETCH, static_cast<std::uint32_t>(other ? 900000 + i : i));
    ASSERT_EQ(::write(fd, piece.data(), piece.size()), static_cast<ssize_t>(piece.size()));
  }
  ::close(fd);
  set_mtime(path, MTIME, 0);
}

std::string asan_options() {
  const char *own = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (own ? own : "") + (own && *own ? ":" : "") + "verify_asan_link_order=0";
}

// A real server behind a counting relay; the source holds big.bin.
class PartialE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server_.start());
    relay_ = std::make_unique<CountingRelay>(server_.port());
    ASSERT_TRUE(relay_->start());
    ::mkdir(src_.c_str(), 0755);
    write_big(source(), BIG);
  }

  std::string source() const { return src_ + "/big.bin"; }
  std::string received() const { return dst_ + src_ + "/big.bin"; }
  std::string partial_dir() const { return dst_ + "/.tarnwell-partial"; }

  RunResult run(std::vector<std::string> flags, const std::vector<std::string> &env = {}) {
    relay_->reset();
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(relay_->port()), src_, dst_});
    return run_program(argv, env);
  }

  // The first run, cut at CUT_AT bytes by the client's shim, which closes
  // its connection there or (with kill) stops the client for the test to
  // kill; returns once the server has kept what it had (polled, the server
  // ends the connection in its own time).
  void cut_first_run(const std::vector<std::string> &extra = {}, bool kill = false) {
    std::vector<std::string> flags = {"--partial", "--incremental", "--delta"};
    flags.insert(flags.end(), extra.begin(), extra.end());
    const std::string marker = tmp_.sub("stopped");
    ::unlink(marker.c_str());
    const std::string at = std::to_string(CUT_AT);
    const std::vector<std::string> env = {
        "LD_PRELOAD=" + std::string(TARNWELL_FAULT_SHIM), asan_options(),
        "TARNWELL_FAULT=prog=tarnwell " + (kill ? "stop=write:" + at + " marker=" + marker : "cut=write:" + at)};
    RunResult r;
    std::thread client([&] { r = run(flags, env); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    if (kill) {
      while (!path_exists(marker) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      const pid_t pid = path_exists(marker) ? static_cast<pid_t>(std::stol(read_file(marker))) : -1;
      EXPECT_GT(pid, 0) << "the client never stopped";
      if (pid > 0) ::kill(pid, SIGKILL);
    }
    client.join();
    ASSERT_NE(r.status, 0) << r.err;
    while (kept().empty() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::vector<std::string> names = kept();
    ASSERT_EQ(names.size(), 1u) << server_.stderr_text();
    struct stat st;
    ASSERT_EQ(::stat((partial_dir() + "/" + names[0]).c_str(), &st), 0);
    // Most of what went out before the cut, and no more.
    EXPECT_GT(static_cast<std::uint64_t>(st.st_size), CUT_AT / 2);
    EXPECT_LE(static_cast<std::uint64_t>(st.st_size), CUT_AT);
    EXPECT_FALSE(path_exists(received())) << "a cut file never takes its name";
  }

  // The names in the store's directory of partials.
  std::vector<std::string> kept() const {
    if (!path_exists(partial_dir())) return {};
    return tree_paths(partial_dir());
  }

  TempDir tmp_;
  std::string src_ = tmp_.sub("src");
  std::string dst_ = tmp_.sub("dst");
  ServerProcess server_{{}, tmp_.path()};
  std::unique_ptr<CountingRelay> relay_;
};

// The rerun after a cut, sequential and with the threaded pipelines on both
// sides, with --partial (resumed from the kept bytes) and without (whole):
// either way the file is exact and no partial is left.
TEST_F(PartialE2E, RerunAfterACutResumesOnlyUnderPartial) {
  struct Case {
    const char *name;
    std::vector<std::string> driver;
    std::vector<std::string> rerun;
    bool resumed;
    bool killed = false;  // the client killed rather than its connection closed
  };
  const Case cases[] = {
      {"sequential", {}, {"--partial", "--incremental", "--delta"}, true},
      {"threaded", {"-m"}, {"--partial", "--incremental", "--delta", "-m"}, true},
      {"compressed", {"-c"}, {"--partial", "--incremental", "--delta", "-c"}, true},
      // A partial is resumed above --delta-max too: it is kept to be.
      {"above_delta_max", {}, {"--partial", "--incremental", "--delta", "--delta-max", "80M"}, true},
      {"client_killed", {}, {"--partial", "--incremental", "--delta"}, true, true},
      {"without_partial", {}, {"--incremental", "--delta"}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(dst_);
    cut_first_run(c.driver, c.killed);
    const RunResult r = run(c.rerun);
    ASSERT_EQ(r.status, 0) << r.err << server_.stderr_text();
    EXPECT_TRUE(same_contents(source(), received()));
    if (c.resumed) {
      EXPECT_LT(relay_->client_to_server(), 65 * MiB);
    } else {
      EXPECT_GT(relay_->client_to_server(), BIG);
    }
    EXPECT_TRUE(kept().empty());
    // The user's tree holds the file and its directories, nothing else.
    EXPECT_EQ(tree_paths(dst_ + src_), std::vector<std::string>{"big.bin"});
  }
}

// A --delete run between the cut and the rerun leaves the store's partials
// alone, and the rerun still resumes.
TEST_F(PartialE2E, DeletionLeavesThePartialAlone) {
  cut_first_run();
  const std::string other = tmp_.sub("other");
  write_file(other + "/small.txt", "small");
  std::vector<std::string> argv = {client_bin(), "--delete", "--server-port", std::to_string(relay_->port()),
                                   other,        dst_};
  const RunResult del = run_program(argv);
  ASSERT_EQ(del.status, 0) << del.err;
  EXPECT_EQ(del.err.find(".tarnwell-partial"), std::string::npos) << del.err;
  EXPECT_EQ(kept().size(), 1u);
  const RunResult r = run({"--partial", "--incremental", "--delta"});
  ASSERT_EQ(r.status, 0) << r.err << server_.stderr_text();
  EXPECT_TRUE(same_contents(source(), received()));
  EXPECT_LT(relay_->client_to_server(), 65 * MiB);
  EXPECT_TRUE(kept().empty());
}

// A partial that another connection left with other bytes under the same
// key, or that was swapped for a link (at its name, or the directory's),
// is never taken for the file: the result is exact, a link is never
// followed (the file then goes whole) and what it names is untouched.
TEST_F(PartialE2E, AHostilePartialIsNotTrusted) {
  enum class Plant { OtherBytes, LinkAtName, LinkedDirectory };
  struct Case {
    const char *name;
    Plant plant;
  };
  const Case cases[] = {
      {"other_bytes", Plant::OtherBytes},
      {"link_at_name", Plant::LinkAtName},
      {"linked_directory", Plant::LinkedDirectory},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(dst_);
    write_big(source(), BIG);
    const std::string outside = tmp_.sub("outside");
    remove_tree(outside);
    ASSERT_EQ(::mkdir(outside.c_str(), 0755), 0);
    switch (c.plant) {
      case Plant::OtherBytes: {
        // Another client's file at the same path, size and mtime, with
        // every other stretch of its first part changed, is cut there too.
        write_big(source(), BIG, {1, 3, 5, 7, 9, 11, 13, 15, 17, 19, 21, 23, 25, 27, 29, 31, 33, 35});
        cut_first_run();
        write_big(source(), BIG);
        break;
      }
      case Plant::LinkAtName: {
        cut_first_run();
        // The right bytes, outside the root, named by a link in its place.
        const std::string name = kept().at(0);
        const std::string target = outside + "/copy";
        write_big(target, CUT_AT);
        ASSERT_EQ(::unlink((partial_dir() + "/" + name).c_str()), 0);
        ASSERT_EQ(::symlink(target.c_str(), (partial_dir() + "/" + name).c_str()), 0);
        break;
      }
      case Plant::LinkedDirectory: {
        cut_first_run();
        const std::string name = kept().at(0);
        ASSERT_EQ(::rename((partial_dir() + "/" + name).c_str(), (outside + "/" + name).c_str()), 0);
        ASSERT_EQ(::rmdir(partial_dir().c_str()), 0);
        ASSERT_EQ(::symlink(outside.c_str(), partial_dir().c_str()), 0);
        break;
      }
    }
    const std::vector<std::string> outside_before = tree_paths(outside);
    const RunResult r = run({"--partial", "--incremental", "--delta"});
    ASSERT_EQ(r.status, 0) << r.err << server_.stderr_text();
    EXPECT_TRUE(same_contents(source(), received()));
    if (c.plant != Plant::OtherBytes) {
      EXPECT_GT(relay_->client_to_server(), BIG);
    }
    EXPECT_EQ(tree_paths(outside), outside_before);
    struct stat st;
    if (c.plant == Plant::LinkedDirectory) {
      ASSERT_EQ(::lstat(partial_dir().c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_TRUE(kept().empty());
    }
    ::unlink(partial_dir().c_str());
  }
}

// A server that speaks 1.3.0 cannot keep a partial: --partial ends the run
// after the handshake, before a byte of the transfer, naming the option.
TEST(PartialAgainst130, IsRefusedBeforeAnyFile) {
  const std::vector<std::vector<std::string>> cases = {
      {"--partial"}, {"--partial", "--incremental", "--delta"}, {"--partial", "-m"}};
  for (const std::vector<std::string> &flags : cases) {
    std::string joined;
    for (const auto &f : flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Site site;
    write_file(site.src + "/a.txt", "alpha");
    const StandInRun run = run_against_1_3_0(flags, site.src, site.dst);
    const RunResult &r = run.result;
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error: --partial needs a server that takes the extensions of this version, and this one "
                         "does not; nothing was sent\n"),
              std::string::npos)
        << r.err;
    EXPECT_TRUE(run.shaken);
    EXPECT_EQ(run.after, 0u);
    EXPECT_FALSE(path_exists(site.received() + "/a.txt"));
  }
}

}  // namespace
}  // namespace tarnwell::test
