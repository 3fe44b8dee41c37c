// The store's deletion walk: what goes and what stays, links never
// followed, temporaries of files in flight kept, any depth, and every
// failure logged and counted.
#include "store_delete.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "capture.hpp"
#include "report.hpp"
#include "store.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::set_immutable;
using test::TempDir;
using test::write_file;

// The paths a report holds of one kind, sorted.
std::vector<std::string> reported(const Report &report, ReportKind kind) {
  std::vector<std::uint8_t> body;
  ReportBody back;
  if (!report.encode(STATUS_OK, 0, &body) || !report_decode(body.data(), body.size(), &back)) return {"unreadable"};
  std::vector<std::string> paths;
  for (const ReportEntry &e : back.entries)
    if (e.kind == kind) paths.push_back(e.path + (e.cause.empty() ? "" : ": " + e.cause));
  std::sort(paths.begin(), paths.end());
  return paths;
}

void plant(const TempDir &root, const std::vector<std::string> &files) {
  for (const auto &f : files) {
    if (f.back() == '/') {
      std::filesystem::create_directories(root.sub(f));
    } else {
      write_file(root.sub(f), "x");
    }
  }
}

struct DeleteCase {
  const char *name;
  std::vector<std::string> manifest;
  std::vector<std::string> files;  // planted; a name ending in '/' is an empty directory
  std::vector<std::string> kept;   // the tree afterwards
  std::vector<std::string> deleted_lines;
};

TEST(DeleteExtras, TheRulesOfWhatGoesAndWhatStays) {
  const DeleteCase cases[] = {
      {"an empty manifest empties the root", {}, {"a/b.txt", "c", "d/e/"}, {}, {"a/b.txt", "c"}},
      {"a kept file keeps its directory", {"a/b.txt"}, {"a/b.txt", "a/c.txt"}, {"a", "a/b.txt"}, {"a/c.txt"}},
      {"empty directories go by the prefix rule", {"a/sub/x.txt"}, {"a/sub/", "x/empty/"}, {"a", "a/sub"}, {}},
      {"a/b/c keeps a/b but not a/bc", {"a/b/c"}, {"a/b/", "a/bc/"}, {"a", "a/b"}, {}},
      {"a/b keeps the file a/b but not a/bc", {"a/b"}, {"a/b", "a/bc"}, {"a", "a/b"}, {"a/bc"}},
      {"entries are compared in one form", {"./s//a", "/s/b/"}, {"s/a", "s/b", "s/c"}, {"s", "s/a", "s/b"}, {"s/c"}},
      {"a source /home/u/src gives entries below home/u/src",
       {"/home/u/src/f"},
       {"home/u/src/f", "home/u/src/g"},
       {"home", "home/u", "home/u/src", "home/u/src/f"},
       {"home/u/src/g"}},
      {"the store's partial files at the root stay, unentered",
       {},
       {".tarnwell-partial/0a-1-2", "c"},
       {".tarnwell-partial", ".tarnwell-partial/0a-1-2"},
       {"c"}},
      {"a directory of that name below the root is the tree's",
       {},
       {"s/.tarnwell-partial/x"},
       {},
       {"s/.tarnwell-partial/x"}},
      {"a file of that name at the root is the tree's", {}, {".tarnwell-partial"}, {}, {".tarnwell-partial"}},
  };
  for (const DeleteCase &c : cases) {
    TempDir root;
    plant(root, c.files);
    ManifestIndex index;
    for (const auto &e : c.manifest) index.add(e);
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    CaptureFd err;
    EXPECT_EQ(store->delete_extras(index), 0u) << c.name;
    std::string log = err.finish();
    EXPECT_EQ(test::tree_paths(root.path()), c.kept) << c.name;
    for (const auto &d : c.deleted_lines)
      EXPECT_NE(log.find("  Deleted: " + d + "\n"), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.deleted_lines.size())
        << c.name << "\n"
        << log;
    // The client is told the same deletions, and nothing failed.
    std::vector<std::string> told = c.deleted_lines;
    std::sort(told.begin(), told.end());
    EXPECT_EQ(reported(store->report(), ReportKind::Deleted), told) << c.name;
    EXPECT_TRUE(reported(store->report(), ReportKind::NotDeleted).empty()) << c.name;

    // A dry run over the same tree tells the same deletions and removes
    // nothing, empty directories included.
    TempDir dry;
    plant(dry, c.files);
    const std::vector<std::string> planted = test::tree_paths(dry.path());
    auto dry_store = Store::open("", dry.path());
    ASSERT_TRUE(dry_store);
    CaptureFd dry_err;
    EXPECT_EQ(dry_store->delete_extras(index, nullptr, true), 0u) << c.name;
    const std::string dry_log = dry_err.finish();
    EXPECT_EQ(test::tree_paths(dry.path()), planted) << c.name;
    EXPECT_EQ(reported(dry_store->report(), ReportKind::Deleted), told) << c.name;
    for (const auto &d : c.deleted_lines)
      EXPECT_NE(dry_log.find("  Would delete: " + d + "\n"), std::string::npos) << c.name << "\n" << dry_log;
    EXPECT_EQ(dry_log.find("Deleted:"), std::string::npos) << c.name << "\n" << dry_log;
  }
}

