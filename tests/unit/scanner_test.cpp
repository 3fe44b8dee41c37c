#include "scanner.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <grp.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "capture.hpp"
#include "chunk.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

struct ScanOptions {
  bool use_metadata = false;
  std::uint64_t chunk_size = 0;
  std::vector<std::string> exclude{};
  std::vector<std::string> include{};
  std::uint64_t max_size = 0;
  std::uint64_t min_size = 0;
};

struct Scan {
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::size_t left_out = 0;
  std::string err;  // standard error during the walk

  std::vector<const File *> files() const {
    std::vector<const File *> out;
    for (const auto &c : chunks)
      for (const auto &f : c->items) out.push_back(f.get());
    return out;
  }
  std::vector<std::string> paths() const {
    std::vector<std::string> out;
    for (const File *f : files()) out.push_back(f->path);
    return out;
  }
  std::vector<int> chunk_counts() const {
    std::vector<int> out;
    for (const auto &c : chunks) out.push_back(c->element_count());
    return out;
  }
};

// Walks the whole tree. A bound on the number of chunks keeps a walk that
// never ends from hanging the test.
Scan scan(const std::string &root, const ScanOptions &o = {}) {
  Scan s;
  test::CaptureFd err;
  auto scanner = directory_scanner_create(root, o.use_metadata, o.chunk_size, o.exclude, o.include, o.max_size,
                                          o.min_size);
  if (!scanner) {
    ADD_FAILURE() << "scanner not created";
    return s;
  }
  while (auto chunk = directory_scanner_next(*scanner)) {
    s.chunks.push_back(std::move(chunk));
    if (s.chunks.size() > 10000) {
      ADD_FAILURE() << "walk does not end";
      break;
    }
  }
  // Once over, the walk stays over.
  EXPECT_EQ(directory_scanner_next(*scanner), nullptr);
  s.left_out = directory_scanner_left_out(*scanner);
  s.err = err.finish();
  return s;
}

// Paths relative to root, as a set.
std::set<std::string> relative(const std::vector<std::string> &paths, const std::string &root) {
  std::set<std::string> out;
  for (const auto &p : paths) {
    EXPECT_EQ(p.rfind(root + "/", 0), 0u) << p;
    out.insert(p.substr(root.size() + 1));
  }
  return out;
}

void make_tree(const test::TempDir &dir, const std::map<std::string, std::size_t> &files) {
  for (const auto &[rel, size] : files) test::write_file(dir.sub("root/" + rel), std::string(size, 'x'));
  fs::create_directories(dir.sub("root"));
}

TEST(ScannerTest, EmptyRootGivesNothing) {
  test::TempDir dir;
  fs::create_directories(dir.sub("root"));
  Scan s = scan(dir.sub("root"));
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.left_out, 0u);
  EXPECT_EQ(s.err, "");
}

TEST(ScannerTest, MissingRootIsReported) {
  test::TempDir dir;
  Scan s = scan(dir.sub("absent"));
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.left_out, 1u);
  EXPECT_EQ(s.err, "Could not open directory: " + dir.sub("absent") + ": No such file or directory\n");
}

TEST(ScannerTest, RootThatIsAFileFails) {
  test::TempDir dir;
  test::write_file(dir.sub("plain"), "x");
  Scan s = scan(dir.sub("plain"));
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.left_out, 1u);
  EXPECT_EQ(s.err, "Could not open directory: " + dir.sub("plain") + ": Not a directory\n");
}

// A directory's entries come in the order the stream gives them, so the
// expectation is built from the same streams: each level whole before the
// next, subdirectories in the order they were met.
std::vector<std::string> breadth_first_reference(const std::string &root) {
  std::vector<std::string> out;
  std::deque<std::string> pending{root};
  while (!pending.empty()) {
    std::string d = pending.front();
    pending.pop_front();
    for (const auto &e : fs::directory_iterator(d)) {
      std::string p = d + "/" + e.path().filename().string();
      if (e.is_directory())
        pending.push_back(p);
      else
        out.push_back(p);
    }
  }
  return out;
}

