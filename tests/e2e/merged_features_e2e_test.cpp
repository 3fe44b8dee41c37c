// Where two features meet: a file with holes (-S, --mirror) under the dry
// run that asks the server and under -i, and the other pairs tried side by
// side. Each case runs the real programs on loopback.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "confined_site.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A file of `size` bytes that holds only `tail` at its end: one hole, so
// that the walk under -S takes it for a file with holes.
bool write_holed(const std::string &path, off_t size, const std::string &tail) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const off_t at = size - static_cast<off_t>(tail.size());
  const bool ok = ::pwrite(fd, tail.data(), tail.size(), at) == static_cast<ssize_t>(tail.size());
  ::close(fd);
  struct stat st {};
  return ok && ::stat(path.c_str(), &st) == 0 && static_cast<off_t>(st.st_blocks) * 512 < st.st_size;
}

using MergedFeaturesE2E = ConfinedSite;

// A file with holes goes whole on every run, also under --incremental: the
// dry run before a transfer lists it as the transfer does, in either form,
// from either driver.
TEST_F(MergedFeaturesE2E, AFileWithHolesIsListedByTheDryRunAsTheTransferSendsIt) {
  const off_t size = 8 << 20;
  write_file(source("plain.txt"), "dense and unchanged");
  if (!write_holed(source("holes.img"), size, "tail")) GTEST_SKIP() << "this file system keeps no holes";
  const struct {
    const char *name;
    std::vector<std::string> flags;
  } cases[] = {
      {"mirror", {"--mirror", "--incremental"}},
      {"sparse, threaded", {"-S", "-m", "--incremental"}},
      {"mirror, deleting", {"--mirror", "--incremental", "--delete"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(srv() + "/dst");
    const RunResult first = client(c.flags);
    ASSERT_EQ(first.status, 0) << first.err;
    std::vector<std::string> dry = {"-n", "-i"}, real = {"-i"}, listing = {"-n"};
    for (auto *v : {&dry, &real, &listing}) v->insert(v->end(), c.flags.begin(), c.flags.end());
    const RunResult preview = client(dry);
    ASSERT_EQ(preview.status, 0) << preview.err;
    EXPECT_EQ(preview.out, "send src/holes.img\n");
    const RunResult listed = client(listing);
    ASSERT_EQ(listed.status, 0) << listed.err;
    EXPECT_EQ(sorted_lines(listed.out), sorted_lines("Dry run: files to be transferred\n  src/holes.img (" +
                                                     std::to_string(size) + " bytes)\nTotal: 1 files, 8.0 MB\n"));
    const RunResult done = client(real);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(sorted_lines(done.out), sorted_lines(preview.out));
  }
}

// A source that is one file keeps what a walked file keeps: under -S its
// holes stay holes, under -X its attributes arrive, each option alone, both
// under --mirror, from either driver.
TEST_F(MergedFeaturesE2E, ASingleFileSourceKeepsItsHolesAndAttributes) {
  const off_t size = 16 << 20;
  ASSERT_EQ(::mkdir(work().c_str(), 0755), 0);
  if (!write_holed(work() + "/disk.img", size, "end of the image")) GTEST_SKIP() << "this file system keeps no holes";
  const std::string value = "kept";
  if (::setxattr((work() + "/disk.img").c_str(), "user.note", value.data(), value.size(), 0) != 0)
    GTEST_SKIP() << "this file system keeps no user attributes";
  const struct {
    const char *name;
    std::vector<std::string> flags;
    bool holes;
    bool xattrs;
  } cases[] = {
      {"sparse", {"-S"}, true, false},
      {"xattrs", {"-X"}, false, true},
      {"mirror", {"--mirror"}, true, true},
      {"mirror, threaded", {"--mirror", "-m"}, true, true},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(srv() + "/dst");
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), "disk.img", "dst"});
    const RunResult r = run_program(argv, {}, {}, work());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string landed = srv() + "/dst/disk.img";
    ASSERT_EQ(read_file(landed), read_file(work() + "/disk.img"));
    struct stat st {};
    ASSERT_EQ(::stat(landed.c_str(), &st), 0);
    if (c.holes) {
      EXPECT_LT(static_cast<off_t>(st.st_blocks) * 512, size / 2) << "arrived dense";
    }
    char got[16] = {};
    const ssize_t n = ::getxattr(landed.c_str(), "user.note", got, sizeof got);
    if (c.xattrs)
      EXPECT_EQ(std::string(got, n > 0 ? static_cast<std::size_t>(n) : 0), value);
    else
      EXPECT_LT(n, 0);
  }
}