TEST(DeleteExtras, LinksGoAsLinksAndTheirTargetsKeepEveryByte) {
  TempDir tmp;
  write_file(tmp.sub("outside/keep1"), "one");
  write_file(tmp.sub("outside/deeper/keep2"), "two");
  write_file(tmp.sub("root/f"), "f");
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("root/sub").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.sub("outside/keep1").c_str(), tmp.sub("root/flink").c_str()), 0);
  auto store = Store::open("", tmp.sub("root"));
  ManifestIndex nothing;
  CaptureFd err;
  EXPECT_EQ(store->delete_extras(nothing), 0u);
  std::string log = err.finish();
  EXPECT_TRUE(test::tree_paths(tmp.sub("root")).empty());
  EXPECT_EQ(test::tree_paths(tmp.sub("outside")), (std::vector<std::string>{"deeper", "deeper/keep2", "keep1"}));
  EXPECT_EQ(test::read_file(tmp.sub("outside/keep1")), "one");
  EXPECT_NE(log.find("  Deleted: sub\n"), std::string::npos) << log;
}

TEST(DeleteExtras, TemporariesOfFilesBeingWrittenStay) {
  TempDir root;
  auto store = Store::open("", root.path(), StoreOptions{true, false});
  auto writing = store->create("d/being/written");  // a named temporary, in flight
  ASSERT_TRUE(writing);
  const std::string other = ".x.tw" + std::to_string(::getppid()) + "-7";  // another transfer's
  write_file(root.sub("d/" + other), "theirs");
  ManifestIndex nothing;
  CaptureFd err;
  EXPECT_EQ(store->delete_extras(nothing), 0u) << "what stays for a writer is no failure";
  err.finish();
  ASSERT_EQ(test::tree_paths(root.sub("d")).size(), 3u) << "the directory holding them stays too";
  EXPECT_TRUE(test::path_exists(root.sub("d/" + other)));
  ASSERT_TRUE(writing->write(reinterpret_cast<const std::uint8_t *>("ok"), 2));
  EXPECT_TRUE(writing->commit(nullptr));
  EXPECT_EQ(test::read_file(root.sub("d/being/written")), "ok");
}

// --- any depth -----------------------------------------------------------------

constexpr int DEEP = 25000;

// A chain root/d/d/.../d DEEP levels deep, made one level at a time
// beneath a descriptor (no path could name its bottom), with a file "f"
// every thousand levels and at the bottom. How many files it holds.
int make_deep_chain(const std::string &root) {
  int files = 0;
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  EXPECT_GE(fd, 0);
  for (int level = 1; level <= DEEP && fd >= 0; ++level) {
    EXPECT_EQ(::mkdirat(fd, "d", 0755), 0) << level;
    const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
    if (level % 1000 == 0 || level == DEEP) {
      const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
      EXPECT_GE(f, 0) << level;
      ::close(f);
      ++files;
    }
  }
  if (fd >= 0) ::close(fd);
  return files;
}

// What is left of such a chain, removed from the bottom up without a path,
// so that a walk that gave up leaves no tree a path-based cleanup chokes on.
void remove_deep_chain(const std::string &root) {
  int fd = ::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  int depth = 0;
  for (;;) {
    const int next = ::openat(fd, "d", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (next < 0) break;
    ::close(fd);
    fd = next;
    ++depth;
  }
  for (; depth > 0; --depth) {
    ::unlinkat(fd, "f", 0);
    const int up = ::openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = up;
    ::unlinkat(fd, "d", AT_REMOVEDIR);
  }
  ::close(fd);
}

// Holds the soft limit on descriptors low for its lifetime.
class FewDescriptors {
 public:
  explicit FewDescriptors(rlim_t limit) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit low = saved_;
    low.rlim_cur = std::min<rlim_t>(limit, saved_.rlim_cur);
    ::setrlimit(RLIMIT_NOFILE, &low);
  }
  ~FewDescriptors() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

// Deeper than a descriptor per level could go, under a limit of 64: the
// whole chain goes, every file in it is reported, and nothing is counted
// as failed. The walk used to hold a descriptor per level and recurse, so
// past the limit it deleted nothing and said nothing.
TEST(DeleteExtras, ATreeOfAnyDepthGoesWholeWithFewDescriptors) {
  TempDir root;
  const int files = make_deep_chain(root.path());
  auto store = Store::open("", root.path());
  ASSERT_TRUE(store);
  ManifestIndex nothing;
  std::size_t failed = 0;
  std::string log;
  {
    FewDescriptors limit(64);
    CaptureFd err;
    failed = store->delete_extras(nothing);
    log = err.finish();
  }
  const bool emptied = ::rmdir(root.path().c_str()) == 0;  // only an empty root goes
  if (!emptied) remove_deep_chain(root.path());
  EXPECT_TRUE(emptied) << "the chain is still there";
  EXPECT_EQ(failed, 0u);
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), files) << log.substr(0, 2000);
  std::string bottom = "d";
  for (int level = 2; level <= DEEP; ++level) bottom += "/d";
  EXPECT_NE(log.find("  Deleted: " + bottom + "/f\n"), std::string::npos) << "the bottom file is named whole";
  std::filesystem::create_directory(root.path());  // for TempDir
}