TEST(ScannerTest, WalksBreadthFirst) {
  test::TempDir dir;
  make_tree(dir, {{"f1", 1},
                  {"f2", 2},
                  {"d1/g1", 3},
                  {"d1/d11/h1", 4},
                  {"d1/d11/deeper/k1", 5},
                  {"d1/d12/h2", 6},
                  {"d2/g2", 7},
                  {"d2/d21/h3", 8},
                  {"d3/d31/h4", 9}});
  const std::string root = dir.sub("root");
  Scan s = scan(root, {.chunk_size = 4});  // several chunks, some spanning directories
  EXPECT_GT(s.chunks.size(), 1u);
  EXPECT_EQ(s.paths(), breadth_first_reference(root));

  // Independently of stream order: depth never decreases along the walk.
  std::size_t depth = 0;
  for (const auto &p : s.paths()) {
    std::size_t d = std::count(p.begin() + static_cast<long>(root.size()), p.end(), '/');
    EXPECT_GE(d, depth) << p;
    depth = d;
  }
}

struct ChunkCase {
  const char *name;
  std::map<std::string, std::size_t> files;
  std::uint64_t chunk_size;
  std::vector<int> counts;  // files per chunk, in order
};

TEST(ScannerTest, ChunkClosesWhenTotalExceedsBudget) {
  const ChunkCase cases[] = {
      {"three of 60 against 100", {{"a", 60}, {"b", 60}, {"c", 60}}, 100, {2, 1}},
      {"exactly the budget does not close", {{"a", 100}, {"b", 1}}, 100, {2}},
      {"one byte over closes alone", {{"a", 101}, {"sub/b", 1}}, 100, {1, 1}},
      {"empty files never close", {{"a", 100}, {"sub/b", 0}, {"sub/c", 0}}, 100, {3}},
      {"a chunk spans directories", {{"a", 60}, {"sub/b", 30}, {"sub/deep/c", 20}}, 100, {3}},
      {"a large file closes the chunk it lands in", {{"a", 1000}, {"sub/b", 1}, {"sub/c", 1}}, 100, {1, 2}},
      {"zero budget is the default", {{"a", 60}, {"b", 60}, {"c", 60}}, 0, {3}},
  };
  for (const ChunkCase &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    make_tree(dir, c.files);
    Scan s = scan(dir.sub("root"), {.chunk_size = c.chunk_size});
    EXPECT_EQ(s.chunk_counts(), c.counts);
    for (const File *f : s.files()) {
      std::string rel = f->path.substr(dir.sub("root/").size());
      EXPECT_EQ(f->data->size, c.files.at(rel)) << rel;
      EXPECT_EQ(f->data->data, nullptr) << "contents must not be read";
      EXPECT_EQ(f->metadata, nullptr);
    }
  }
}

struct FilterCase {
  const char *name;
  std::map<std::string, std::size_t> files;
  ScanOptions options;
  std::set<std::string> expected;
};

TEST(ScannerTest, FiltersLookAtNamesAndSizes) {
  const FilterCase cases[] = {
      {"exclude everywhere, directories still walked",
       {{"x.tmp", 1}, {"a.txt", 1}, {"sub/y.tmp", 1}, {"d.tmp/z.txt", 1}, {"d.tmp/w.tmp", 1}},
       {.exclude = {"*.tmp"}},
       {"a.txt", "d.tmp/z.txt"}},
      {"patterns never see the path",
       {{"a.txt", 1}, {"sub/b.txt", 1}},
       {.exclude = {"sub/*.txt"}},
       {"a.txt", "sub/b.txt"}},
      {"include", {{"a.c", 1}, {"b.h", 1}, {"sub/c.c", 1}}, {.include = {"*.c"}}, {"a.c", "sub/c.c"}},
      {"any include pattern suffices",
       {{"a.c", 1}, {"b.h", 1}, {"c.o", 1}},
       {.include = {"*.c", "*.h"}},
       {"a.c", "b.h"}},
      {"exclude wins over include", {{"a.c", 1}, {"b.c", 1}}, {.exclude = {"b*"}, .include = {"*.c"}}, {"a.c"}},
      {"max size is inclusive", {{"f100", 100}, {"f101", 101}}, {.max_size = 100}, {"f100"}},
      {"min size 1 skips empty files", {{"empty", 0}, {"one", 1}}, {.min_size = 1}, {"one"}},
      {"both bounds",
       {{"s9", 9}, {"s10", 10}, {"s20", 20}, {"s21", 21}},
       {.max_size = 20, .min_size = 10},
       {"s10", "s20"}},
      {"hidden names are taken", {{".hidden", 1}, {".dir/x", 1}, {"a", 1}}, {}, {".hidden", ".dir/x", "a"}},
  };
  for (const FilterCase &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    make_tree(dir, c.files);
    Scan s = scan(dir.sub("root"), c.options);
    EXPECT_EQ(relative(s.paths(), dir.sub("root")), c.expected);
    EXPECT_EQ(s.paths().size(), c.expected.size());
    EXPECT_EQ(s.err, "");
  }
}

