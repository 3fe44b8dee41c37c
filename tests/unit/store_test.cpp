// The receiver's store: paths beneath the root, no link followed, files whole
// or not at all, metadata on the descriptor.
#include "store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "capture.hpp"
#include "check.hpp"
#include "file.hpp"
#include "manifest_index.hpp"
#include "multiprocessing.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "report.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::read_file;
using test::TempDir;
using test::write_file;

// Uses lstat, so a link left at the path is reported as a link, not as its target. On failure the
// expectation is recorded and the zeroed struct comes back, so the caller's checks still run.
struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// Every way the store can run: the kernel's resolution or the walk, and
// unnamed or named temporaries.
struct Mode {
  // Also becomes the test's name suffix, so it has to stay unique once punctuation is replaced.
  const char *name;
  StoreOptions options;
};
// The first flag selects named temporaries and the second the walk, as the labels show. Each
// StoreModes test runs once per row, so a new option needs its rows here.
const Mode MODES[] = {
    {"openat2, unnamed", {false, false}},
    {"openat2, named", {true, false}},
    {"walk, unnamed", {false, true}},
    {"walk, named", {true, true}},
};

// Writes contents at a received path; true when committed.
bool put(Store &store, const std::string &path, const std::string &contents, const FileMetadata *m = nullptr) {
  // The file object lives only for this call, so an early return below destroys it uncommitted,
  // and nothing should appear at the path.
  auto f = store.create(path);
  if (!f) return false;
  // Empty contents skip write altogether, which makes an empty file the case of a commit with no
  // write before it.
  if (!contents.empty() && !f->write(reinterpret_cast<const std::uint8_t *>(contents.data()), contents.size()))
    return false;
  return f->commit(m);
}

class StoreModes : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<Store> open(const std::string &root) {
    // The empty first argument means no server root, so the root is used as named rather than
    // confined beneath another directory.
    auto s = Store::open("", root, GetParam().options);
    EXPECT_TRUE(s);
    return s;
  }
};
INSTANTIATE_TEST_SUITE_P(All, StoreModes, ::testing::ValuesIn(MODES), [](const auto &info) {
  std::string n = info.param.name;
  std::replace_if(
      n.begin(), n.end(), [](char c) { return !std::isalnum(c); }, '_');
  return n;
});

TEST_P(StoreModes, WritesMakesParentsReplacesAndLeavesNoTemporary) {
  TempDir tmp;
  const std::string root = tmp.sub("missing/root");  // made on the first write
  mode_t old_mask = ::umask(022);
  auto store = open(root);
  EXPECT_FALSE(test::path_exists(root)) << "nothing is made before a write";
  EXPECT_TRUE(put(*store, "x/y/z/deep.txt", "deep"));
  EXPECT_TRUE(put(*store, "/x/top.txt", "one"));  // a leading '/' lands at the same place
  EXPECT_TRUE(put(*store, "x/top.txt", "the second, longer version"));
  EXPECT_TRUE(put(*store, "x//y/./empty", ""));
  ::umask(old_mask);
  for (const char *d : {"", "/x", "/x/y", "/x/y/z"}) EXPECT_EQ(lstat_of(root + d).st_mode & 07777, 0755u) << d;
  EXPECT_EQ(read_file(root + "/x/y/z/deep.txt"), "deep");
  EXPECT_EQ(read_file(root + "/x/top.txt"), "the second, longer version");
  EXPECT_EQ(read_file(root + "/x/y/empty"), "");
  EXPECT_EQ(test::tree_paths(root),
            (std::vector<std::string>{"x", "x/top.txt", "x/y", "x/y/empty", "x/y/z", "x/y/z/deep.txt"}));
}

// Each file the store could not write is told in its report, once, with
// the cause its log line gives, in line or on the write thread alike; only
// a full disk stops the transfer.
TEST_P(StoreModes, WhatCannotBeWrittenIsToldOnceWithItsCause) {
  for (const bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "write thread" : "in line");
    TempDir root;
    write_file(root.sub("file"), "a file where a directory must go");
    std::filesystem::create_directories(root.sub("dir"));
    ASSERT_EQ(::symlink("/", root.sub("link").c_str()), 0);
    auto store = open(root.path());
    if (threaded) store->set_committer(ReceiverPipeline::start());
    CaptureFd err;
    EXPECT_FALSE(put(*store, "file/inner.txt", "x"));
    EXPECT_FALSE(put(*store, "link/inner.txt", "x"));
    EXPECT_FALSE(put(*store, "../up.txt", "x"));
    // Found only when placed: on the write thread, after the commit.
    EXPECT_EQ(put(*store, "dir", "x"), threaded);
    EXPECT_TRUE(put(*store, "fine.txt", "x"));
    EXPECT_EQ(store->settle(), threaded ? 1u : 0u);
    err.finish();
    std::vector<std::uint8_t> body;
    ASSERT_TRUE(store->report().encode(STATUS_ERROR, 0, &body));
    ReportBody told;
    ASSERT_TRUE(report_decode(body.data(), body.size(), &told));
    std::vector<std::string> lines;
    for (const ReportEntry &e : told.entries) {
      EXPECT_EQ(e.kind, ReportKind::NotWritten);
      lines.push_back(e.path + ": " + e.cause);
    }
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines,
              (std::vector<std::string>{"../up.txt: unsafe path", "dir: a directory is in the way",
                                        "file/inner.txt: Not a directory", "link/inner.txt: a link is in the way"}));
    EXPECT_EQ(store->report().not_written_count(), 4u);
    EXPECT_FALSE(store->report().stopped());
  }
}

TEST_P(StoreModes, MetadataGoesOnTheFileBeforeItAppears) {
  TempDir root;
  auto store = open(root.path());
  // The second row's time is negative, before 1970. The third sets all the type bits too: 0177777
  // & 07777 leaves 07777 to be applied.
  struct {
    std::uint32_t mode;
    std::int64_t sec;
    std::int64_t nsec;
  } cases[] = {{0100751, 1700000000, 987654321}, {0100600, -315619200, 42}, {0177777, 1, 0}};
  // All rounds write the same name, so a value left over from the file being replaced would fail
  // the next comparison.
  for (const auto &c : cases) {
    // The process's own ids are used, so the owner can be set without privilege.
    FileMetadata m{c.mode, ::getuid(), ::getgid(), c.sec, c.nsec};
    ASSERT_TRUE(put(*store, "f", "contents", &m));
    struct stat st = lstat_of(root.sub("f"));
    EXPECT_EQ(st.st_mode & 07777, c.mode & 07777);
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the type bits of a mode are never applied";
    EXPECT_EQ(st.st_mtim.tv_sec, c.sec);
    EXPECT_EQ(st.st_mtim.tv_nsec, c.nsec);
  }
}