// Under -l no link is followed, also one named as the source: it arrives
// as a link with its text, never as the file or tree it leads to, from
// either driver; without -l it is followed, as before.
TEST_F(MergedFeaturesE2E, ALinkNamedAsTheSourceIsSentAsALinkUnderLinks) {
  ASSERT_EQ(::mkdir(work().c_str(), 0755), 0);
  write_file(tmp_.sub("secret"), "outside the tree");
  ASSERT_EQ(::symlink(tmp_.sub("secret").c_str(), (work() + "/out.lnk").c_str()), 0);
  write_file(tmp_.sub("secrets/inner"), "outside too");
  ASSERT_EQ(::symlink(tmp_.sub("secrets").c_str(), (work() + "/dir.lnk").c_str()), 0);
  const struct {
    const char *name;
    std::vector<std::string> flags;
    bool as_link;
  } cases[] = {
      {"links", {"-l"}, true},
      {"mirror, threaded", {"--mirror", "-m"}, true},
      {"followed", {}, false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    remove_tree(srv() + "/dst");
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), "out.lnk", "dir.lnk", "dst"});
    const RunResult r = run_program(argv, {}, {}, work());
    ASSERT_EQ(r.status, 0) << r.err;
    for (const char *name : {"out.lnk", "dir.lnk"}) {
      SCOPED_TRACE(name);
      const std::string landed = srv() + "/dst/" + name;
      const bool to_dir = std::string(name) == "dir.lnk";
      struct stat st {};
      ASSERT_EQ(::lstat(landed.c_str(), &st), 0);
      if (c.as_link) {
        ASSERT_TRUE(S_ISLNK(st.st_mode));
        char text[4096];
        const ssize_t n = ::readlink(landed.c_str(), text, sizeof text);
        EXPECT_EQ(std::string(text, n > 0 ? static_cast<std::size_t>(n) : 0), tmp_.sub(to_dir ? "secrets" : "secret"));
      } else if (to_dir) {
        EXPECT_EQ(read_file(landed + "/inner"), "outside too");
      } else {
        ASSERT_TRUE(S_ISREG(st.st_mode));
        EXPECT_EQ(read_file(landed), "outside the tree");
      }
    }
  }
}

// --optional-client-cert loosens --ca; without --tls and --ca it would do
// nothing, and the operator who thought clients were checked is told at
// start, with status 1, before anything listens (the port is the
// fixture's server's, so a server that went on to listen fails too).
TEST_F(MergedFeaturesE2E, AnOptionalClientCertificateNeedsTlsAndACa) {
  TempDir tmp;
  const std::string expected =
      "Error: --optional-client-cert needs --tls and --ca, whose certificates it makes optional\n";
  const std::vector<std::vector<std::string>> cases = {
      {"--optional-client-cert"},
      {"--optional-client-cert", "--tls", "--cert", tmp.sub("absent.pem"), "--key", tmp.sub("absent.key")},
  };
  for (const auto &flags : cases) {
    SCOPED_TRACE(flags.size());
    std::vector<std::string> argv = {server_bin(), "--root", tmp.path(), "-p", std::to_string(server_->port())};
    argv.insert(argv.end(), flags.begin(), flags.end());
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, expected);
  }
}