TEST(ScannerTest, FollowsLinksAndSkipsDanglingOnesSilently) {
  test::TempDir dir;
  make_tree(dir, {{"target.txt", 50}});
  test::write_file(dir.sub("outside/o.txt"), std::string(7, 'o'));
  ASSERT_EQ(::symlink("target.txt", dir.sub("root/link").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.sub("root/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", dir.sub("root/dirlink").c_str()), 0);

  Scan s = scan(dir.sub("root"));
  std::map<std::string, std::size_t> got;
  for (const File *f : s.files()) got[f->path.substr(dir.sub("root/").size())] = f->data->size;
  EXPECT_EQ(got, (std::map<std::string, std::size_t>{{"target.txt", 50}, {"link", 50}, {"dirlink/o.txt", 7}}));
  EXPECT_EQ(s.err, "");
}

TEST(ScannerTest, RootWithTrailingSlashGivesSingleSlashes) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"sub/b", 1}});
  Scan s = scan(dir.sub("root/"));
  const std::vector<std::string> list = s.paths();
  std::set<std::string> paths(list.begin(), list.end());
  EXPECT_EQ(paths, (std::set<std::string>{dir.sub("root/a"), dir.sub("root/sub/b")}));
}

TEST(ScannerTest, SkipsFifosAndSocketsWithoutBlocking) {
  test::TempDir dir;
  make_tree(dir, {{"a.txt", 3}});
  const std::string fifo = dir.sub("root/pipe");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0644), 0) << std::strerror(errno);

  const std::string sock_path = dir.sub("root/sock");
  int sock = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::memcpy(addr.sun_path, sock_path.c_str(), sock_path.size() + 1);
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0) << std::strerror(errno);

  auto walk = std::async(std::launch::async, [&] { return scan(dir.sub("root")); });
  if (walk.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    // Something opened the FIFO for reading: give it a writer so the walk
    // can end, then fail.
    int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (w >= 0) ::close(w);
    ADD_FAILURE() << "the walk blocked on the FIFO";
  }
  Scan s = walk.get();
  ::close(sock);
  EXPECT_EQ(s.paths(), std::vector<std::string>{dir.sub("root/a.txt")});
}

TEST(ScannerTest, LinkCyclesEndAndListEachFileOnce) {
  test::TempDir dir;
  make_tree(dir, {{"a.txt", 1}, {"dir/b.txt", 2}, {"dir/inner/c.txt", 3}});
  ASSERT_EQ(::symlink("..", dir.sub("root/dir/loop").c_str()), 0);
  ASSERT_EQ(::symlink(".", dir.sub("root/self").c_str()), 0);
  ASSERT_EQ(::symlink("../..", dir.sub("root/dir/inner/up").c_str()), 0);

  // One file per chunk, so that a walk that repeats itself hits the bound
  // on chunks instead of running on.
  Scan s = scan(dir.sub("root"), {.chunk_size = 1});
  std::vector<std::string> paths = s.paths();
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{dir.sub("root/a.txt"), dir.sub("root/dir/b.txt"),
                                             dir.sub("root/dir/inner/c.txt")}));
  EXPECT_EQ(s.err, "");
}

