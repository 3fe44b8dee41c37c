// The receiver's write thread, driven through the real store on real
// directories: files are placed in the order committed, at most a queue's
// worth wait, what is looked at or made later sees earlier files in place,
// failures reach settle, and the end of the store places what waits.
#include "multiprocessing.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <future>
#include <mutex>
#include <new>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.hpp"
#include "manifest.hpp"
#include "store.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::read_file;
using test::TempDir;
using test::write_file;

std::string name_of(int i) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "d%d/f%03d", i % 3, i);
  return buf;
}

// Both ways a file is put in place: linking an unnamed file, or renaming a
// named temporary (the way that takes the store's lock for its names).
struct Mode {
  const char *name;
  StoreOptions options;
};
const Mode MODES[] = {{"unnamed", {false, false}}, {"named", {true, false}}};

// A store whose commits go to a write thread that calls hook before each
// placement.
class Committer : public ::testing::TestWithParam<Mode> {
 protected:
  std::unique_ptr<Store> open(std::function<void(const Placement &)> hook = {}) {
    auto store = Store::open("", root(), GetParam().options);
    EXPECT_TRUE(store);
    if (!store) return nullptr;
    ReceiverPipelineOptions options;
    options.before_place = std::move(hook);
    auto pipeline = ReceiverPipeline::start(std::move(options));
    EXPECT_TRUE(pipeline);
    store->set_committer(std::move(pipeline));
    return store;
  }
  std::string root() const { return tmp_.sub("root"); }
  std::string at(const std::string &rel) const { return root() + "/" + rel; }

  TempDir tmp_;
};
INSTANTIATE_TEST_SUITE_P(Ways, Committer, ::testing::ValuesIn(MODES),
                         [](const auto &info) { return std::string(info.param.name); });

// Writes contents at a received path and commits it.
bool put(Store &store, const std::string &path, const std::string &contents, const FileMetadata *m = nullptr) {
  auto f = store.create(path);
  if (!f) return false;
  if (!contents.empty() && !f->write(reinterpret_cast<const std::uint8_t *>(contents.data()), contents.size()))
    return false;
  return f->commit(m);
}

// Polls for cond, at most a minute; true once it holds.
template <typename Cond>
bool eventually(Cond cond) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// A placement that waits a little, so that the receiving side runs ahead.
void slowly() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }

TEST_P(Committer, TwoHundredFilesArriveInOrderWithAtMostAHundredWaiting) {
  constexpr int COUNT = 200;
  std::atomic<int> committed{0};
  std::vector<std::string> order;  // the write thread's until settle
  std::string problems;
  std::size_t most_waiting = 0;
  auto store = open([&](const Placement &p) {
    const int k = static_cast<int>(order.size());
    // The first placement waits until the receiving side is held up by a
    // full queue: one file in hand, a hundred waiting.
    if (k == 0 && !eventually([&] { return committed.load() >= 1 + static_cast<int>(RECEIVE_QUEUE_CAPACITY); }))
      problems += "the receiving side never got a full queue ahead\n";
    // Commits are counted once they return, so this never counts too many.
    const std::size_t waiting = static_cast<std::size_t>(committed.load() - (k + 1));
    most_waiting = std::max(most_waiting, waiting);
    if (k > 0 && !test::path_exists(at(name_of(k - 1))))
      problems += "placed before its predecessor: " + p.path() + "\n";
    order.push_back(p.path());
    slowly();
  });
  ASSERT_TRUE(store);
  for (int i = 0; i < COUNT; ++i) {
    FileMetadata m{0100600, static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid()),
                   1500000000 + i, 0};
    ASSERT_TRUE(put(*store, name_of(i), "contents of " + std::to_string(i), &m)) << i;
    committed.fetch_add(1);
  }
  EXPECT_EQ(store->settle(), 0u);
  // Everything is in place by the time settle returns, nothing lingers.
  std::vector<std::string> expected_order;
  for (int i = 0; i < COUNT; ++i) {
    expected_order.push_back(name_of(i));
    const std::string path = at(name_of(i));
    EXPECT_EQ(read_file(path), "contents of " + std::to_string(i));
    struct stat st {};
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    EXPECT_EQ(st.st_mode, 0100600u) << path;
    EXPECT_EQ(st.st_mtim.tv_sec, 1500000000 + i) << path;
  }
  EXPECT_EQ(order, expected_order);
  EXPECT_EQ(problems, "");
  EXPECT_EQ(most_waiting, RECEIVE_QUEUE_CAPACITY);
  EXPECT_EQ(test::tree_paths(root()).size(), static_cast<std::size_t>(COUNT + 3)) << "no temporary is left";
}