TEST_P(StoreModes, ReplacedFileKeepsItsModeAndOwnerWithoutMetadata) {
  TempDir root;
  write_file(root.sub("run.sh"), "old", 0751);
  // A mode given at creation is cut by the umask; chmod sets it exactly. Under 027, for example,
  // 0751 would have become 0750.
  ASSERT_EQ(::chmod(root.sub("run.sh").c_str(), 0751), 0);
  // Only root may give a file away, so the owner half of this test is skipped for other users.
  const bool privileged = ::geteuid() == 0;
  if (privileged) {
    ASSERT_EQ(::chown(root.sub("run.sh").c_str(), 1234, 5678), 0);
  }
  auto store = open(root.path());
  EXPECT_TRUE(put(*store, "run.sh", "new contents"));
  struct stat st = lstat_of(root.sub("run.sh"));
  EXPECT_EQ(st.st_mode & 07777, 0751u);
  if (privileged) {
    EXPECT_EQ(st.st_uid, 1234u);
    EXPECT_EQ(st.st_gid, 5678u);
  }
  EXPECT_EQ(read_file(root.sub("run.sh")), "new contents");

  // With neither an old file nor metadata the umask decides: 0666 with 027 taken out is 0640. The
  // replaced file above kept 0751 instead.
  mode_t old_mask = ::umask(027);
  EXPECT_TRUE(put(*store, "fresh.txt", "one"));
  ::umask(old_mask);
  EXPECT_EQ(lstat_of(root.sub("fresh.txt")).st_mode & 0777, 0640u);
}

TEST_P(StoreModes, SetIdBitsSurviveAChangeOfOwner) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing the owner needs root";
  TempDir root;
  auto store = open(root.path());
  // The kernel may clear set-id bits when a file changes owner, so the mode must be applied after
  // the owner. In the other order 04755 would end as 0755.
  for (std::uint32_t mode : {04755u, 02755u, 06750u}) {
    FileMetadata m{0100000 | mode, 4321, 8765, 1600000000, 0};
    CaptureFd err;
    ASSERT_TRUE(put(*store, "f", "#!/bin/sh\n", &m));
    // Applying the metadata must succeed silently; a logged warning fails here even if the file
    // looks right.
    EXPECT_EQ(err.finish(), "");
    struct stat st = lstat_of(root.sub("f"));
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 8765u);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << (st.st_mode & 07777);
  }
}

TEST_P(StoreModes, LinksInTheWayAreRefusedAndNothingOutsideChanges) {
  TempDir tmp;
  const std::string outside = tmp.sub("outside");
  write_file(outside + "/sentinel", "must stay", 0600);
  // A known old time, so that a write or a metadata change reaching the sentinel through a link
  // would be visible.
  test::set_mtime(outside + "/sentinel", 1000000, 0);
  write_file(tmp.sub("root/dir/keep"), "k");
  ASSERT_EQ(::symlink(outside.c_str(), tmp.sub("root/sub").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/sentinel").c_str(), tmp.sub("root/f").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/sentinel").c_str(), tmp.sub("root/dir/f").c_str()), 0);
  // This link's own target stays inside the root, but root/sub is itself a link leading out, so it
  // tests a chain of two.
  ASSERT_EQ(::symlink("../sub", tmp.sub("root/dir/up").c_str()), 0);
  // Covers a link as a parent, as a deeper ancestor and as the final name, through a second link,
  // and after a leading '/'.
  const std::string paths[] = {"sub/new", "sub/sentinel", "sub/deeper/new", "f", "dir/f", "dir/up/new", "/sub/x"};
  auto store = open(tmp.sub("root"));
  for (const std::string &p : paths) {
    // Mode, owner and time all differ from the sentinel's, so metadata applied through a link
    // would be caught below even if the contents were untouched.
    FileMetadata m{0104777, 4242, 4242, 5, 0};
    CaptureFd err;
    EXPECT_FALSE(put(*store, p, "attacker", &m)) << p;
    std::string log = err.finish();
    // The message carries the path as it was received, with its leading '/' when it has one.
    EXPECT_NE(log.find("Not written, a link is in the way: " + p), std::string::npos) << log;
    struct stat st;
    // The reading side must refuse the same paths, or the contents or size of an outside file
    // could be taken for the old copy.
    EXPECT_FALSE(store->stat_copy(p, &st)) << p;
    EXPECT_LT(store->open_copy(p, &st).get(), 0) << p;
  }
  EXPECT_EQ(test::tree_paths(outside), std::vector<std::string>{"sentinel"});
  EXPECT_EQ(read_file(outside + "/sentinel"), "must stay");
  struct stat st = lstat_of(outside + "/sentinel");
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1000000);
  EXPECT_EQ(st.st_uid, ::getuid());
  // The links themselves are left as they were.
  EXPECT_TRUE(S_ISLNK(lstat_of(tmp.sub("root/f")).st_mode));
  EXPECT_TRUE(S_ISLNK(lstat_of(tmp.sub("root/sub")).st_mode));
}

// The store remembers the last directory it resolved. What happens to that
// directory's name afterwards must not redirect a write out of the root, nor
// lose one.
TEST_P(StoreModes, DirectoryChangedBetweenTwoFilesOfIt) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("outside").c_str(), 0755), 0);
  auto store = open(tmp.sub("root"));
  ASSERT_TRUE(put(*store, "d/a", "a"));
  // Swapped for a link out of the root.
  ASSERT_EQ(::rename(tmp.sub("root/d").c_str(), tmp.sub("root/moved").c_str()), 0);
  // The name d now leads outside, while the directory first resolved still exists as "moved".
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("root/d").c_str()), 0);
  CaptureFd err;
  // The result is deliberately not checked: the write may succeed or be refused, as long as
  // nothing lands outside.
  put(*store, "d/b", "b");
  err.finish();
  EXPECT_TRUE(test::tree_paths(tmp.sub("outside")).empty());
  // Removed and made again: the next file lands in the new one.
  auto again = open(tmp.sub("root2"));
  ASSERT_TRUE(put(*again, "d/a", "a"));
  // A descriptor kept from the first write would now refer to a deleted directory, in which no
  // file can be created. The next put has to resolve the name afresh and make the directory again.
  test::remove_tree(tmp.sub("root2/d"));
  EXPECT_TRUE(put(*again, "d/b", "b"));
  EXPECT_EQ(read_file(tmp.sub("root2/d/b")), "b");
}

// A deletion walk sees no unnamed temporary, so it may remove the
// directories a file is being received in. The file arrived whole: its
// parents are made again beneath the root and it is put in place. (A
// named temporary keeps its directory from going.)
TEST_P(StoreModes, AFileWhoseDirectoriesWentWhileItWasReceivedIsStillPlaced) {
  TempDir root;
  auto store = open(root.path());
  auto f = store->create("big/deeper/f.bin");
  ASSERT_TRUE(f);
  const std::string contents = test::random_bytes(std::size_t{8} << 20, 4);
  ASSERT_TRUE(f->write(reinterpret_cast<const std::uint8_t *>(contents.data()), contents.size()));
  const bool removed = ::rmdir(root.sub("big/deeper").c_str()) == 0 && ::rmdir(root.sub("big").c_str()) == 0;
  if (!removed) {
    EXPECT_EQ(errno, ENOTEMPTY) << "only a named temporary keeps them";
  }
  CaptureFd err;
  EXPECT_TRUE(f->commit(nullptr));
  const std::string log = err.finish();
  EXPECT_EQ(log, "");
  EXPECT_TRUE(read_file(root.sub("big/deeper/f.bin")) == contents);
  EXPECT_EQ(test::tree_paths(root.path()), (std::vector<std::string>{"big", "big/deeper", "big/deeper/f.bin"}));
  // The next file of that directory finds the one made again.
  EXPECT_TRUE(put(*store, "big/deeper/g", "g"));
  EXPECT_EQ(read_file(root.sub("big/deeper/g")), "g");
}