// A directory reached as itself and through links is walked under every
// name: only a link back onto the path from the root is not followed.
TEST(ScannerTest, DirectoryReachedTwiceIsWalkedUnderBothNames) {
  test::TempDir dir;
  std::map<std::string, std::size_t> files;
  for (int i = 0; i < 6; ++i) files["real" + std::to_string(i) + "/file"] = static_cast<std::size_t>(i + 1);
  make_tree(dir, files);
  std::set<std::string> expected;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    ASSERT_EQ(::symlink(("real" + n).c_str(), dir.sub("root/alias" + n).c_str()), 0);
    expected.insert("real" + n + "/file");
    expected.insert("alias" + n + "/file");
  }
  // A link one level down into a sibling is a second name too, not a cycle.
  ASSERT_EQ(::symlink("../real1", dir.sub("root/real0/cousin").c_str()), 0);
  expected.insert("real0/cousin/file");
  expected.insert("alias0/cousin/file");

  Scan s = scan(dir.sub("root"), {.chunk_size = 1});
  EXPECT_EQ(relative(s.paths(), dir.sub("root")), expected);
  EXPECT_EQ(s.paths().size(), expected.size());
  for (const File *f : s.files()) {
    const std::string rel = f->path.substr(dir.sub("root/").size());
    const char n = rel.find("cousin") != std::string::npos ? '1' : rel[rel.find_first_of("0123456789")];
    EXPECT_EQ(f->data->size, static_cast<std::size_t>(n - '0' + 1)) << rel;
  }
  EXPECT_EQ(s.err, "");
  EXPECT_EQ(s.left_out, 0u);
}

TEST(ScannerTest, AttachesMetadataOfTheTarget) {
  test::TempDir dir;
  test::write_file(dir.sub("root/f"), "12345", 0640);
  const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, dir.sub("root/f").c_str(), times, 0), 0);
  ASSERT_EQ(::symlink("f", dir.sub("root/link").c_str()), 0);

  Scan with = scan(dir.sub("root"), {.use_metadata = true});
  ASSERT_EQ(with.files().size(), 2u);
  for (const File *f : with.files()) {
    SCOPED_TRACE(f->path);
    ASSERT_NE(f->metadata, nullptr);
    EXPECT_EQ(f->metadata->mode, static_cast<std::uint32_t>(S_IFREG | 0640));
    EXPECT_EQ(f->metadata->uid, ::getuid());
    EXPECT_EQ(f->metadata->gid, ::getgid());
    EXPECT_EQ(f->metadata->mtime_sec, 1600000000);
    EXPECT_EQ(f->metadata->mtime_nsec, 123456789);
    EXPECT_EQ(f->data->size, 5u);
  }

  Scan without = scan(dir.sub("root"));
  for (const File *f : without.files()) EXPECT_EQ(f->metadata, nullptr);
}

// Runs the walk without privileges, so that a directory's mode counts also
// when the tests run as root: a child process drops to nobody and sends
// back the paths and its standard error.
Scan scan_unprivileged(const std::string &root) {
  if (::geteuid() != 0) return scan(root);
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    Scan s = scan(root);
    std::string msg;
    for (const auto &p : s.paths()) msg += p + "\n";
    msg += std::string(1, '\0') + std::to_string(s.left_out) + '\0' + s.err;
    const char *at = msg.data();
    std::size_t left = msg.size();
    while (left > 0) {
      ssize_t w = ::write(fds[1], at, left);
      if (w <= 0) ::_exit(3);
      at += w;
      left -= static_cast<std::size_t>(w);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string msg;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buf, sizeof buf)) > 0) msg.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;

  // Rebuild just what the test looks at: one chunk of paths.
  Scan s;
  std::size_t sep = msg.find('\0');
  if (sep == std::string::npos || sep + 1 >= msg.size()) return s;
  std::vector<std::unique_ptr<File>> files;
  std::size_t start = 0;
  for (std::size_t nl; (nl = msg.find('\n', start)) < sep; start = nl + 1)
    files.push_back(file_create(msg.substr(start, nl - start)));
  if (!files.empty()) s.chunks.push_back(chunk_create(std::move(files)));
  const std::size_t sep2 = msg.find('\0', sep + 1);
  if (sep2 == std::string::npos) return s;
  s.left_out = std::stoul(msg.substr(sep + 1, sep2 - sep - 1));
  s.err = msg.substr(sep2 + 1);
  return s;
}

