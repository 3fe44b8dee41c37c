// Sources as a newcomer gives them: one regular file, or several sources in
// one run, each rebuilt beneath the destination as it would be alone.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarnwell::test {
namespace {

std::size_t count_of(const std::string &text, const std::string &part) {
  std::size_t n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

mode_t mode_of(const std::string &path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

struct Mode {
  const char *name;
  std::vector<std::string> flags;
};
const Mode MODES[] = {
    {"sequential", {}},
    {"threaded", {"-m"}},
    {"mirror", {"--mirror"}},
    {"incremental", {"--incremental", "--delta"}},
};

// A regular file is sent alone, by the path given, with its contents and
// (with -M) its mode; nothing else of its directory travels. Sent again
// under --incremental it is found unchanged.
TEST(SourcesE2E, ASingleFileIsSentOnItsOwn) {
  for (const Mode &m : MODES) {
    SCOPED_TRACE(m.name);
    Site site;
    const std::string file = site.src + "/notes/todo.txt";
    write_file(file, random_bytes(70000, 3), 0640);
    write_file(site.src + "/notes/other.txt", "not asked for");
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> flags = m.flags;
    flags.insert(flags.end(), {"-M", "--stats"});
    RunResult r = run_client(flags, server.port(), file, site.dst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(site.dst + file), read_file(file));
    EXPECT_EQ(mode_of(site.dst + file), 0640u);
    EXPECT_EQ(tree_paths(site.received()), (std::vector<std::string>{"notes", "notes/todo.txt"}));
    EXPECT_NE(r.out.find("files:    1 scanned, 1 sent whole"), std::string::npos) << r.out;

    flags.push_back("--incremental");
    r = run_client(flags, server.port(), file, site.dst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("0 sent whole, 0 sent as delta, 1 unchanged"), std::string::npos) << r.out;
  }
}

// Every argument but the last is a source: a directory and a file arrive
// where each would alone, over one connection, with one summary and one
// view of the whole run.
TEST(SourcesE2E, SeveralSourcesEachArriveAsTheyWouldAlone) {
  for (const Mode &m : MODES) {
    SCOPED_TRACE(m.name);
    Site site;
    write_file(site.src + "/photos/a.jpg", random_bytes(5000, 1));
    write_file(site.src + "/photos/2024/b.jpg", random_bytes(9000, 2));
    write_file(site.src + "/doc.txt", "the document\n");
    write_file(site.src + "/left/alone.txt", "not named");
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), m.flags.begin(), m.flags.end());
    argv.insert(argv.end(), {"--stats", "--info=progress2", "--server-port", std::to_string(server.port()),
                             site.src + "/photos", site.src + "/doc.txt", site.dst});
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src + "/photos", site.received() + "/photos"), "");
    EXPECT_EQ(read_file(site.received() + "/doc.txt"), "the document\n");
    EXPECT_FALSE(path_exists(site.received() + "/left"));
    EXPECT_EQ(count_of(r.out, "Stats:\n"), 1u) << r.out;
    // Two photos and the document; with --mirror the directory named as a
    // source and its subdirectory too.
    const std::string files = m.name == std::string("mirror") ? "5" : "3";
    EXPECT_NE(r.out.find("files:    " + files + " scanned"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("Done: 14013 of 14013 bytes, " + files + " of " + files + " files, 100%"), std::string::npos)
        << r.err;
    EXPECT_EQ(count_of(r.err, "Done:"), 1u) << r.err;
  }
}

// A source that cannot be read fails the run, and the sources after it
// are still sent; a server that cannot be reached is tried once, with
// status 1 and one set of lines.
TEST(SourcesE2E, OneExitStatusForTheWholeRun) {
  Site site;
  write_file(site.src + "/b/x.txt", "x");
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  std::vector<std::string> argv = {client_bin(),          "--server-port", std::to_string(server.port()),
                                   site.src + "/missing", site.src + "/b", site.dst};
  RunResult r = run_program(argv);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Could not open directory: " + site.src + "/missing: No such file or directory\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(site.received() + "/b/x.txt"), "x");

  argv = {client_bin(), "--server-port", std::to_string(free_port()), site.src + "/b", site.src + "/b", site.dst};
  r = run_program(argv);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(count_of(r.err, "Could not connect to Server!"), 1u) << r.err;
}

// --delete keeps only what the one manifest names, so it is refused before
// anything starts where that would take what another source sent, or
// everything beside a single file.
TEST(SourcesE2E, DeleteIsRefusedWhereItWouldTakeTooMuch) {
  Site site;
  write_file(site.src + "/a/x.txt", "x");
  write_file(site.src + "/f.txt", "f");
  write_file(site.received() + "/kept.txt", "the receiver's own");
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  const std::string port = std::to_string(server.port());
  struct Case {
    std::vector<std::string> sources;
    std::string line;
  };
  const Case cases[] = {
      {{site.src + "/a", site.src + "/f.txt"},
       "Error: --delete takes one source at a time; run once for each source\n"},
      {{site.src + "/f.txt"}, "Error: --delete needs a directory as the source; " + site.src + "/f.txt is a file\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.line);
    std::vector<std::string> argv = {client_bin(), "--delete", "--server-port", port};
    argv.insert(argv.end(), c.sources.begin(), c.sources.end());
    argv.push_back(site.dst);
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.line);
    EXPECT_EQ(read_file(site.received() + "/kept.txt"), "the receiver's own");
    EXPECT_FALSE(path_exists(site.received() + "/a"));
    EXPECT_FALSE(path_exists(site.received() + "/f.txt"));
  }
}

// A --delta run names each file it sends whole for being above
// --delta-max, with the option; with --stats, one line counts them.
TEST(SourcesE2E, AFileAboveDeltaMaxIsNamedWhenItGoesWhole) {
  Site site;
  write_file(site.src + "/big.bin", random_bytes(40000, 5));
  write_file(site.src + "/small.bin", random_bytes(12000, 6));
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  const std::vector<std::string> delta = {"--incremental", "--delta", "--delta-max", "32K"};
  RunResult r = run_client(delta, server.port(), site.src, site.dst);
  ASSERT_EQ(r.status, 0) << r.err;
  // Both changed: the small one goes as a delta, the big one whole.
  write_file(site.src + "/big.bin", random_bytes(40000, 5) + "more");
  write_file(site.src + "/small.bin", random_bytes(12000, 6) + "more");
  r = run_client(delta, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Note: " + site.src +
                       "/big.bin (40004 bytes) went whole: it is above --delta-max (32768 bytes); a larger "
                       "--delta-max lets it go as a delta\n");
  EXPECT_EQ(compare_trees(site.src, site.received()), "");

  std::vector<std::string> counted = delta;
  counted.insert(counted.end(), {"--stats", "-m"});
  write_file(site.src + "/big.bin", random_bytes(40000, 5) + "again");
  r = run_client(counted, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err,
            "Note: 1 file(s) went whole: they are above --delta-max (32768 bytes); a larger --delta-max lets them go "
            "as deltas\n");
  EXPECT_NE(r.out.find("1 sent whole, 0 sent as delta, 1 unchanged"), std::string::npos) << r.out;

  // Without --delta nothing is said.
  write_file(site.src + "/big.bin", random_bytes(40000, 5) + "plain");
  r = run_client({"--incremental", "--delta-max", "32K"}, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tarnwell::test