TEST_P(StoreModes, NonFilesInTheWayAreRefused) {
  TempDir root;
  write_file(root.sub("plain"), "p");
  ASSERT_EQ(::mkdir(root.sub("adir").c_str(), 0755), 0);
  // A plain read-only open of a FIFO waits for a writer, so a store that opened it that way would
  // hang this test.
  ASSERT_EQ(::mkfifo(root.sub("fifo").c_str(), 0644), 0);
  auto store = open(root.path());
  CaptureFd err;
  EXPECT_FALSE(put(*store, "plain/under", "x")) << "a file where a directory must be";
  EXPECT_FALSE(put(*store, "adir", "x")) << "a directory where the file must be";
  struct stat st;
  EXPECT_FALSE(store->stat_copy("fifo", &st));
  EXPECT_LT(store->open_copy("fifo", &st).get(), 0) << "and opening it did not block";
  EXPECT_FALSE(store->stat_copy("adir", &st));
  // The counterpart to the refusals: a regular file is still accepted as an old copy.
  EXPECT_TRUE(store->stat_copy("plain", &st));
  err.finish();
  EXPECT_EQ(read_file(root.sub("plain")), "p");
}

TEST_P(StoreModes, UnsafePathsAreRefusedAndNothingIsWritten) {
  const std::string cases[] = {
      "a/../../x",
      "../x",
      "/../x",
      "a/..",
      "..",
      "a/b/../../../x",
      "",
      "/",
      "dir/",
      ".",
      "a/.",
      std::string("a\0/../../x", 10),
      std::string("dir/na\0me", 9),
      std::string("\0", 1),
  };
  TempDir outer;
  const std::string root = outer.sub("r/s");
  write_file(outer.sub("r/s/marker"), "m");
  auto store = open(root);
  for (const auto &path : cases) {
    CaptureFd err;
    EXPECT_FALSE(put(*store, path, "payload")) << path;
    std::string log = err.finish();
    EXPECT_NE(log.find("[ERROR]: Refusing unsafe path: "), std::string::npos) << log;
  }
  EXPECT_EQ(test::tree_paths(outer.path()), (std::vector<std::string>{"r", "r/s", "r/s/marker"}));
}

TEST_P(StoreModes, UncommittedOrFailedFilesLeaveTheOldCopyAndNoTrace) {
  TempDir root;
  write_file(root.sub("d/kept.txt"), "the old contents");
  auto store = open(root.path());
  {
    // Three files are left uncommitted: one over an existing copy, one new in an existing
    // directory, and one needing new directories. Their destructors run at the closing brace and
    // must clean up.
    auto f = store->create("d/kept.txt");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->write(reinterpret_cast<const std::uint8_t *>("partial"), 7));
    auto g = store->create("d/new.txt");
    ASSERT_TRUE(g);
    ASSERT_TRUE(g->write(reinterpret_cast<const std::uint8_t *>("cut"), 3));
    // Directories made for a file that never comes go with it.
    auto h = store->create("d/made/for/this");
    ASSERT_TRUE(h);
    // The parents are made by create, not by commit, which is why abandoning the file has to
    // remove them.
    EXPECT_TRUE(test::path_exists(root.sub("d/made/for")));
  }  // the peer went away mid-payload
  EXPECT_EQ(read_file(root.sub("d/kept.txt")), "the old contents");
  EXPECT_EQ(test::tree_paths(root.sub("d")), std::vector<std::string>{"kept.txt"});

  // A file size limit makes the write fail the way a full disk does; it
  // runs in a child so the limit stays there.
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // Eight bytes is far below the 4096 written. With SIGXFSZ ignored, exceeding the limit returns
    // an error from write instead of killing the child.
    rlimit lim{8, 8};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    auto s = Store::open("", root.path(), GetParam().options);
    // The exit status tells the parent what happened: 4 for no store, 0 for a put that wrongly
    // succeeded, 3 for the expected failure. _exit skips the destructors and exit handlers
    // inherited from the parent.
    const std::string big(4096, 'n');
    ::_exit(!s ? 4 : put(*s, "d/kept.txt", big) ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 3);
  EXPECT_EQ(read_file(root.sub("d/kept.txt")), "the old contents");
  EXPECT_EQ(test::tree_paths(root.sub("d")), std::vector<std::string>{"kept.txt"});
}

TEST_P(StoreModes, TwoWritersOfOnePathLeaveOneWholeFile) {
  TempDir root;
  auto a = open(root.path());
  auto b = open(root.path());
  // Different digits and lengths expose mixing: a shared temporary would hold both digits, or a
  // longer file's tail after a shorter one.
  const std::string one(100000, '1'), two(70000, '2');
  for (bool a_first : {true, false}) {
    auto fa = a->create("same/path");
    auto fb = b->create("same/path");
    ASSERT_TRUE(fa && fb);
    // One file's halves are written on either side of the other's whole contents, so both are open
    // and unfinished together.
    ASSERT_TRUE(fa->write(reinterpret_cast<const std::uint8_t *>(one.data()), one.size() / 2));
    ASSERT_TRUE(fb->write(reinterpret_cast<const std::uint8_t *>(two.data()), two.size()));
    ASSERT_TRUE(fa->write(reinterpret_cast<const std::uint8_t *>(one.data()), one.size() / 2));
    if (a_first) {
      EXPECT_TRUE(fa->commit(nullptr));
      EXPECT_TRUE(fb->commit(nullptr));
    } else {
      EXPECT_TRUE(fb->commit(nullptr));
      EXPECT_TRUE(fa->commit(nullptr));
    }
    // The last commit wins: with a first, b's 70000 bytes remain; otherwise a's 100000 do.
    EXPECT_EQ(read_file(root.sub("same/path")), a_first ? two : one);
    EXPECT_EQ(test::tree_paths(root.sub("same")), std::vector<std::string>{"path"});
  }
}

TEST_P(StoreModes, EmptyRootStaysRelativeToTheWorkingDirectory) {
  TempDir elsewhere;  // where an absolute sender path would point
  TempDir work;
  const std::string absolute = elsewhere.sub("abs/target.txt");
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  // The working directory is shared by the whole process. It is restored before the result is
  // checked, so a failed put cannot leave later tests elsewhere.
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  auto store = open("");
  bool ok = put(*store, absolute, "relative");
  ASSERT_EQ(::chdir(saved), 0);
  EXPECT_TRUE(ok);
  EXPECT_TRUE(test::tree_paths(elsewhere.path()).empty());
  // The absolute path is appended whole: /tmp/e/abs/target.txt written from /tmp/w would be found
  // at /tmp/w/tmp/e/abs/target.txt.
  EXPECT_EQ(read_file(work.path() + absolute), "relative");
}

TEST(Store, RootNamedThroughALinkIsFollowed) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("real").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("real", tmp.sub("named").c_str()), 0);
  // The root's own name may pass through a link; the refusal of links applies to what lies beneath
  // it.
  auto store = Store::open("", tmp.sub("named"));
  ASSERT_TRUE(store);
  EXPECT_TRUE(put(*store, "a/b", "through the root's link"));
  EXPECT_EQ(read_file(tmp.sub("real/a/b")), "through the root's link");
}

