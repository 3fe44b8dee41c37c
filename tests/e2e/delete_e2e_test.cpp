// --delete end to end, the real client against the real server under
// --root: whatever form the source is named in, nothing the transfer wrote
// or kept is deleted; what left the source leaves the receiver; and a
// partial view of the source deletes nothing at all.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

#include "test_support.hpp"

namespace tarnwell::test {
namespace {

// Uses lstat, so a link reports its own inode, not its target's. A path that cannot be examined
// gives 0, so two results only prove a file was kept when it is known to exist.
ino_t inode_of(const std::string &path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A server confined to tmp/srv, a client that runs in tmp/work.
class DeleteE2E : public ::testing::Test {
 protected:
  // Writing a file and unlinking it leaves its parent directory behind, empty. Both directories
  // must exist before a test starts: srv is the server's root and work is where the client runs.
  void SetUp() override {
    write_file(srv() + "/.keep", "");
    ::unlink((srv() + "/.keep").c_str());
    write_file(work() + "/.keep", "");
    ::unlink((work() + "/.keep").c_str());
    // Held by pointer so that a test can stop this server and start one with other arguments in
    // its place.
    server_ = std::make_unique<ServerProcess>(std::vector<std::string>{"--root", srv()}, srv());
    ASSERT_TRUE(server_->start()) << server_->stderr_text();
  }

  std::string srv() const { return tmp_.sub("srv"); }
  std::string work() const { return tmp_.sub("work"); }

  // An empty cwd means work(), so a relative src resolves there unless the test names another
  // directory. The flags go before the port and the two paths.
  RunResult client(std::vector<std::string> flags, const std::string &src, const std::string &dst,
                   const std::string &cwd = "") {
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), src, dst});
    return run_program(argv, {}, {}, cwd.empty() ? work() : cwd);
  }

  void make_source(const std::string &dir) {
    write_file(dir + "/a.txt", "alpha");
    write_file(dir + "/sub/b.txt", "beta");
    write_file(dir + "/sub/deeper/c.bin", random_bytes(70000, 3));
  }

  // Declared before server_, so it is destroyed after it: the server is gone before its directory
  // is.
  TempDir tmp_;
  std::unique_ptr<ServerProcess> server_;
};

// cwd and source shape the command, while tree and landing say which two directories must then
// match.
struct SourceForm {
  const char *name;
  const char *cwd;      // beneath work/
  const char *source;   // as typed; "@" stands for work's absolute path
  const char *tree;     // the source tree, beneath work/
  const char *landing;  // where it lands beneath srv/d; "@" as above
};

// A relative source keeps its cleaned-up path below the destination: "src//sub" lands in
// srv/d/src/sub, and "." directly in srv/d. One that climbs lands under its absolute path, and a
// link keeps its own name.
const SourceForm FORMS[] = {
    {"dot", "src", ".", "src", ""},
    {"dot_slash", "", "./src", "src", "src"},
    {"double_slash", "", "src//sub", "src/sub", "src/sub"},
    {"trailing_slash", "", "src/", "src", "src"},
    {"absolute_with_trailing_slash", "", "@/src/", "src", "@/src"},
    {"climbing_from_a_subdirectory", "sub", "../x", "x", "@/x"},
    {"through_a_link", "", "lnk", "src", "lnk"},
};

class SourceForms : public DeleteE2E, public ::testing::WithParamInterface<SourceForm> {};

// With abs "/t/work", "@/src/" becomes "/t/work/src/". Text without a leading "@", the empty
// string included, comes back unchanged.
std::string expand(const std::string &s, const std::string &abs) {
  return !s.empty() && s[0] == '@' ? abs + s.substr(1) : s;
}

