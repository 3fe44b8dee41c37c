// The client as a backup script meets it, real client against the real
// server: what the source holds but this run could not look at must fail
// the run and cost the receiver nothing under --delete.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "counting_relay.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

// A server confined to tmp/srv; sources below tmp/work.
class ClientAuditE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(::mkdir(srv().c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(work().c_str(), 0755), 0);
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--root", srv()}, srv());
    ASSERT_TRUE(server_->start()) << server_->stderr_text();
  }

  std::string srv() const { return tmp_.sub("srv"); }
  std::string work() const { return tmp_.sub("work"); }

  RunResult run(std::vector<std::string> argv, const std::vector<std::string> &flags, const std::string &src) {
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), src, "d"});
    return run_program(argv, {}, {}, work());
  }

  TempDir tmp_;
  std::unique_ptr<ServerProcess> server_;
};

// Links that lead out of the source into a directory the client may not
// search: their targets are there, only out of this run's reach. The run
// names them, fails, and deletes nothing; the rest still arrives.
TEST_F(ClientAuditE2E, LinksOutOfReachFailTheRunAndDeleteNothing) {
  const std::string src = work() + "/src";
  const std::string closed = work() + "/closed";
  write_file(src + "/a.txt", "alpha");
  write_file(closed + "/f.txt", "the file behind the link");
  write_file(closed + "/d/g.txt", "the directory behind the link");
  ASSERT_EQ(::symlink("../closed/f.txt", (src + "/to_file").c_str()), 0);
  ASSERT_EQ(::symlink("../closed/d", (src + "/to_dir").c_str()), 0);
  ASSERT_EQ(run({client_bin()}, {}, src).status, 0);
  const std::string landing = srv() + "/d" + src;
  ASSERT_EQ(read_file(landing + "/to_dir/g.txt"), "the directory behind the link");

  std::string why;
  const std::vector<std::string> unprivileged = unprivileged_client(tmp_, &why);
  if (unprivileged.empty()) GTEST_SKIP() << why;
  write_file(src + "/new.txt", "still arrives");
  write_file(landing + "/extra.txt", "goes only with a whole view");
  ASSERT_EQ(::chmod(work().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(closed.c_str(), 0), 0);
  RunResult r = run(unprivileged, {"--delete"}, src);
  ::chmod(closed.c_str(), 0755);

  EXPECT_EQ(r.status, 255) << r.err;
  for (const char *link : {"/to_file", "/to_dir"})
    EXPECT_NE(r.err.find("Could not list file: " + src + link + ": Permission denied\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Deletion skipped: 2 part(s) of the source could not be read\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(landing + "/to_file"), "the file behind the link");
  EXPECT_EQ(read_file(landing + "/to_dir/g.txt"), "the directory behind the link");
  EXPECT_EQ(read_file(landing + "/extra.txt"), "goes only with a whole view");
  EXPECT_EQ(read_file(landing + "/new.txt"), "still arrives");
  EXPECT_EQ(server_->stderr_text().find("Deleted"), std::string::npos) << server_->stderr_text();
}

// The summary of a run that failed because the walk could not look at
// some of the tree counts what it left out: never "0 left out" beside a
// failed status.
TEST_F(ClientAuditE2E, StatsCountWhatTheWalkLeftOut) {
  const std::string src = work() + "/src";
  write_file(src + "/a.txt", "alpha");
  write_file(src + "/listed/x.txt", "listed, not examined");
  write_file(src + "/closed/y.txt", "not even listed");
  std::string why;
  const std::vector<std::string> unprivileged = unprivileged_client(tmp_, &why);
  if (unprivileged.empty()) GTEST_SKIP() << why;
  ASSERT_EQ(::chmod(work().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((src + "/listed").c_str(), 0444), 0);
  ASSERT_EQ(::chmod((src + "/closed").c_str(), 0), 0);
  // Both pipelines count alike.
  for (const std::vector<std::string> &flags : {std::vector<std::string>{"--stats"}, {"--stats", "-m"}}) {
    SCOPED_TRACE(flags.back());
    RunResult r = run(unprivileged, flags, src);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.out.find("  files:    1 scanned, 1 sent whole, 0 sent as delta, 0 unchanged, 2 left out\n"),
              std::string::npos)
        << r.out;
  }
  ::chmod((src + "/listed").c_str(), 0755);
  ::chmod((src + "/closed").c_str(), 0755);
}

// A link that leads nowhere is no part of the source: the run succeeds, and
// under --delete what an earlier run wrote there goes.
TEST_F(ClientAuditE2E, DanglingLinkIsNoPartOfTheSource) {
  const std::string src = work() + "/src";
  write_file(src + "/a.txt", "alpha");
  write_file(work() + "/target.txt", "was there once");
  ASSERT_EQ(::symlink("../target.txt", (src + "/link").c_str()), 0);
  ASSERT_EQ(run({client_bin()}, {}, src).status, 0);
  const std::string landing = srv() + "/d" + src;
  ASSERT_EQ(read_file(landing + "/link"), "was there once");

  ASSERT_EQ(::unlink((work() + "/target.txt").c_str()), 0);
  RunResult r = run({client_bin()}, {"--delete"}, src);
  EXPECT_EQ(r.status, 0) << r.err;
  // Left out, and said so in one line, with no effect on the status.
  EXPECT_EQ(r.err,
            "Note: 1 entry was skipped (links that lead nowhere, special files); --links or --mirror sends links as "
            "links\n");
  EXPECT_FALSE(path_exists(landing + "/link"));
  EXPECT_EQ(read_file(landing + "/a.txt"), "alpha");
}

// A pattern of nothing but '/', or an empty --include (a script's unset
// variable), can match no name: the run is refused before it connects, and
// the receiver keeps the tree that --delete with an --include of nothing
// would have emptied.
TEST_F(ClientAuditE2E, PatternsThatMatchNoNameAreRefusedBeforeAnythingIsDeleted) {
  const std::string src = work() + "/src";
  write_file(src + "/docs/a.md", "alpha");
  write_file(src + "/b.md", "beta");
  ASSERT_EQ(run({client_bin()}, {}, src).status, 0);
  const std::string landing = srv() + "/d" + src;
  struct Case {
    const char *option;
    const char *pattern;
    const char *err;
  };
  const Case cases[] = {
      {"--include", "/", "Error: --include pattern '/': it can match no name\n"},
      {"--exclude", "//", "Error: --exclude pattern '//': it can match no name\n"},
      {"--include", "", "Error: --include pattern is empty; it would match no file name\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.option) + " '" + c.pattern + "'");
    RunResult r = run({client_bin()}, {"--delete", c.option, c.pattern}, src);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(read_file(landing + "/docs/a.md"), "alpha");
    EXPECT_EQ(read_file(landing + "/b.md"), "beta");
  }
  EXPECT_EQ(server_->stderr_text().find("Deleted"), std::string::npos) << server_->stderr_text();
}

// After the manifest a server walks its whole destination before it
// answers, and nothing moves meanwhile. A peer that takes longer than
// --timeout fails the run with a line that names that wait beside the
// send of the manifest, and says what to do.
TEST(ClientAuditWaitE2E, AnswerAfterTheManifestThatTakesTooLongNamesTheWait) {
  Site site;
  write_file(site.src + "/a.txt", "alpha");
  Status last = STATUS_ERROR;
  ScriptedPeer peer([&last](int fd) {
    if (!handshake_1_3_0(fd)) return;
    // Everything the client sends, then no answer until it gives up.
    Status s;
    while (receive_status(fd, &s)) {
      last = s;
      if (s == STATUS_NEXT) {
        if (!receive_str(fd) || !receive_data(fd)) return;
      } else if (s == STATUS_MANIFEST) {
        int count = 0;
        if (!receive_int(fd, &count)) return;
        for (int i = 0; i < count; ++i)
          if (!receive_str(fd)) return;
      } else if (s == STATUS_FINISHED) {
        char byte;
        while (::read(fd, &byte, 1) > 0) {
        }
        return;
      }
    }
  });
  ASSERT_TRUE(peer.start());
  RunResult r = run_client({"--delete", "--timeout", "1"}, peer.port(), site.src, site.dst);
  peer.join();
  EXPECT_EQ(last, STATUS_FINISHED);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Connection lost while sending the manifest or waiting while the server deletes what it "
                       "does not name: it timed out\n"),
            std::string::npos)
      << r.err;
  EXPECT_TRUE(
      r.err.ends_with("Hint: the server answers once it has walked its whole destination, which takes a "
                      "while when it is large; give it a longer --timeout (0: never)\n"))
      << r.err;
}

}  // namespace
}  // namespace tarnwell::test