// A destination confined beneath a server root.
TEST(Store, DestinationsBeneathAServerRoot) {
  struct Case {
    const char *destination;
    const char *lands;  // relative to the server root, or null when refused
  };
  const Case cases[] = {
      {"/abs/x", "abs/x"},    {"rel/x", "rel/x"}, {"", ""},        {"/", ""},
      {"a/../b", "b"},        {"./c//d/", "c/d"}, {"..", nullptr}, {"../x", nullptr},
      {"a/../../x", nullptr}, {"/../x", nullptr},
  };
  for (const Case &c : cases) {
    TempDir tmp;
    const std::string server_root = tmp.sub("srv");
    ASSERT_EQ(::mkdir(server_root.c_str(), 0755), 0);
    CaptureFd err;
    auto store = Store::open(server_root, c.destination);
    std::string log = err.finish();
    if (!c.lands) {
      EXPECT_FALSE(store) << c.destination;
      EXPECT_NE(log.find(std::string("Refusing destination outside the root: ") + c.destination), std::string::npos)
          << log;
      EXPECT_EQ(test::tree_paths(tmp.path()), std::vector<std::string>{"srv"});
      continue;
    }
    ASSERT_TRUE(store) << c.destination << log;
    EXPECT_TRUE(put(*store, "f", c.destination));
    EXPECT_EQ(read_file(server_root + "/" + c.lands + (*c.lands ? "/" : "") + "f"), c.destination);
  }
}

// A NUL ends the name the kernel sees, so "..\0x" names ".." there: such a
// destination would have climbed out of the root one level per component.
TEST(Store, DestinationWithANulByteIsRefused) {
  using namespace std::string_view_literals;
  // The sv suffix keeps the NUL and what follows it; as a plain C string "d\0" would be just "d".
  for (std::string_view destination : {"..\0x"sv, "a/..\0/..\0/x"sv, "d\0"sv}) {
    for (bool confined : {true, false}) {
      TempDir tmp;
      const std::string server_root = tmp.sub("srv");
      ASSERT_EQ(::mkdir(server_root.c_str(), 0755), 0);
      // The unconfined case is prefixed with the server root, so it is refused for its NUL alone
      // and a stray write would still fall inside the temporary tree.
      const std::string named = confined ? std::string(destination) : server_root + "/" + std::string(destination);
      CaptureFd err;
      auto store = Store::open(confined ? server_root : "", named);
      // Runs only if the destination was wrongly accepted, so that the listing below shows where
      // the file went.
      if (store) put(*store, "f", "escaped");
      const std::string log = err.finish();
      EXPECT_FALSE(store) << destination.size() << " bytes, confined " << confined;
      EXPECT_NE(log.find("Refusing unsafe destination"), std::string::npos) << log;
      EXPECT_EQ(test::tree_paths(tmp.path()), std::vector<std::string>{"srv"});
    }
  }
}

TEST(Store, LinkInADestinationBeneathAServerRootIsNotFollowed) {
  TempDir tmp;
  ASSERT_EQ(::mkdir(tmp.sub("srv").c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(tmp.sub("outside").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("srv/lnk").c_str()), 0);
  // Opening succeeds even though the destination passes through a link; the refusal comes when a
  // file is put or looked up.
  auto store = Store::open(tmp.sub("srv"), "lnk/dest");
  ASSERT_TRUE(store);
  CaptureFd err;
  EXPECT_FALSE(put(*store, "f", "x"));
  err.finish();
  struct stat st;
  EXPECT_FALSE(store->stat_copy("f", &st));
  EXPECT_TRUE(test::tree_paths(tmp.sub("outside")).empty());
}

TEST(Store, StaleNamedTemporariesOfGoneWritersAreSwept) {
  TempDir root;
  // A pid that is surely gone: a child that has been waited for.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  const std::string stale = ".f.tw" + std::to_string(gone) + "-3";
  const std::string live = ".f.tw" + std::to_string(::getppid()) + "-1";
  write_file(root.sub("d/" + stale), "stale");
  write_file(root.sub("d/" + live), "another writer's");
  write_file(root.sub("d/.notes.tw-backup"), "not ours");
  auto store = Store::open("", root.path(), StoreOptions{true, false});
  ASSERT_TRUE(store);
  EXPECT_TRUE(put(*store, "d/f", "new"));
  EXPECT_EQ(test::tree_paths(root.sub("d")),
            (std::vector<std::string>{".f.tw" + std::to_string(::getppid()) + "-1", ".notes.tw-backup", "f"}));
}

// The signature made in pieces from a descriptor, against the one made
// from the whole copy in memory.
TEST(Store, SignatureInPiecesEqualsTheWholeCopys) {
  TempDir root;
  // The sizes run from less than one block to several: 4096 bytes fall short of an 8192 block, 1
  // MiB + 777 leaves a short tail, and 3 MiB divides evenly.
  for (std::size_t size : {std::size_t{1}, std::size_t{4096}, std::size_t{(1u << 20) + 777}, std::size_t{3u << 20}}) {
    const std::string contents = test::random_bytes(size, static_cast<std::uint32_t>(size));
    write_file(root.sub("c"), contents);
    UniqueFd fd(::open(root.sub("c").c_str(), O_RDONLY));
    for (std::uint32_t bs : {512u, 8192u, 1u << 20}) {
      // The descriptor is reused for each block size, so the signature must not depend on the file
      // offset left by the previous call.
      auto sig = store_signature(fd.get(), size, bs);
      auto whole = delta_signature_create(contents.data(), size, bs);
      ASSERT_TRUE(sig && whole);
      auto a = delta_signature_serialize(*sig);
      auto b = delta_signature_serialize(*whole);
      // Asserted before the memcmp, which reads a->size bytes from both buffers.
      ASSERT_EQ(a->size, b->size) << size << " " << bs;
      EXPECT_EQ(std::memcmp(a->bytes(), b->bytes(), a->size), 0) << size << " " << bs;
    }
    // Asking for one byte more than the file holds must yield no signature, rather than one over
    // partial data.
    EXPECT_FALSE(store_signature(fd.get(), size + 1, 512)) << "a copy shorter than its stat";
  }
}

// ---- tree entries ----------------------------------------------------------

namespace tree {

std::string link_text(const std::string &path) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
  return n < 0 ? std::string("<no link>") : std::string(buf, static_cast<std::size_t>(n));
}

FileMetadata meta(std::uint32_t mode, std::int64_t sec, std::int64_t nsec = 0) {
  return FileMetadata{mode, ::getuid(), ::getgid(), sec, nsec};
}

}  // namespace tree