// The directory named as the source is a directory of the tree like any
// other: under the tree options its mode and mtime arrive too, on the
// first pass and on a later one, in both drivers.
TEST_F(MergedFeaturesE2E, TheSourceDirectoryKeepsItsOwnModeAndTime) {
  write_file(source("a.txt"), "alpha");
  write_file(source("sub/b.txt"), "beta");
  const std::vector<std::vector<std::string>> cases = {{"--mirror"}, {"--mirror", "-m"}, {"-l", "-M"}};
  int n = 0;
  for (const std::vector<std::string> &flags : cases) {
    SCOPED_TRACE(flags.size() > 1 ? flags[0] + " " + flags[1] : flags[0]);
    const std::string dst = "dst" + std::to_string(n++);
    const std::string landed = srv() + "/" + dst + "/src";
    for (const mode_t mode : {mode_t{0700}, mode_t{0750}}) {
      ASSERT_EQ(::chmod(work().append("/src").c_str(), mode), 0);
      set_mtime(work() + "/src", 1577836800, 0);
      std::vector<std::string> argv = {client_bin()};
      argv.insert(argv.end(), flags.begin(), flags.end());
      // The second pass finds the copy and carries the change alone.
      if (mode == 0750) argv.push_back("--incremental");
      argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), "src", dst});
      const RunResult r = run_program(argv, {}, {}, work());
      ASSERT_EQ(r.status, 0) << r.err;
      struct stat st {};
      ASSERT_EQ(::stat(landed.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, mode);
      EXPECT_EQ(st.st_mtim.tv_sec, 1577836800);
      EXPECT_EQ(read_file(landed + "/sub/b.txt"), "beta");
    }
  }
  ::chmod(work().append("/src").c_str(), 0755);
}

// A directory the source turned into a file or a link: with --delete the
// receiver's directory is extra, with all it holds, and gives way on the
// next pass; without it the directory stays, and the run says so.
TEST_F(MergedFeaturesE2E, ADirectoryTheSourceReplacedGivesWayUnderDelete) {
  struct Case {
    std::vector<std::string> flags;
    bool deleting;
  };
  const Case cases[] = {
      {{"--mirror", "--delete"}, true}, {{"--mirror", "--delete", "-m"}, true}, {{"--mirror"}, false}};
  int n = 0;
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &f : c.flags) joined += f + " ";
    SCOPED_TRACE(joined);
    std::filesystem::remove_all(work() + "/src");
    write_file(source("x/deep/old.txt"), "old");
    write_file(source("y/old.txt"), "old");
    write_file(source("keep.txt"), "keep");
    const std::string dst = "dst" + std::to_string(n++);
    const std::string landed = srv() + "/" + dst + "/src";
    const auto run = [&](bool incremental) {
      std::vector<std::string> argv = {client_bin()};
      argv.insert(argv.end(), c.flags.begin(), c.flags.end());
      if (incremental) argv.push_back("--incremental");
      argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), "src", dst});
      return run_program(argv, {}, {}, work());
    };
    RunResult r = run(false);
    ASSERT_EQ(r.status, 0) << r.err;
    std::filesystem::remove_all(work() + "/src/x");
    std::filesystem::remove_all(work() + "/src/y");
    write_file(source("x"), "now a file");
    ASSERT_EQ(::symlink("keep.txt", source("y").c_str()), 0);
    r = run(true);
    struct stat st {};
    if (c.deleting) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(read_file(landed + "/x"), "now a file");
      ASSERT_EQ(::lstat((landed + "/y").c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
    } else {
      EXPECT_EQ(r.status, 255) << r.err;
      EXPECT_NE(r.err.find("a directory is in the way"), std::string::npos) << r.err;
      EXPECT_EQ(read_file(landed + "/x/deep/old.txt"), "old");
      EXPECT_EQ(read_file(landed + "/y/old.txt"), "old");
    }
    EXPECT_EQ(read_file(landed + "/keep.txt"), "keep");
  }
}

}  // namespace
}  // namespace tarnwell::test