// Runs twice: first into an empty destination, where a wrong deletion shows up as a missing file,
// then with strangers planted beside the transferred files.
TEST_P(SourceForms, DeletionKeepsEverythingTheTransferWroteAndOnlyThat) {
  const SourceForm &f = GetParam();
  char real[PATH_MAX];
  // Makes work/sub exist, since the climbing form starts the client there.
  write_file(work() + "/sub/.here", "");
  // The expected landing is spelled with links resolved, in case the temporary directory is itself
  // reached through one.
  ASSERT_NE(::realpath(work().c_str(), real), nullptr);
  const std::string abs = real;
  make_source(work() + "/" + f.tree);
  // Lies beside the source tree, not in it, so it is never part of what is compared. In the
  // climbing form it dangles, because that tree is x.
  ASSERT_EQ(::symlink("src", (work() + "/lnk").c_str()), 0);
  const std::string source = expand(f.source, abs);
  const std::string cwd = work() + (*f.cwd ? std::string("/") + f.cwd : "");
  std::string landing = srv() + "/d";
  const std::string rel = expand(f.landing, abs);
  // An absolute rel brings its own slash, a relative one needs it added, and an empty one leaves
  // srv/d itself.
  if (!rel.empty()) landing += (rel[0] == '/' ? "" : "/") + rel;

  RunResult first = client({"--delete"}, source, "d", cwd);
  ASSERT_EQ(first.status, 0) << first.err << server_->stderr_text();
  EXPECT_EQ(compare_trees(work() + "/" + f.tree, landing), "") << "the first run deleted what it wrote";

  // Something the source does not hold, beside what it does.
  write_file(landing + "/sub/extra.txt", "not in the source");
  // A whole directory unknown to the source: the directory must go too, not just the file in it.
  write_file(landing + "/gone/old.txt", "neither");
  RunResult second = client({"--delete", "--incremental"}, source, "d", cwd);
  EXPECT_EQ(second.status, 0) << second.err << server_->stderr_text();
  EXPECT_EQ(compare_trees(work() + "/" + f.tree, landing), "");
  EXPECT_FALSE(path_exists(landing + "/sub/extra.txt"));
  EXPECT_FALSE(path_exists(landing + "/gone"));
}

INSTANTIATE_TEST_SUITE_P(Forms, SourceForms, ::testing::ValuesIn(FORMS),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(DeleteE2E, WhatLeftTheSourceLeavesTheReceiverAndUnchangedFilesStay) {
  const std::string src = work() + "/src";
  make_source(src);
  write_file(src + "/old/one.txt", "1");
  write_file(src + "/old/two.txt", "2");
  // -M carries the modification times over, so the later --incremental check can find untouched
  // files unchanged.
  ASSERT_EQ(client({"-M"}, src, "d").status, 0);
  // src is absolute and starts with a slash, so its full path is repeated beneath srv/d.
  const std::string landing = srv() + "/d" + src;
  const ino_t kept = inode_of(landing + "/sub/deeper/c.bin");
  remove_tree(src + "/old");
  ::unlink((src + "/a.txt").c_str());
  write_file(src + "/new.txt", "arrives");
  RunResult r = client({"--delete", "--incremental"}, src, "d");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(src, landing), "");
  // The tree comparison above already showed that the file exists, so an equal inode means it was
  // not replaced.
  EXPECT_EQ(inode_of(landing + "/sub/deeper/c.bin"), kept) << "an unchanged file was written again";
  // The log gives paths relative to the destination, hence src without its leading slash. Files in
  // a removed directory are logged one by one.
  const std::string log = server_->stderr_text();
  for (const char *gone : {"/a.txt", "/old/one.txt", "/old/two.txt"})
    EXPECT_NE(log.find("  Deleted: " + src.substr(1) + gone + "\n"), std::string::npos) << gone << "\n" << log;
}