TEST_P(StoreModes, SymbolicLinksHoldTheirTextAndAreReplacedWholeOnALaterPass) {
  TempDir root;
  auto store = open(root.path());
  const std::string l = root.sub("d/l");
  // The text is never resolved or checked: dangling, absolute, climbing.
  for (const char *target : {"../f", "/etc/hostname", "../../../../nowhere", "a link with spaces\n"}) {
    ASSERT_TRUE(store->make_symlink("d/l", target, nullptr)) << target;
    EXPECT_TRUE(S_ISLNK(lstat_of(l).st_mode));
    EXPECT_EQ(tree::link_text(l), target);
  }
  // The same text again is the same link; another one a new link in its place.
  const ino_t before = lstat_of(l).st_ino;
  ASSERT_TRUE(store->make_symlink("d/l", "a link with spaces\n", nullptr));
  EXPECT_EQ(lstat_of(l).st_ino, before) << "an unchanged link is left";
  ASSERT_TRUE(store->make_symlink("d/l", "other", nullptr));
  EXPECT_NE(lstat_of(l).st_ino, before);
  EXPECT_EQ(tree::link_text(l), "other");
  // A file in the way goes; a directory in the way stays and is named.
  write_file(root.sub("d/was-file"), "contents");
  ASSERT_TRUE(store->make_symlink("d/was-file", "x", nullptr));
  EXPECT_EQ(tree::link_text(root.sub("d/was-file")), "x");
  std::filesystem::create_directories(root.sub("d/dir/inner"));
  CaptureFd err;
  EXPECT_FALSE(store->make_symlink("d/dir", "x", nullptr));
  EXPECT_NE(err.finish().find("Not written, a directory is in the way: d/dir\n"), std::string::npos);
  EXPECT_TRUE(test::path_exists(root.sub("d/dir/inner")));
  EXPECT_EQ(test::tree_paths(root.path()), (std::vector<std::string>{"d", "d/dir", "d/dir/inner", "d/l", "d/was-file"}))
      << "no temporary is left";
}

TEST_P(StoreModes, ALinksOwnTimeIsSetAndNotItsTargets) {
  TempDir root;
  write_file(root.sub("target"), "t");
  test::set_mtime(root.sub("target"), 1000000000, 0);
  auto store = open(root.path());
  const FileMetadata m = tree::meta(0120777, 1600000000, 123456789);
  for (int pass = 0; pass < 2; ++pass) {  // made, then kept with its metadata renewed
    ASSERT_TRUE(store->make_symlink("l", "target", &m));
    struct stat st = lstat_of(root.sub("l"));
    EXPECT_EQ(st.st_mtim.tv_sec, 1600000000) << pass;
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789) << pass;
    EXPECT_EQ(st.st_uid, ::getuid());
    EXPECT_EQ(lstat_of(root.sub("target")).st_mtim.tv_sec, 1000000000) << "the target is never touched";
    test::set_mtime(root.sub("target"), 1000000000, 0);
  }
}

TEST_P(StoreModes, NothingIsMadeUnderAReceivedLink) {
  TempDir tmp;
  write_file(tmp.sub("outside/secret"), "secret");
  auto store = open(tmp.sub("root"));
  ASSERT_TRUE(store->make_symlink("ln", tmp.sub("outside"), nullptr));
  ASSERT_TRUE(store->make_symlink("rel", "../outside", nullptr));
  ASSERT_TRUE(put(*store, "mine", "m"));
  store->track_hard_link_sources();
  ASSERT_TRUE(put(*store, "mine2", "m"));
  for (const char *link : {"ln", "rel"}) {
    const std::string under = std::string(link) + "/secret";
    CaptureFd err;
    EXPECT_FALSE(put(*store, under, "overwritten"));
    EXPECT_FALSE(store->make_directory(std::string(link) + "/newdir", nullptr));
    EXPECT_FALSE(store->make_symlink(under, "x", nullptr));
    EXPECT_FALSE(store->make_hardlink(under, "mine2"));
    EXPECT_FALSE(store->make_hardlink("h", under)) << "nor is a first name behind one";
    const std::string log = err.finish();
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), 5u) << log;
    EXPECT_NE(log.find("Not written, a link is in the way: " + under + "\n"), std::string::npos) << log;
  }
  EXPECT_EQ(read_file(tmp.sub("outside/secret")), "secret");
  EXPECT_EQ(test::tree_paths(tmp.sub("outside")), (std::vector<std::string>{"secret"}));
}

TEST_P(StoreModes, DirectoriesAreMadeKeptOrSwappedInAndTheRootIsRefused) {
  TempDir tmp;
  write_file(tmp.sub("outside/f"), "outside");
  const std::string root = tmp.sub("root");
  auto store = open(root);
  mode_t old_mask = ::umask(022);
  EXPECT_TRUE(store->make_directory("a/b/empty", nullptr)) << "missing parents are made";
  EXPECT_TRUE(store->make_directory("a/b/empty/", nullptr)) << "a trailing '/' names it too";
  ::umask(old_mask);
  EXPECT_EQ(lstat_of(root + "/a/b/empty").st_mode & 07777, 0755u);
  ASSERT_TRUE(put(*store, "a/kept", "k"));
  EXPECT_TRUE(store->make_directory("a", nullptr)) << "an existing directory is kept";
  EXPECT_EQ(read_file(root + "/a/kept"), "k");
  // A file, or a link to a directory outside, in the way is swapped for the directory.
  write_file(root + "/file", "was a file");
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), (root + "/link").c_str()), 0);
  for (const char *p : {"file", "link"}) {
    EXPECT_TRUE(store->make_directory(p, nullptr)) << p;
    EXPECT_TRUE(S_ISDIR(lstat_of(root + "/" + p).st_mode)) << p;
  }
  EXPECT_EQ(test::tree_paths(tmp.sub("outside")), (std::vector<std::string>{"f"}));
  EXPECT_EQ(test::tree_paths(root), (std::vector<std::string>{"a", "a/b", "a/b/empty", "a/kept", "file", "link"}));
  for (const char *p : {"", "/", ".", "./", "//"}) {
    CaptureFd err;
    EXPECT_FALSE(store->make_directory(p, nullptr)) << p;
    EXPECT_NE(err.finish().find("Refusing a directory entry for the root itself: " + std::string(p) + "\n"),
              std::string::npos)
        << p;
  }
  for (const char *p : {"..", "a/../../x", "x/.."}) {
    CaptureFd err;
    EXPECT_FALSE(store->make_directory(p, nullptr)) << p;
    EXPECT_NE(err.finish().find("Refusing unsafe path: " + std::string(p) + "\n"), std::string::npos) << p;
  }
  EXPECT_FALSE(test::path_exists(tmp.sub("x")));
}

