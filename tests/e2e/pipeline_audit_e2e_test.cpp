// The threaded pipeline (-m) against the sequential driver over the same
// trees: a source that cannot be read fails both runs alike, with a line
// that gives the cause, and keeps the receiver's files; an awkward tree
// arrives the same either way.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarnwell::test {
namespace {

struct Mode {
  const char *name;
  std::vector<std::string> flags;
};
const Mode MODES[] = {{"sequential", {}}, {"threads", {"-m"}}};

// A source or a part of it that cannot be read. The run fails with 255,
// says what it could not open and why, withholds the manifest, and the
// receiver keeps what it had; what could be read still arrives.
TEST(PipelineAuditE2E, AnUnreadableSourceFailsBothRunsAlikeAndNamesIt) {
  struct Case {
    const char *name;
    void (*prepare)(const Site &site);  // makes the source
    bool unprivileged;                  // permission bits must bind the client
    const char *unopened;               // below src ("" for src itself)
    const char *cause;
    const char *arrives;  // a file below src that must arrive, or null
  };
  const Case cases[] = {
      {"missing root", [](const Site &) {}, false, "", "No such file or directory", nullptr},
      // A regular file is a source of its own now; a FIFO is no directory either.
      {"root is a fifo", [](const Site &s) { ASSERT_EQ(::mkfifo(s.src.c_str(), 0600), 0); }, false, "",
       "Not a directory", nullptr},
      {"root without permission",
       [](const Site &s) {
         write_file(s.src + "/a.txt", "a");
         ASSERT_EQ(::chmod(s.src.c_str(), 0), 0);
       },
       true, "", "Permission denied", nullptr},
      {"subdirectory without permission",
       [](const Site &s) {
         write_file(s.src + "/a.txt", "a");
         write_file(s.src + "/open/b.txt", "b");
         write_file(s.src + "/locked/c.txt", "c");
         ASSERT_EQ(::chmod((s.src + "/locked").c_str(), 0), 0);
       },
       true, "/locked", "Permission denied", "/open/b.txt"},
  };
  for (const Case &c : cases) {
    for (const Mode &m : MODES) {
      SCOPED_TRACE(std::string(c.name) + ", " + m.name);
      Site site;
      c.prepare(site);
      std::vector<std::string> argv = {client_bin()};
      if (c.unprivileged) {
        std::string why;
        argv = unprivileged_client(site.tmp, &why);
        if (argv.empty()) GTEST_SKIP() << why;
      }
      write_file(site.received() + "/kept.txt", "the receiver's own");
      ServerProcess server({}, site.tmp.path());
      ASSERT_TRUE(server.start());
      argv.insert(argv.end(), m.flags.begin(), m.flags.end());
      argv.insert(argv.end(), {"--delete", "--server-port", std::to_string(server.port()), site.src, site.dst});
      const RunResult r = run_program(argv);
      EXPECT_EQ(r.status, 255) << r.err;
      // The threaded walk reads the root itself, with a report of its own.
      const bool own_root_report = !m.flags.empty() && std::string(c.unopened).empty();
      const std::string line = own_root_report
                                   ? std::string("Could not open root directory for parallel scan: ") + c.cause + "\n"
                                   : "Could not open directory: " + site.src + c.unopened + ": " + c.cause + "\n";
      EXPECT_NE(r.err.find(line), std::string::npos) << r.err;
      EXPECT_EQ(read_file(site.received() + "/kept.txt"), "the receiver's own");
      if (c.arrives) {
        EXPECT_EQ(read_file(site.received() + c.arrives), read_file(site.src + c.arrives));
      }
      ::chmod(site.src.c_str(), 0755);
      ::chmod((site.src + "/locked").c_str(), 0755);
    }
  }
}

// More root chunks than the parallel scanner's queue holds, subdirectories
// on every worker, empty files and directories, links and a fifo: both
// runs exit 0 and leave the same tree, the source's regular files with
// their modes and times, and the extras deleted.
TEST(PipelineAuditE2E, AnAwkwardTreeArrivesTheSameEitherWay) {
  Site site;
  for (int i = 0; i < 150; ++i) write_file(site.src + "/r" + std::to_string(i), std::string(i % 7, 'r'), 0640);
  for (int d = 0; d < 9; ++d)
    for (int i = 0; i < 4; ++i)
      write_file(site.src + "/d" + std::to_string(d) + "/sub/f" + std::to_string(i), random_bytes(300 * i, d * 10 + i));
  ASSERT_EQ(::mkdir((site.src + "/d3/empty").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("r1", (site.src + "/link").c_str()), 0);
  ASSERT_EQ(::symlink("..", (site.src + "/d4/up").c_str()), 0);
  ASSERT_EQ(::mkfifo((site.src + "/d5/fifo").c_str(), 0644), 0);
  set_mtime(site.src + "/r3", 1600000000, 0);
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  std::vector<std::vector<std::string>> trees;
  for (const Mode &m : MODES) {
    SCOPED_TRACE(m.name);
    const std::string dst = site.tmp.sub(std::string("dst_") + m.name);
    const std::string received = dst + site.src;
    write_file(received + "/extra", "not in the source");
    std::vector<std::string> flags = m.flags;
    flags.insert(flags.end(), {"-M", "--delete", "--chunk-size", "1"});
    const RunResult r = run_client(flags, server.port(), site.src, dst);
    EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
    EXPECT_FALSE(path_exists(received + "/extra"));
    EXPECT_EQ(read_file(received + "/d7/sub/f3"), read_file(site.src + "/d7/sub/f3"));
    struct stat st {};
    ASSERT_EQ(::stat((received + "/r3").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 1600000000);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(read_file(received + "/link"), read_file(site.src + "/r1"));
    trees.push_back(tree_paths(received));
  }
  ASSERT_EQ(trees.size(), 2u);
  EXPECT_EQ(trees[0], trees[1]);
  // The root's files, each dN with dN/sub and its four files, and the link
  // to a file as that file; no fifo, no loop, no empty directory.
  EXPECT_EQ(trees[0].size(), 150u + 9 * 6 + 1);
}

}  // namespace
}  // namespace tarnwell::test