// Files that cannot be put in place are logged as in line, counted once by
// the next settle, and hold up none of the others.
TEST_P(Committer, PlacementFailuresAreCountedBySettle) {
  const std::string outside = tmp_.sub("outside");
  write_file(outside + "/sentinel", "must stay");
  ASSERT_EQ(::mkdir(root().c_str(), 0755), 0);
  ASSERT_EQ(::mkdir(at("adir").c_str(), 0755), 0);
  ASSERT_EQ(::symlink((outside + "/sentinel").c_str(), at("link").c_str()), 0);
  struct Case {
    const char *path;
    const char *says;  // the log line of a failure, or null for a file that lands
  };
  const Case cases[] = {
      {"first", nullptr},    {"adir", "Not written, a directory is in the way: adir"},
      {"middle", nullptr},   {"link", "Not written, a link is in the way: link"},
      {"sub/last", nullptr},
  };
  auto store = open([](const Placement &) { slowly(); });
  ASSERT_TRUE(store);
  CaptureFd err;
  for (const Case &c : cases) EXPECT_TRUE(put(*store, c.path, c.path)) << "handed over: " << c.path;
  EXPECT_EQ(store->settle(), 2u);
  EXPECT_EQ(store->settle(), 0u) << "each failure is counted once";
  const std::string log = err.finish();
  for (const Case &c : cases) {
    if (c.says) {
      EXPECT_NE(log.find(c.says), std::string::npos) << log;
    } else {
      EXPECT_EQ(read_file(at(c.path)), c.path);
    }
  }
  EXPECT_TRUE(test::dir_is_empty(at("adir")));
  struct stat st {};
  ASSERT_EQ(::lstat(at("link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(read_file(outside + "/sentinel"), "must stay");
  EXPECT_EQ(test::tree_paths(outside), std::vector<std::string>{"sentinel"});
  EXPECT_EQ(test::tree_paths(at("sub")), std::vector<std::string>{"last"}) << "no temporary is left";
}

// The directory of a file waiting for the write thread is removed behind
// its back (a deletion walk sees no unnamed temporary in it): the file,
// received whole, is still placed, its parent made again.
TEST_P(Committer, AFileWhoseDirectoryWentWhileItWaitedIsStillPlaced) {
  const std::string dir = at("big");
  auto store = open([dir](const Placement &p) {
    if (p.path() == "big/f.bin") ::rmdir(dir.c_str());
  });
  ASSERT_TRUE(store);
  CaptureFd err;
  EXPECT_TRUE(put(*store, "big/f.bin", "arrived whole"));
  EXPECT_EQ(store->settle(), 0u);
  const std::string log = err.finish();
  EXPECT_EQ(log, "");
  EXPECT_EQ(read_file(at("big/f.bin")), "arrived whole");
}

// A placement that throws fails that file alone: it is logged with its
// path, counted by settle, leaves no temporary, and the write thread goes
// on with the files behind it instead of ending the process.
TEST_P(Committer, APlacementThatThrowsFailsThatFileAlone) {
  bool thrown = false;  // the write thread's
  auto store = open([&thrown](const Placement &p) {
    if (p.path() == "d/throws" && !std::exchange(thrown, true)) throw std::bad_alloc();
  });
  ASSERT_TRUE(store);
  CaptureFd err;
  for (const char *path : {"d/before", "d/throws", "d/after"}) EXPECT_TRUE(put(*store, path, path)) << path;
  EXPECT_EQ(store->settle(), 1u);
  const std::string log = err.finish();
  EXPECT_NE(log.find("Could not put d/throws in place: std::bad_alloc"), std::string::npos) << log;
  EXPECT_EQ(read_file(at("d/before")), "d/before");
  EXPECT_EQ(read_file(at("d/after")), "d/after");
  EXPECT_EQ(test::tree_paths(at("d")), (std::vector<std::string>{"after", "before"})) << "no temporary is left";
  // Later work at the failed path is not held up by it.
  EXPECT_TRUE(put(*store, "d/throws", "again"));
  EXPECT_EQ(store->settle(), 0u);
  EXPECT_EQ(read_file(at("d/throws")), "again");
}

// A directory removed while its file waits, and a regular file put at its
// name: the waiting file cannot be placed, and nothing lands at its path.
TEST(CommitterParent, ParentReplacedByAFileWhileWaiting) {
  TempDir tmp;
  const std::string root = tmp.sub("root");
  auto store = Store::open("", root);
  ASSERT_TRUE(store);
  std::atomic<bool> committed{false};
  std::string problems;
  bool named = false;
  ReceiverPipelineOptions options;
  options.before_place = [&](const Placement &p) {
    if (p.path() != "gate") return;
    if (!eventually([&] { return committed.load(); })) problems += "sub/x was never committed\n";
    // An unnamed file leaves its directory empty until it is placed.
    if (::rmdir((root + "/sub").c_str()) != 0) {
      named = errno == ENOTEMPTY;
      if (!named) problems += "sub could not be removed\n";
      return;
    }
    write_file(root + "/sub", "a regular file");
  };
  store->set_committer(ReceiverPipeline::start(std::move(options)));
  CaptureFd err;
  ASSERT_TRUE(put(*store, "gate", "g"));
  ASSERT_TRUE(put(*store, "sub/x", "x"));
  committed = true;
  const std::size_t failed = store->settle();
  const std::string log = err.finish();
  if (named) GTEST_SKIP() << "this file system has no unnamed files";
  EXPECT_EQ(problems, "");
  EXPECT_EQ(failed, 1u);
  EXPECT_NE(log.find("Could not put sub/x in place: "), std::string::npos) << log;
  EXPECT_EQ(read_file(root + "/sub"), "a regular file");
  EXPECT_EQ(test::tree_paths(root), (std::vector<std::string>{"gate", "sub"}));
}

// The old copy a check looks at, the directories a file needs and the
// deletion walk all come after every earlier file of the transfer, as they
// would if each had been placed at once.
TEST_P(Committer, LaterWorkSeesEarlierFilesInPlace) {
  write_file(at("old.txt"), "the old copy");
  write_file(at("gone/extra.txt"), "not in the manifest");
  auto store = open([](const Placement &) { slowly(); });
  ASSERT_TRUE(store);
  // Enough ahead of each look that it would run before them if it did not wait.
  auto fill = [&](int from) {
    for (int i = from; i < from + 20; ++i) ASSERT_TRUE(put(*store, name_of(i), "filler"));
  };

  fill(0);
  ASSERT_TRUE(put(*store, "old.txt", "the new copy, longer"));
  struct stat st {};
  ASSERT_TRUE(store->stat_copy("./old.txt", &st)) << "another spelling of the same path";
  EXPECT_EQ(st.st_size, 20);
  fill(20);
  ASSERT_TRUE(put(*store, "old.txt", "third"));
  UniqueFd copy = store->open_copy("/old.txt", &st);
  ASSERT_GE(copy.get(), 0);
  char buf[16] = {};
  EXPECT_EQ(::read(copy.get(), buf, sizeof buf), 5);
  EXPECT_EQ(std::string(buf), "third");

  // A file where a later one needs a directory: the later one is refused,
  // the earlier stays whole.
  fill(40);
  ASSERT_TRUE(put(*store, "plain", "a file"));
  {
    CaptureFd err;
    EXPECT_EQ(store->create("plain/under"), nullptr);
    err.finish();
  }

  // Deletion judges every file received before the manifest, and leaves the
  // count of failures to the settle after it.
  fill(60);
  ASSERT_EQ(::mkdir(at("blocked").c_str(), 0755), 0);
  {
    CaptureFd err;
    ASSERT_TRUE(put(*store, "blocked", "refused"));
    ASSERT_TRUE(put(*store, "unlisted.txt", "received, then deleted"));
    ManifestIndex index;
    for (int i = 0; i < 80; ++i) index.add(name_of(i));
    for (const char *kept : {"old.txt", "plain", "blocked"}) index.add(kept);
    store->delete_extras(index);
    EXPECT_EQ(store->settle(), 1u);
    const std::string log = err.finish();
    EXPECT_NE(log.find("  Deleted: unlisted.txt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("  Deleted: gone/extra.txt\n"), std::string::npos) << log;
  }
  EXPECT_FALSE(test::path_exists(at("unlisted.txt")));
  EXPECT_FALSE(test::path_exists(at("gone")));
  EXPECT_EQ(read_file(at("plain")), "a file");
  EXPECT_EQ(read_file(at(name_of(79))), "filler");
}

// The end of a connection with files still waiting: each was received
// whole, so each is placed, the thread is joined, and no temporary stays.
// A file never committed is never placed.
TEST_P(Committer, DestroyingTheStorePlacesWhatWaitsAndLeavesNoTemporary) {
  constexpr int COUNT = 150;
  auto store = open([](const Placement &) { slowly(); });
  ASSERT_TRUE(store);
  for (int i = 0; i < COUNT; ++i) ASSERT_TRUE(put(*store, name_of(i), "whole"));
  {
    auto partial = store->create("d0/partial");
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->write(reinterpret_cast<const std::uint8_t *>("half"), 4));
  }
  auto ended = std::async(std::launch::async, [&store] { store.reset(); });
  ASSERT_EQ(ended.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "the write thread was not joined";
  for (int i = 0; i < COUNT; ++i) EXPECT_EQ(read_file(at(name_of(i))), "whole") << name_of(i);
  EXPECT_EQ(test::tree_paths(root()).size(), static_cast<std::size_t>(COUNT + 3)) << "no temporary is left";
  EXPECT_FALSE(test::path_exists(at("d0/partial")));
}

// Without a write thread (none can be started) the store places each file
// as it is committed. The child drops its privileges, so that the limit of
// one process binds, and reports through its exit status and stderr.
TEST(CommitterFallback, NoWriteThreadMeansPlacingInLine) {
  TempDir tmp;
  ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
  const std::string root = tmp.sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0777), 0);
  ASSERT_EQ(::chmod(root.c_str(), 0777), 0);
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(fds[1], STDERR_FILENO);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const struct rlimit one { 1, 1 };
    if (::setrlimit(RLIMIT_NPROC, &one) != 0) ::_exit(3);
    ::alarm(60);
    auto store = Store::open("", root);
    if (!store) ::_exit(4);
    std::unique_ptr<ReceiverPipeline> pipeline = ReceiverPipeline::start();
    if (pipeline) ::_exit(5);
    store->set_committer(std::move(pipeline));
    if (!put(*store, "sub/file", "in line")) ::_exit(6);
    // In place as soon as the commit returns.
    if (!test::path_exists(root + "/sub/file")) ::_exit(7);
    if (store->settle() != 0) ::_exit(8);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string err;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) err.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << err;
  if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot drop to an unprivileged user here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << err;
  EXPECT_NE(
      err.find("[WARN]: Error creating Threads: Resource temporarily unavailable; files are put in place in line"),
      std::string::npos)
      << err;
  EXPECT_EQ(read_file(root + "/sub/file"), "in line");
}

// Tree entries made while files wait for the write thread: each follows
// the files received before it, as in line.
TEST_P(Committer, EntriesFollowTheFilesReceivedBeforeThem) {
  auto store = open([](const Placement &) { slowly(); });
  ASSERT_TRUE(store);
  store->track_hard_link_sources();
  auto fill = [&](int from) {
    for (int i = from; i < from + 20; ++i) ASSERT_TRUE(put(*store, name_of(i), "filler"));
  };
  // A directory's time is set once the files placed in it by the write
  // thread are there, not when its entry arrives.
  const FileMetadata m{040750, static_cast<std::uint32_t>(::getuid()), static_cast<std::uint32_t>(::getgid()),
                       1234567890, 0};
  for (const char *d : {"d0", "d1", "d2"}) ASSERT_TRUE(store->make_directory(d, &m));
  fill(0);
  // A hard link to a file still waiting names it once it is placed.
  ASSERT_TRUE(put(*store, "first", "one"));
  EXPECT_TRUE(store->make_hardlink("second", "first"));
  // An entry where a file still waits replaces it, as in line.
  fill(20);
  ASSERT_TRUE(put(*store, "becomes-link", "a file first"));
  EXPECT_TRUE(store->make_symlink("becomes-link", "first", nullptr));
  fill(40);
  ASSERT_TRUE(put(*store, "becomes-dir", "a file first"));
  EXPECT_TRUE(store->make_directory("becomes-dir", nullptr));
  fill(60);
  EXPECT_EQ(store->settle(), 0u);
  EXPECT_EQ(store->finish_directories(), 0u);
  for (const char *d : {"d0", "d1", "d2"}) {
    struct stat st {};
    ASSERT_EQ(::lstat(at(d).c_str(), &st), 0);
    EXPECT_EQ(st.st_mtim.tv_sec, 1234567890) << d;
    EXPECT_EQ(st.st_mode, 040750u) << d;
  }
  struct stat a {
  }, b{}, l{}, dir{};
  ASSERT_EQ(::lstat(at("first").c_str(), &a), 0);
  ASSERT_EQ(::lstat(at("second").c_str(), &b), 0);
  EXPECT_EQ(a.st_ino, b.st_ino);
  ASSERT_EQ(::lstat(at("becomes-link").c_str(), &l), 0);
  EXPECT_TRUE(S_ISLNK(l.st_mode));
  ASSERT_EQ(::lstat(at("becomes-dir").c_str(), &dir), 0);
  EXPECT_TRUE(S_ISDIR(dir.st_mode));
}

}  // namespace
}  // namespace tarnwell