TEST_P(StoreModes, ADirectorysModeAndTimeComeAfterItsContents) {
  TempDir root;
  auto store = open(root.path());
  // A mode without write permission does not stop the files going in, and
  // one without search permission set on the parent last does not stop the
  // child being reached.
  const FileMetadata top = tree::meta(040400, 1500000000, 5);
  const FileMetadata sub = tree::meta(040700, 1400000000, 6);
  ASSERT_TRUE(store->make_directory("top", &top));
  ASSERT_TRUE(store->make_directory("top/sub", &sub));
  ASSERT_TRUE(put(*store, "top/f", "f"));
  ASSERT_TRUE(put(*store, "top/sub/g", "g"));
  ASSERT_TRUE(store->make_symlink("top/l", "f", nullptr));
  EXPECT_EQ(store->finish_directories(), 0u);
  struct Want {
    const char *path;
    mode_t mode;
    std::int64_t sec, nsec;
  } wants[] = {{"top", 0400, 1500000000, 5}, {"top/sub", 0700, 1400000000, 6}};
  for (const Want &w : wants) {
    struct stat st = lstat_of(root.sub(w.path));
    EXPECT_EQ(st.st_mode & 07777, w.mode) << w.path;
    EXPECT_EQ(st.st_mtim.tv_sec, w.sec) << w.path;
    EXPECT_EQ(st.st_mtim.tv_nsec, w.nsec) << w.path;
  }
  EXPECT_EQ(store->finish_directories(), 0u) << "the times are applied once";
  // A directory gone by then is counted and named.
  const FileMetadata m = tree::meta(040755, 1300000000);
  ASSERT_TRUE(store->make_directory("gone", &m));
  ASSERT_EQ(::rmdir(root.sub("gone").c_str()), 0);
  CaptureFd err;
  EXPECT_EQ(store->finish_directories(), 1u);
  EXPECT_NE(err.finish().find("Could not set the mode and time of the directory gone: "), std::string::npos);
  ::chmod(root.sub("top").c_str(), 0755);
}

TEST_P(StoreModes, HardLinksNameAFileThisTransferWroteAndStayGrouped) {
  TempDir tmp;
  write_file(tmp.sub("outside/secret"), "secret");
  const std::string root = tmp.sub("root");
  write_file(root + "/planted", "not sent");
  auto store = open(root);
  store->track_hard_link_sources();
  ASSERT_TRUE(put(*store, "a/first", "one"));
  ASSERT_TRUE(store->make_directory("emptydir", nullptr));
  ASSERT_TRUE(store->make_symlink("alink", "a/first", nullptr));
  const ino_t ino = lstat_of(root + "/a/first").st_ino;
  write_file(root + "/b/in-the-way", "old");
  for (const char *name : {"a/second", "b/in-the-way", "c/d/third", "/a/../x"}) {
    const bool safe = std::string_view(name).find("..") == std::string_view::npos;
    EXPECT_EQ(store->make_hardlink(name, "/a/./first"), safe) << name;
    if (safe) {
      EXPECT_EQ(lstat_of(root + "/" + name).st_ino, ino) << name;
    }
  }
  EXPECT_EQ(lstat_of(root + "/a/first").st_nlink, 4u);
  EXPECT_TRUE(store->make_hardlink("a/second", "a/first")) << "already that file: nothing to do";
  // A second pass writes the first name anew: its other names follow it.
  ASSERT_TRUE(put(*store, "a/first", "two"));
  ASSERT_TRUE(store->make_hardlink("a/second", "a/first"));
  EXPECT_EQ(lstat_of(root + "/a/second").st_ino, lstat_of(root + "/a/first").st_ino);
  EXPECT_EQ(read_file(root + "/a/second"), "two");
  struct Bad {
    const char *first;
    const char *why;
  } bad[] = {
      {"../outside/secret", "its first name is no path beneath the root"},
      {"a/../../outside/secret", "its first name is no path beneath the root"},
      {"planted", "its first name is no file this transfer wrote"},
      {"/planted", "its first name is no file this transfer wrote"},
      {"missing", "its first name is no file this transfer wrote"},
      {"emptydir", "its first name is no file this transfer wrote"},
      {"alink", "its first name is no file this transfer wrote"},
  };
  for (const Bad &b : bad) {
    CaptureFd err;
    EXPECT_FALSE(store->make_hardlink("h", b.first)) << b.first;
    EXPECT_NE(err.finish().find("Refusing a hard link h -> " + std::string(b.first) + ": " + b.why + "\n"),
              std::string::npos)
        << b.first;
  }
  // A first name that is no regular file by the time of the link.
  ASSERT_TRUE(store->make_symlink("a/first", "elsewhere", nullptr));
  CaptureFd err;
  EXPECT_FALSE(store->make_hardlink("h", "a/first"));
  EXPECT_NE(err.finish().find("its first name is no longer a regular file"), std::string::npos);
  EXPECT_FALSE(test::path_exists(root + "/h"));
  EXPECT_EQ(read_file(tmp.sub("outside/secret")), "secret");
  EXPECT_EQ(lstat_of(tmp.sub("outside/secret")).st_nlink, 1u);
}

TEST(StoreHardLinks, UntrackedNoFileMayBeNamed) {
  TempDir root;
  auto store = Store::open("", root.path());
  ASSERT_TRUE(put(*store, "f", "f"));
  CaptureFd err;
  EXPECT_FALSE(store->make_hardlink("g", "f"));
  EXPECT_NE(err.finish().find("no file this transfer wrote"), std::string::npos);
}

TEST(StoreHardLinks, AnUnchangedCopyACheckLookedAtMayBeNamed) {
  TempDir root;
  write_file(root.sub("kept"), "from an earlier pass");
  auto store = Store::open("", root.path());
  store->track_hard_link_sources();
  struct stat st;
  ASSERT_TRUE(store->stat_copy("kept", &st));
  EXPECT_TRUE(store->make_hardlink("second", "kept"));
  EXPECT_EQ(lstat_of(root.sub("second")).st_ino, st.st_ino);
}

TEST(StoreDirectories, AnUnprivilegedReceiverStillFillsDirectoriesItMayNotWriteOrSearch) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to become another user";
  TempDir tmp;
  const std::string root = tmp.sub("root");
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ASSERT_EQ(::chown(root.c_str(), 65534, 65534), 0);
  ::fflush(nullptr);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    auto store = Store::open("", root);
    const FileMetadata top{040400, 65534, 65534, 1500000000, 0};
    const FileMetadata sub{040000, 65534, 65534, 1400000000, 0};
    const bool ok = store && store->make_directory("top", &top) && store->make_directory("top/sub", &sub) &&
                    put(*store, "top/sub/f", "f") && put(*store, "top/g", "g") && store->finish_directories() == 0;
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(lstat_of(root + "/top").st_mode & 07777, 0400u);
  EXPECT_EQ(lstat_of(root + "/top/sub").st_mode & 07777, 0u);
  EXPECT_EQ(lstat_of(root + "/top/sub").st_mtim.tv_sec, 1400000000);
  EXPECT_EQ(read_file(root + "/top/sub/f"), "f");
}

// ---- what a server lets one connection do ------------------------------