// An extra that cannot be deleted fails the transfer: the server names it
// and answers FINISHED with an error, so the client ends non-zero, while
// every other extra still goes and every file still arrives. The server
// used to answer OK whatever the walk met.
TEST_F(DeleteE2E, AnExtraThatCannotBeDeletedFailsTheTransferAndIsNamed) {
  const std::string src = work() + "/src";
  make_source(src);
  const std::string landing = srv() + "/d" + src;
  write_file(landing + "/sub/stuck.txt", "cannot go");
  if (!set_immutable(landing + "/sub/stuck.txt", true))
    GTEST_SKIP() << "no immutable attribute here (needs CAP_LINUX_IMMUTABLE and a file system with it)";
  for (const std::vector<std::string> &flags :
       {std::vector<std::string>{"--delete"}, std::vector<std::string>{"--delete", "-m"}}) {
    SCOPED_TRACE(flags.size() == 1 ? "one thread" : "-m");
    write_file(landing + "/sub/loose.txt", "goes");
    const std::size_t before = server_->stderr_text().size();
    RunResult r = client(flags, src, "d");
    EXPECT_EQ(r.status, 255) << r.err;
    const std::string log = server_->stderr_text().substr(before);
    const std::string rel = src.substr(1) + "/sub/stuck.txt";
    EXPECT_NE(log.find("[ERROR]: Could not delete " + rel + ": Operation not permitted\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR]: 1 file(s) not in the manifest could not be deleted\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(landing + "/sub/stuck.txt"), "cannot go");
    EXPECT_FALSE(path_exists(landing + "/sub/loose.txt")) << "the other extras still go";
    EXPECT_EQ(read_file(landing + "/sub/b.txt"), "beta");
  }
  set_immutable(landing + "/sub/stuck.txt", false);
}

TEST_F(DeleteE2E, DestinationThatIsALinkToADirectoryIsWalkedAsGiven) {
  const std::string src = work() + "/src";
  make_source(src);
  // Planted where src will land behind the link, so it disappears only if deletion walks through
  // the link.
  write_file(srv() + "/real" + src + "/stale.txt", "goes");
  ASSERT_EQ(::symlink("real", (srv() + "/dl").c_str()), 0);
  // Beneath --root no link is followed, so the link is named as the root
  // directory itself: a server without --root serves it as given.
  server_.reset();
  server_ = std::make_unique<ServerProcess>(std::vector<std::string>{}, srv());
  ASSERT_TRUE(server_->start());
  RunResult r = client({"--delete"}, src, srv() + "/dl");
  EXPECT_EQ(r.status, 0) << r.err << server_->stderr_text();
  EXPECT_EQ(compare_trees(src, srv() + "/real" + src), "");
  // lstat looks at the link itself, which must still be a link and not a directory put in its
  // place.
  struct stat st {};
  ASSERT_EQ(::lstat((srv() + "/dl").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// A directory of the source that cannot be read must never cost the
// receiver its copy: nothing is deleted, and the run fails.
TEST_F(DeleteE2E, UnreadableSourceDirectoryDeletesNothing) {
  const std::string src = work() + "/src";
  make_source(src);
  write_file(src + "/closed/kept.txt", "the backup's copy");
  // This run, made while everything is readable, gives the receiver the copy that must survive.
  ASSERT_EQ(client({}, src, "d").status, 0);
  const std::string landing = srv() + "/d" + src;
  write_file(landing + "/extra.txt", "would go with a whole view");
  write_file(src + "/new.txt", "still arrives");
  ASSERT_EQ(::chmod((src + "/closed").c_str(), 0), 0);
  std::vector<std::string> argv;
  if (::geteuid() == 0) {
    // Permission bits do not stop root: the client runs as user 65534.
    ASSERT_EQ(::chmod(tmp_.path().c_str(), 0755), 0);
    // User 65534 has to pass through these directories to reach the source, and starts in work.
    ASSERT_EQ(::chmod(work().c_str(), 0755), 0);
    const std::string bin = tmp_.sub("bin/tarnwell");
    write_file(bin, read_file(client_bin()), 0755);
    ASSERT_EQ(::chmod(tmp_.sub("bin").c_str(), 0755), 0);
    argv = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", bin};
    // A harmless --help run shows whether setpriv and the copied client work here, so that a
    // failure to launch skips the test and is not mistaken for a failed transfer.
    RunResult probe = run_program({argv[0], argv[1], argv[2], argv[3], bin, "--help"});
    if (probe.status != 0) {
      ::chmod((src + "/closed").c_str(), 0755);
      GTEST_SKIP() << "cannot run the client as an unprivileged user here: " << probe.err;
    }
  } else {
    argv = {client_bin()};
  }
  argv.insert(argv.end(), {"--delete", "--server-port", std::to_string(server_->port()), src, "d"});
  RunResult r = run_program(argv, {}, {}, work());
  ::chmod((src + "/closed").c_str(), 0755);
  EXPECT_EQ(r.status, 255) << r.err;
  // The count is 1 because only "closed" is unreadable.
  EXPECT_NE(r.err.find("Deletion skipped: 1 part(s) of the source could not be read\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(landing + "/closed/kept.txt"), "the backup's copy");
  // This file has nothing to do with the closed directory, yet it stays: one unreadable part calls
  // off the whole deletion, while new files still arrive.
  EXPECT_EQ(read_file(landing + "/extra.txt"), "would go with a whole view");
  EXPECT_EQ(read_file(landing + "/new.txt"), "still arrives");
  EXPECT_EQ(server_->stderr_text().find("Deleted"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell::test

namespace tarnwell::test {
namespace {

// A source that cannot be opened yields no files, just as an empty one would. Taken for a complete
// view, that would wipe the receiver, so the run must fail and skip the deletion. The copy is
// planted by hand because src never exists.
TEST_F(DeleteE2E, SourceThatCannotBeReadAtAllDeletesNothing) {
  const std::string src = work() + "/gone";
  write_file(srv() + "/d" + src + "/kept.txt", "the backup's copy");
  RunResult r = client({"--delete"}, src, "d");
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_NE(r.err.find("Deletion skipped: "), std::string::npos) << r.err;
  EXPECT_EQ(read_file(srv() + "/d" + src + "/kept.txt"), "the backup's copy");
}

}  // namespace
}  // namespace tarnwell::test
