// The client's threaded pipeline (-m) end to end against the real server:
// every mode arrives whole, the dry run lists what the sequential walk
// lists, and a failed connection or a server gone mid-transfer ends the run
// promptly with status 255.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "counting_relay.hpp"
#include "file.hpp"
#include "check.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

// Files at the root and in six subdirectories (more than the scanner's
// workers), one above the size at which reads and writes overlap.
void write_tree(const std::string &root) {
  for (int i = 0; i < 12; ++i)
    write_file(root + "/root" + std::to_string(i) + ".txt", std::string(100 + i * 300, 'a' + i), 0640);
  write_file(root + "/empty", "", 0600);
  for (int d = 0; d < 6; ++d) {
    const std::string dir = root + "/dir" + std::to_string(d);
    for (int i = 0; i < 15; ++i)
      write_file(dir + "/f" + std::to_string(i), random_bytes(500 + 97 * i, d * 100 + i), 0604);
    write_file(dir + "/deeper/g.bin", random_bytes(20000, d), 0755);
  }
  write_file(root + "/dir2/large.bin", random_bytes(6u << 20, 77));
  set_mtime(root + "/root0.txt", 1500000000, 0);
}

// Edits for a second, incremental run: a change inside a file, an append,
// a new file and a mode change.
void edit_tree(const std::string &root) {
  std::string g = read_file(root + "/dir3/deeper/g.bin");
  g.replace(9000, 8, "CHANGED!");
  write_file(root + "/dir3/deeper/g.bin", g, 0755);
  set_mtime(root + "/dir3/deeper/g.bin", 1700000000, 0);
  write_file(root + "/root1.txt", read_file(root + "/root1.txt") + "more\n", 0640);
  set_mtime(root + "/root1.txt", 1700000100, 0);
  write_file(root + "/dir5/new.txt", "new\n");
  ASSERT_EQ(::chmod((root + "/root2.txt").c_str(), 0600), 0);
  set_mtime(root + "/root2.txt", 1700000200, 0);
}

TEST(PipelineE2E, TreesArriveWholeInEveryMode) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool metadata;
    bool second_run;  // edit the source and run again
    bool delete_extras;
  };
  const Case cases[] = {
      {"plain", {"-m"}, false, false, false},
      {"compress_metadata", {"-m", "-c", "-M"}, true, false, false},
      {"batch", {"-m", "-s"}, false, false, false},
      {"small chunks", {"-m", "--chunk-size", "4096"}, false, false, false},
      {"incremental_delta", {"-m", "-M", "--incremental", "--delta", "--delta-block", "1024"}, true, true, false},
      {"delete", {"-m", "--delete"}, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_tree(site.src);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    RunResult r = run_client(c.flags, server.port(), site.src, site.dst);
    ASSERT_EQ(r.status, 0) << r.err << server.stderr_text();
    EXPECT_EQ(compare_trees(site.src, site.received(), c.metadata, c.metadata), "");
    if (!c.second_run) continue;
    edit_tree(site.src);
    if (c.delete_extras) {
      ASSERT_EQ(::unlink((site.src + "/dir4/f3").c_str()), 0);
      write_file(site.received() + "/extra.txt", "not in the source");
      write_file(site.received() + "/dir0/gone/file", "nor this");
    }
    r = run_client(c.flags, server.port(), site.src, site.dst);
    EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
    EXPECT_EQ(compare_trees(site.src, site.received(), c.metadata, c.metadata), "");
  }
}

TEST(PipelineE2E, DryRunListsWhatTheSequentialWalkLists) {
  Site site;
  write_tree(site.src);
  const int nobody = free_port();
  const RunResult sequential = run_client({"--dry-run"}, nobody, site.src, site.dst);
  const RunResult threaded = run_client({"-m", "--dry-run"}, nobody, site.src, site.dst);
  EXPECT_EQ(sequential.status, 0) << sequential.err;
  EXPECT_EQ(threaded.status, 0) << threaded.err;
  EXPECT_EQ(threaded.out, sequential.out);
  EXPECT_NE(threaded.out.find("Total: "), std::string::npos);
}

// With nobody listening the scanner is still walking a large tree when the
// sender gives up; the run must end at once, not wait for queues to drain.
TEST(PipelineE2E, NoServerListeningEndsTheRunWith255) {
  Site site;
  for (int d = 0; d < 50; ++d)
    for (int i = 0; i < 1000; ++i) write_file(site.src + "/d" + std::to_string(d) + "/" + std::to_string(i), "x");
  const RunResult r = run_client({"-m", "--chunk-size", "1"}, free_port(), site.src, site.dst);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Error: could not connect to server\n"), std::string::npos) << r.err;
}