std::vector<std::string> names_in(const std::string &dir) {
  std::vector<std::string> names;
  for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Writes n bytes of f; the errno of a refusal, or 0.
int write_n(ReceivedFile &f, std::size_t n) {
  const std::string bytes(n, 'q');
  errno = 0;
  return f.write(reinterpret_cast<const std::uint8_t *>(bytes.data()), n) ? 0 : errno;
}

// The file limit counts a file's bytes across its writes and its declared
// size; the connection's counts every byte written, of files kept or not.
// A refused file leaves nothing, and no write bypasses the count.
TEST_P(StoreModes, LimitsRefuseFilesWithEfbigAndEdquot) {
  TempDir tmp;
  StoreLimits limits;
  limits.max_file_size = 10;
  limits.max_connection_bytes = 25;
  auto store = Store::open(tmp.path(), "dst", GetParam().options, limits);
  ASSERT_TRUE(store);
  {
    auto f = store->create("at_limit");
    ASSERT_TRUE(f);
    EXPECT_EQ(f->file_descriptor(), -1);
    EXPECT_TRUE(f->declare_size(10));
    EXPECT_EQ(write_n(*f, 4), 0);
    EXPECT_EQ(write_n(*f, 6), 0);
    EXPECT_TRUE(f->commit(nullptr));
  }
  {
    auto f = store->create("over");
    ASSERT_TRUE(f);
    EXPECT_EQ(write_n(*f, 4), 0);
    CaptureFd err(STDERR_FILENO);
    EXPECT_EQ(write_n(*f, 7), EFBIG);
    const std::string text = err.finish();
    EXPECT_NE(text.find("Not written, larger than the largest file this server accepts (10 bytes): over"),
              std::string::npos)
        << text;
    const std::uint8_t one = 'q';
    EXPECT_FALSE(f->write(&one, 1));  // failed: takes nothing more
    EXPECT_FALSE(f->commit(nullptr));
  }
  {
    auto f = store->create("declared");
    ASSERT_TRUE(f);
    errno = 0;
    EXPECT_FALSE(f->declare_size(11));
    EXPECT_EQ(errno, EFBIG);
    EXPECT_FALSE(f->commit(nullptr));
  }
  // 4 bytes of "over" count too: 14 of 25 are spent. A file dropped
  // uncommitted counts as well.
  {
    auto f = store->create("dropped");
    ASSERT_TRUE(f);
    EXPECT_EQ(write_n(*f, 6), 0);
  }
  {
    auto f = store->create("last");
    ASSERT_TRUE(f);
    errno = 0;
    EXPECT_FALSE(f->declare_size(6));
    EXPECT_EQ(errno, EDQUOT);
  }
  {
    auto f = store->create("fits");
    ASSERT_TRUE(f);
    EXPECT_TRUE(f->declare_size(5));
    EXPECT_EQ(write_n(*f, 5), 0);
    EXPECT_TRUE(f->commit(nullptr));
  }
  {
    auto f = store->create("past");
    ASSERT_TRUE(f);
    CaptureFd err(STDERR_FILENO);
    EXPECT_EQ(write_n(*f, 1), EDQUOT);
    const std::string text = err.finish();
    EXPECT_NE(text.find("Not written, past the bytes this server lets one connection write (25 bytes): past"),
              std::string::npos)
        << text;
    EXPECT_FALSE(f->commit(nullptr));
    // An empty file writes nothing and is still taken.
    auto empty = store->create("empty");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->commit(nullptr));
  }
  EXPECT_EQ(names_in(tmp.sub("dst")), (std::vector<std::string>{"at_limit", "empty", "fits"}));
  EXPECT_EQ(store->bytes_placed(), 15u);
}

// An area is one directory beneath the root, made 0700, never a link and
// never a name that leads elsewhere; a destination cannot climb out of it.
TEST(StoreArea, TheAreaIsTheRootAndOnlyASafeDirectoryIsOne) {
  TempDir tmp, elsewhere;
  StoreLimits limits;
  limits.area = "host-a";
  auto store = Store::open(tmp.path(), "/", {}, limits);
  ASSERT_TRUE(store);
  EXPECT_EQ(lstat_of(tmp.sub("host-a")).st_mode & 07777, 0700u);
  EXPECT_TRUE(put(*store, "d/f", "in the area"));
  EXPECT_EQ(read_file(tmp.sub("host-a/d/f")), "in the area");
  EXPECT_FALSE(Store::open(tmp.path(), "../host-b", {}, limits));
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), tmp.sub("linked").c_str()), 0);
  for (const std::string &area :
       {std::string(".."), std::string("."), std::string("a/b"), std::string("a\0b", 3), std::string("linked")}) {
    SCOPED_TRACE(area);
    limits.area = area;
    CaptureFd err(STDERR_FILENO);
    EXPECT_FALSE(Store::open(tmp.path(), "/", {}, limits));
  }
  EXPECT_EQ(names_in(tmp.path()), (std::vector<std::string>{"host-a", "linked"}));
  EXPECT_TRUE(names_in(elsewhere.path()).empty());
}

// A store that refuses deletion removes nothing and says so; the caller
// can tell that from a deletion with nothing to do.
TEST(StoreArea, ARefusedDeletionRemovesNothing) {
  TempDir tmp;
  write_file(tmp.sub("dst/extra"), "not in the manifest");
  for (const bool refuse : {true, false}) {
    SCOPED_TRACE(refuse);
    StoreLimits limits;
    limits.refuse_delete = refuse;
    auto store = Store::open(tmp.path(), "dst", {}, limits);
    ASSERT_TRUE(store);
    ManifestIndex index;
    CaptureFd err(STDERR_FILENO);
    EXPECT_EQ(store->delete_extras(index), 0u);
    EXPECT_EQ(store->deletion_refused(), refuse);
    EXPECT_EQ(std::filesystem::exists(tmp.sub("dst/extra")), refuse);
    const std::string text = err.finish();
    EXPECT_EQ(text.find("this server does not allow deletion") != std::string::npos, refuse) << text;
  }
}

}  // namespace
}  // namespace tarnwell

namespace tarnwell {
namespace {

// A file cut after its first bytes, received with keep_if_cut(key) unless
// key is null.
void cut(Store &store, const std::string &path, const std::string &head, const PartialKey *key) {
  auto f = store.create(path);
  ASSERT_TRUE(f);
  if (key) f->keep_if_cut(*key);
  ASSERT_TRUE(f->write(reinterpret_cast<const std::uint8_t *>(head.data()), head.size()));
}

std::string read_fd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::pread(fd, buf, sizeof buf, static_cast<off_t>(out.size()))) > 0)
    out.append(buf, static_cast<std::size_t>(n));
  return out;
}