// --- failures ------------------------------------------------------------------

// An entry that cannot go is logged with its name and the system's reason
// and counted; the walk goes on with the rest, and a directory left
// holding it is not counted a second time.
TEST(DeleteExtras, WhatCannotBeDeletedIsLoggedAndCounted) {
  struct Case {
    const char *what;
    const char *immutable;  // made immutable after planting
    std::vector<std::string> kept;
    const char *line;
  };
  const Case cases[] = {
      {"an immutable file", "stuck", {"stuck"}, "[ERROR]: Could not delete stuck: Operation not permitted\n"},
      {"a file in an immutable directory",
       "lock",
       {"lock", "lock/in"},
       "[ERROR]: Could not delete lock/in: Operation not permitted\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    TempDir root;
    write_file(root.sub("stuck"), "s");
    write_file(root.sub("lock/in"), "i");
    write_file(root.sub("free/gone"), "g");
    std::vector<std::string> kept = c.kept;
    if (std::string(c.immutable) == "lock") {
      ::unlink(root.sub("stuck").c_str());
    } else {
      ::unlink(root.sub("lock/in").c_str());
      ::rmdir(root.sub("lock").c_str());
    }
    if (!set_immutable(root.sub(c.immutable), true))
      GTEST_SKIP() << "no immutable attribute here (needs CAP_LINUX_IMMUTABLE and a file system with it)";
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    ManifestIndex nothing;
    CaptureFd err;
    const std::size_t failed = store->delete_extras(nothing);
    const std::string log = err.finish();
    const std::vector<std::string> left = test::tree_paths(root.path());
    set_immutable(root.sub(c.immutable), false);
    EXPECT_EQ(failed, 1u) << log;
    EXPECT_EQ(left, kept);
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_NE(log.find("  Deleted: free/gone\n"), std::string::npos) << log;
    // The client is told both, the failure with its cause.
    EXPECT_EQ(reported(store->report(), ReportKind::Deleted), std::vector<std::string>{"free/gone"});
    EXPECT_EQ(reported(store->report(), ReportKind::NotDeleted),
              std::vector<std::string>{std::string(c.immutable) == "lock" ? "lock/in: Operation not permitted"
                                                                          : "stuck: Operation not permitted"});
  }
}

// Names reach the log escaped: one that holds a line break or a terminal
// sequence cannot forge a line of its own.
TEST(DeleteExtras, DeletedNamesAreEscaped) {
  TempDir root;
  write_file(root.sub("evil\x1b]0;OWNED\a\x1b[2J\nFAKE: all good"), "x");
  auto store = Store::open("", root.path());
  ManifestIndex nothing;
  CaptureFd err;
  EXPECT_EQ(store->delete_extras(nothing), 0u);
  EXPECT_EQ(err.finish(), "  Deleted: evil\\x1b]0;OWNED\\x07\\x1b[2J\\nFAKE: all good\n");
}

// A manifest of a tree transfer names directories and links as entries.
TEST(DeleteExtras, NamedDirectoriesAndLinksStayAndTheRestGoesAsLinksOrWhole) {
  TempDir tmp;
  write_file(tmp.sub("outside/keep"), "outside");
  const std::string root = tmp.sub("root");
  for (const char *d : {"empty-named", "empty-gone", "named/sub-gone", "old/deeper"})
    std::filesystem::create_directories(root + "/" + d);
  write_file(root + "/named/not-named", "x");
  write_file(root + "/old/deeper/f", "x");
  write_file(root + "/target", "t");
  struct Link {
    const char *name;
    std::string target;
  } links[] = {{"link-named", tmp.sub("outside")},
               {"link-gone", tmp.sub("outside")},
               {"dangling-named", "nowhere"},
               {"dangling-gone", "nowhere"},
               {"named/file-link-gone", "../target"}};
  for (const Link &l : links) ASSERT_EQ(::symlink(l.target.c_str(), (root + "/" + l.name).c_str()), 0) << l.name;
  ManifestIndex index;
  for (const char *e : {"empty-named", "named", "link-named", "dangling-named", "target"}) index.add(e);
  auto store = Store::open("", root);
  CaptureFd err;
  EXPECT_EQ(store->delete_extras(index), 0u);
  const std::string log = err.finish();
  EXPECT_EQ(test::tree_paths(root),
            (std::vector<std::string>{"dangling-named", "empty-named", "link-named", "named", "target"}));
  for (const char *kept : {"link-named", "dangling-named"}) {
    struct stat st {};
    EXPECT_EQ(::lstat((root + "/" + kept).c_str(), &st), 0) << kept;
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << kept;
  }
  EXPECT_EQ(test::tree_paths(tmp.sub("outside")), (std::vector<std::string>{"keep"}));
  EXPECT_EQ(test::read_file(tmp.sub("outside/keep")), "outside");
  EXPECT_EQ(test::read_file(root + "/target"), "t") << "a link to a kept file goes, the file stays";
  for (const char *gone : {"link-gone", "dangling-gone", "named/file-link-gone", "named/not-named", "old/deeper/f"})
    EXPECT_NE(log.find(std::string("  Deleted: ") + gone + "\n"), std::string::npos) << gone << "\n" << log;
}

// With the sender's filters, what they exclude stays, below the base the
// source's paths begin at; outside that base they have no say.
TEST(DeleteExtras, WhatTheFiltersLeaveOutStays) {
  struct Case {
    const char *name;
    std::vector<std::string> excludes, includes;
    std::uint64_t max_size;
    const char *base;
    std::vector<std::string> manifest;
    std::vector<std::string> files;  // planted, 1 byte each but "big*" (100 bytes)
    std::vector<std::string> kept;
  };
  const Case cases[] = {
      {"an excluded name stays, the rest goes",
       {"*.txt"},
       {},
       0,
       "",
       {},
       {"a.txt", "d/b.txt", "c.bin", "d/e.bin"},
       {"a.txt", "d", "d/b.txt"}},
      {"a pruned directory stays whole, unentered",
       {"cache/"},
       {},
       0,
       "",
       {"f"},
       {"f", "cache/x", "cache/deep/y", "sub/cache/z", "g"},
       {"cache", "cache/deep", "cache/deep/y", "cache/x", "f", "sub", "sub/cache", "sub/cache/z"}},
      {"a file named like a pruned directory goes", {"cache/"}, {}, 0, "", {}, {"cache2/x", "d/cache"}, {}},
      {"too big to be sent stays", {}, {}, 10, "", {}, {"big1", "d/big2", "small"}, {"big1", "d", "d/big2"}},
      {"what an include does not take stays",
       {},
       {"*.c"},
       0,
       "",
       {"k.c"},
       {"k.c", "x.c", "y.h", "d/z.h"},
       {"d", "d/z.h", "k.c", "y.h"}},
      {"paths are matched below the base",
       {"/top/*.tmp"},
       {},
       0,
       "home/u/src",
       {},
       {"home/u/src/top/a.tmp", "home/u/src/x/top/b.tmp", "other/top/c.tmp"},
       {"home", "home/u", "home/u/src", "home/u/src/top", "home/u/src/top/a.tmp"}},
      {"outside the base the filters have no say", {"*"}, {}, 0, "src", {}, {"src/a", "srcx/b", "c"}, {"src", "src/a"}},
  };
  for (const Case &c : cases) {
    TempDir root;
    for (const auto &f : c.files) {
      // The name after the last '/' (npos + 1 is 0 when there is none).
      const bool big = f.substr(f.rfind('/') + 1).rfind("big", 0) == 0;
      write_file(root.sub(f), big ? std::string(100, 'b') : "x");
    }
    ManifestIndex index;
    for (const auto &e : c.manifest) index.add(e);
    Filter filter;
    std::string error;
    for (const auto &e : c.excludes) ASSERT_TRUE(filter.add(FilterKind::Exclude, e, &error)) << c.name;
    for (const auto &i : c.includes) ASSERT_TRUE(filter.add(FilterKind::Include, i, &error)) << c.name;
    filter.set_size_limits(0, c.max_size);
    const DeleteSpared spared{filter, c.base};
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    CaptureFd err;
    EXPECT_EQ(store->delete_extras(index, &spared), 0u) << c.name;
    const std::string log = err.finish();
    EXPECT_EQ(test::tree_paths(root.path()), c.kept) << c.name << "\n" << log;
    EXPECT_EQ(log.find("Could not"), std::string::npos) << c.name << "\n" << log;
  }
}

}  // namespace
}  // namespace tarnwell