// A server that ends the transfer its own way: every row fails the run with
// 255 and nothing hangs.
TEST(PipelineE2E, AServerThatFailsTheTransferFailsTheRun) {
  struct Case {
    const char *name;
    std::function<void(int)> script;
    const char *says;  // a line the client must print, or null
  };
  const Case cases[] = {
      {"closes after the handshake and a few records",
       [](int fd) {
         std::unique_ptr<Config> config = config_receive(fd);
         char buf[4096];
         if (config) (void)receive_n_data(fd, buf, sizeof buf);
       },
       // Whether a record or the wait for the answer meets the close depends
       // on how much the socket buffers took.
       nullptr},
      {"answers ERROR to FINISHED",
       [](int fd) {
         std::unique_ptr<Config> config = config_receive(fd);
         if (!config) return;
         Status s;
         while (receive_status(fd, &s) && s == STATUS_NEXT)
           if (!file_receive(*config, fd)) return;
         if (s == STATUS_FINISHED) send_status(fd, STATUS_ERROR);
       },
       "Error: the server could not write some files; its log names them"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_tree(site.src);
    ScriptedPeer peer(c.script);
    ASSERT_TRUE(peer.start());
    const RunResult r = run_client({"-m"}, peer.port(), site.src, site.dst);
    peer.join();
    EXPECT_EQ(r.status, 255) << r.err;
    if (c.says) {
      EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
  }
}

// A file that cannot be read when the loader comes to it stays in the
// manifest: the receiver keeps its copy, deletes the real extras, and the
// run fails. Permission bits make the read fail with no race against the scan.
TEST(PipelineE2E, AFileThatCannotBeLoadedKeepsTheReceiversCopy) {
  Site site;
  write_file(site.src + "/a.txt", "first");
  write_file(site.src + "/sub/locked.txt", "secret", 0000);
  std::string why;
  std::vector<std::string> argv = unprivileged_client(site.tmp, &why);
  if (argv.empty()) GTEST_SKIP() << why;
  write_file(site.received() + "/sub/locked.txt", "the receiver's copy");
  write_file(site.received() + "/extra.txt", "not in the source");
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  argv.insert(argv.end(), {"-m", "--delete", "--server-port", std::to_string(server.port()), site.src, site.dst});
  const RunResult r = run_program(argv);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Failed to load file data: " + site.src + "/sub/locked.txt"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(site.received() + "/a.txt"), "first");
  EXPECT_EQ(read_file(site.received() + "/sub/locked.txt"), "the receiver's copy");
  EXPECT_FALSE(path_exists(site.received() + "/extra.txt"));
}

// Threads that cannot all be started: the pipeline reports it, stops the
// ones already running and ends with status 1 instead of waiting on them.
// A process limit for the unprivileged user makes thread creation fail at
// the first thread, or at the second while the first still reads a root of
// 2,000 files.
TEST(PipelineE2E, ThreadsThatCannotStartEndTheRunWithStatusOne) {
  // Run as the tests' own user, the limit would count all of its processes.
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run the client as a user of its own";
  Site site;
  for (int i = 0; i < 2000; ++i) write_file(site.src + "/" + std::to_string(i), "x");
  std::string why;
  // A user of its own: the limit counts every process of the user, and other
  // tests run programs as the usual unprivileged one at the same time.
  std::vector<std::string> client = unprivileged_client(site.tmp, &why, 64123);
  if (client.empty()) GTEST_SKIP() << why;
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  for (int tasks : {1, 2}) {
    SCOPED_TRACE(std::to_string(tasks) + " task(s) allowed");
    std::vector<std::string> argv = {"/usr/bin/prlimit", "--nproc=" + std::to_string(tasks), "--"};
    argv.insert(argv.end(), client.begin(), client.end());
    argv.insert(argv.end(), {"-m", "--server-port", std::to_string(server.port()), site.src, site.dst});
    // The leak checker needs a thread of its own at exit, which the limit
    // would refuse it.
    const RunResult r = run_program(argv, {"ASAN_OPTIONS=detect_leaks=0"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("Error creating threads."), std::string::npos) << r.err;
  }
}

// An unreadable source root is no empty tree: with --delete it must not
// make the receiver delete everything.
TEST(PipelineE2E, AnUnreadableRootSendsNoManifest) {
  Site site;
  write_file(site.received() + "/keep.txt", "kept");
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  const RunResult r = run_client({"-m", "--delete"}, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Could not open root directory for parallel scan"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(site.received() + "/keep.txt"), "kept");
}

}  // namespace
}  // namespace tarnwell::test