// What a cut file leaves, and what a later look for its old copy finds:
// only a file cut under a large key is kept, out of the tree and with
// nothing at its own name; it is offered only under that very key, a
// lookup under another removes it, and a plain copy lookup never sees it.
TEST_P(StoreModes, ACutLargeFileIsKeptAsAPartialOfferedOnlyUnderItsKey) {
  const PartialKey key{PARTIAL_MIN_SIZE + 1000, 1700000000};
  const std::string head = test::random_bytes(5000, 7);
  struct Case {
    const char *name;
    bool keep;         // keep_if_cut called
    PartialKey made;   // the key it was received under
    PartialKey asked;  // the key of the later look
    bool offered;
  };
  const Case cases[] = {
      {"same key", true, key, key, true},
      {"other size", true, key, {key.size + 1, key.mtime}, false},
      {"other mtime", true, key, {key.size, key.mtime + 1}, false},
      {"no keep asked", false, key, key, false},
      {"small file", true, {PARTIAL_MIN_SIZE - 1, key.mtime}, {PARTIAL_MIN_SIZE - 1, key.mtime}, false},
      // As many bytes as the file has: it was not cut.
      {"not shorter", true, {PARTIAL_MIN_SIZE, 1}, {PARTIAL_MIN_SIZE, 1}, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    auto store = open(tmp.path());
    if (c.made.size == PARTIAL_MIN_SIZE) {
      // A kept file as long as its key's size is never taken for a cut one.
      auto f = store->create("d/big.bin");
      ASSERT_TRUE(f);
      f->keep_if_cut(c.made);
      ASSERT_EQ(::ftruncate(f->file_descriptor(), static_cast<off_t>(PARTIAL_MIN_SIZE)), 0);
    } else {
      cut(*store, "d/big.bin", head, c.keep ? &c.made : nullptr);
    }
    EXPECT_FALSE(test::path_exists(tmp.sub("d/big.bin")));
    struct stat st;
    EXPECT_FALSE(store->stat_copy("d/big.bin", &st)) << "a partial is no copy";
    EXPECT_EQ(store->has_partial("d/big.bin", c.asked), c.offered);
    bool partial = false;
    UniqueFd fd = store->open_basis("d/big.bin", &c.asked, &st, &partial);
    EXPECT_EQ(partial, c.offered);
    EXPECT_EQ(fd.get() >= 0, c.offered);
    if (c.offered) {
      EXPECT_TRUE(read_fd(fd.get()) == head);
    }
    // Whatever was not offered is gone, or never was.
    const std::string dir = tmp.sub(PARTIAL_DIR);
    if (!c.offered && test::path_exists(dir)) {
      EXPECT_TRUE(test::dir_is_empty(dir));
    }
  }
}

// The copy at the path stays the plain copy's lookup; a partial under the
// key is preferred as the old copy of a delta, and a committed file of
// the partial size removes the partials of its path.
TEST_P(StoreModes, APartialIsPreferredAsTheOldCopyAndGoesWhenTheFileIsWhole) {
  TempDir tmp;
  auto store = open(tmp.path());
  ASSERT_TRUE(put(*store, "big.bin", "old copy"));
  const PartialKey key{PARTIAL_MIN_SIZE + 10, 1700000000};
  cut(*store, "big.bin", "resumed head", &key);
  EXPECT_EQ(read_file(tmp.sub("big.bin")), "old copy");
  struct stat st;
  bool partial = false;
  UniqueFd plain = store->open_basis("big.bin", nullptr, &st, &partial);
  EXPECT_FALSE(partial);
  EXPECT_EQ(read_fd(plain.get()), "old copy");
  UniqueFd basis = store->open_basis("big.bin", &key, &st, &partial);
  EXPECT_TRUE(partial);
  EXPECT_EQ(read_fd(basis.get()), "resumed head");
  auto f = store->create("big.bin");
  ASSERT_TRUE(f);
  ASSERT_EQ(::ftruncate(f->file_descriptor(), static_cast<off_t>(PARTIAL_MIN_SIZE)), 0);
  ASSERT_TRUE(f->commit(nullptr));
  EXPECT_FALSE(store->has_partial("big.bin", key));
  EXPECT_TRUE(test::dir_is_empty(tmp.sub(PARTIAL_DIR)));
}

// A partial older than the bound is stale: never offered, and removed.
// So is anything but a regular file at a partial's name, and a link put
// in place of the store's directory is not followed at all.
TEST(StorePartials, StaleOrNonFilePartialsAreNeverOffered) {
  const PartialKey key{PARTIAL_MIN_SIZE + 10, 1700000000};
  enum class Spoil { Stale, Link, LinkedDirectory };
  for (Spoil spoil : {Spoil::Stale, Spoil::Link, Spoil::LinkedDirectory}) {
    SCOPED_TRACE(static_cast<int>(spoil));
    TempDir tmp;
    TempDir outside;
    write_file(outside.sub("target"), "outside");
    {
      auto store = Store::open("", tmp.path());
      cut(*store, "big.bin", "head", &key);
    }
    const std::string dir = tmp.sub(PARTIAL_DIR);
    const std::vector<std::string> names = test::tree_paths(dir);
    ASSERT_EQ(names.size(), 1u);
    const std::string kept = dir + "/" + names[0];
    switch (spoil) {
      case Spoil::Stale:
        test::set_mtime(kept, ::time(nullptr) - PARTIAL_MAX_AGE - 60, 0);
        break;
      case Spoil::Link:
        ASSERT_EQ(::unlink(kept.c_str()), 0);
        ASSERT_EQ(::symlink(outside.sub("target").c_str(), kept.c_str()), 0);
        break;
      case Spoil::LinkedDirectory:
        ASSERT_EQ(::rename(kept.c_str(), outside.sub(names[0]).c_str()), 0);
        ASSERT_EQ(::rmdir(dir.c_str()), 0);
        ASSERT_EQ(::symlink(outside.path().c_str(), dir.c_str()), 0);
        break;
    }
    auto store = Store::open("", tmp.path());
    struct stat st;
    bool partial = true;
    EXPECT_FALSE(store->has_partial("big.bin", key));
    EXPECT_LT(store->open_basis("big.bin", &key, &st, &partial).get(), 0);
    EXPECT_FALSE(partial);
    EXPECT_EQ(read_file(outside.sub("target")), "outside");
    if (spoil == Spoil::LinkedDirectory) {
      EXPECT_TRUE(test::path_exists(outside.sub(names[0])));
    } else {
      EXPECT_TRUE(test::dir_is_empty(dir));
    }
  }
}

// A client may send a file of its own beneath a directory of the partials'
// name; the sweep of stale partials takes only what has a partial's name,
// however old the rest is.
TEST(StorePartials, TheSweepLeavesFilesThatAreNoPartials) {
  const PartialKey key{PARTIAL_MIN_SIZE + 10, 1700000000};
  TempDir tmp;
  const std::string dir = tmp.sub(PARTIAL_DIR);
  {
    auto store = Store::open("", tmp.path());
    cut(*store, "old.bin", "head", &key);
    ASSERT_TRUE(put(*store, std::string(PARTIAL_DIR) + "/notes.txt", "the user's own"));
    ASSERT_TRUE(put(*store, std::string(PARTIAL_DIR) + "/.hidden", "the user's too"));
  }
  const std::time_t old = ::time(nullptr) - PARTIAL_MAX_AGE - 60;
  for (const std::string &name : test::tree_paths(dir)) test::set_mtime(dir + "/" + name, old, 0);
  auto store = Store::open("", tmp.path());
  EXPECT_FALSE(store->has_partial("big.bin", key));
  EXPECT_EQ(test::tree_paths(dir), (std::vector<std::string>{".hidden", "notes.txt"}));
  EXPECT_EQ(read_file(dir + "/notes.txt"), "the user's own");
}

// A directory the source turned into a link, emptied by the pass that
// deleted its contents, gives way to the link, so that the mirror comes
// right; one that still holds anything stays.
TEST_P(StoreModes, AnEmptyDirectoryGivesWayToALink) {
  TempDir root;
  auto store = open(root.path());
  ASSERT_TRUE(put(*store, "first", "contents"));
  ASSERT_EQ(::mkdir(root.sub("was-dir").c_str(), 0755), 0);
  write_file(root.sub("full/inner"), "kept");
  ASSERT_TRUE(store->make_symlink("was-dir", "first", nullptr));
  EXPECT_EQ(tree::link_text(root.sub("was-dir")), "first");
  CaptureFd err;
  EXPECT_FALSE(store->make_symlink("full", "first", nullptr));
  EXPECT_NE(err.finish().find("Not written, a directory is in the way: full\n"), std::string::npos);
  EXPECT_EQ(read_file(root.sub("full/inner")), "kept");
}

}  // namespace
}  // namespace tarnwell