TEST(ScannerTest, UnreadableSubdirectoryIsReportedAndSkipped) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"locked/b", 1}, {"open/c", 1}});
  // Let an unprivileged walker reach the tree.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.sub("root/locked").c_str(), 0), 0);
  Scan s = scan_unprivileged(dir.sub("root"));
  ::chmod(dir.sub("root/locked").c_str(), 0755);
  EXPECT_EQ(relative(s.paths(), dir.sub("root")), (std::set<std::string>{"a", "open/c"}));
  EXPECT_EQ(s.err, "Could not open directory: " + dir.sub("root/locked") + ": Permission denied\n");
  EXPECT_EQ(s.left_out, 1u);
}

// A directory that may be read but not searched lists names whose files
// cannot be looked at: each is named, the rest of the tree goes on.
TEST(ScannerTest, EntriesThatCannotBeExaminedAreReported) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"listed/x", 1}, {"listed/y", 1}, {"open/c", 1}});
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.sub("root/listed").c_str(), 0444), 0);
  Scan s = scan_unprivileged(dir.sub("root"));
  ::chmod(dir.sub("root/listed").c_str(), 0755);
  EXPECT_EQ(relative(s.paths(), dir.sub("root")), (std::set<std::string>{"a", "open/c"}));
  std::set<std::string> lines;
  std::istringstream in(s.err);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{"Could not list file: " + dir.sub("root/listed/x") + ": Permission denied",
                                          "Could not list file: " + dir.sub("root/listed/y") + ": Permission denied"}))
      << s.err;
  EXPECT_EQ(s.left_out, 2u);
}

// Below a name longer than the system resolves nothing can be opened or
// examined; the walk names what it leaves out and still ends.
TEST(ScannerTest, PathsTooLongAreReported) {
  test::TempDir dir;
  make_tree(dir, {{"short.txt", 1}});
  const std::string name(200, 'd');
  int fd = ::open(dir.sub("root").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  std::string deep = dir.sub("root");
  // Deep enough that the path passes PATH_MAX (4096) a few levels before the end.
  for (int level = 0; level < 24; ++level) {
    ASSERT_EQ(::mkdirat(fd, name.c_str(), 0755), 0) << std::strerror(errno);
    int next = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_GE(next, 0);
    fd = next;
    deep += "/" + name;
  }
  int f = ::openat(fd, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  ASSERT_GE(f, 0);
  ::close(f);
  ::close(fd);

  Scan s = scan(dir.sub("root"));
  EXPECT_EQ(s.paths(), std::vector<std::string>{dir.sub("root/short.txt")});
  EXPECT_GE(s.left_out, 1u);
  EXPECT_NE(s.err.find(": File name too long\n"), std::string::npos) << s.err;
  std::istringstream in(s.err);
  for (std::string line; std::getline(in, line);) EXPECT_NE(line.find(": " + dir.sub("root/") + name), std::string::npos) << line;
  // Leave nothing that a plain recursive removal could not reach.
  std::error_code ec;
  fs::remove_all(dir.sub("root/" + name), ec);
}

// Releasing the scanner mid-walk leaves the chunks it returned intact.
TEST(ScannerTest, ChunksOutliveTheScanner) {
  test::TempDir dir;
  make_tree(dir, {{"a", 2}, {"b", 2}, {"sub/c", 2}, {"sub/d", 2}});
  std::vector<std::string> none;
  auto scanner = directory_scanner_create(dir.sub("root"), true, 1, none, none, 0, 0);
  ASSERT_NE(scanner, nullptr);
  auto first = directory_scanner_next(*scanner);
  auto second = directory_scanner_next(*scanner);
  scanner.reset();
  ASSERT_NE(first, nullptr);
  ASSERT_NE(second, nullptr);
  ASSERT_EQ(first->element_count(), 1);
  EXPECT_EQ(first->items[0]->data->size, 2u);
  EXPECT_NE(first->items[0]->metadata, nullptr);
  EXPECT_NE(first->items[0]->path, second->items[0]->path);
}

}  // namespace
}  // namespace tarnwell
