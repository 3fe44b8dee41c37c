#include "scanner.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <climits>
#include <mutex>

#include "capture.hpp"
#include "chunk.hpp"
#include "file.hpp"
#include "test_support.hpp"

// A directory read that breaks off part way, as a failing disk, a corrupt
// directory block or a lost network share makes it: once armed, the
// directory at failing_dir gives failing_after entries besides "." and
// "..", then readdir ends with EIO. The scanner's own readdir calls land here; everything else is
// passed on untouched.
namespace readdir_fault {
std::atomic<bool> armed{false};
std::mutex mutex;
std::string failing_dir;  // guarded by mutex, like the counts
int failing_after = 0;
std::map<DIR *, int> given;

std::string path_of(DIR *d) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(::dirfd(d));
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// Arms the fault for dir (a real path) until the guard goes.
struct Armed {
  Armed(const std::string &dir, int after) {
    std::lock_guard<std::mutex> lock(mutex);
    failing_dir = dir;
    failing_after = after;
    given.clear();
    armed = true;
  }
  ~Armed() {
    armed = false;
    std::lock_guard<std::mutex> lock(mutex);
    given.clear();
  }
};
}  // namespace readdir_fault

extern "C" struct dirent *readdir(DIR *d) {
  using Real = struct dirent *(*)(DIR *);
  static const Real real = reinterpret_cast<Real>(::dlsym(RTLD_NEXT, "readdir"));
  struct dirent *e = real(d);
  if (e && readdir_fault::armed.load() && std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
    const std::string path = readdir_fault::path_of(d);
    std::lock_guard<std::mutex> lock(readdir_fault::mutex);
    if (path == readdir_fault::failing_dir && readdir_fault::given[d]++ >= readdir_fault::failing_after) {
      errno = EIO;
      return nullptr;
    }
  }
  return e;
}

namespace tarnwell {
namespace {

namespace fs = std::filesystem;

struct Scan {
  std::vector<std::unique_ptr<Chunk>> chunks;
  std::size_t left_out = 0;
  std::size_t skipped = 0;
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
  auto scanner = directory_scanner_create(root, o);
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
  s.skipped = directory_scanner_skipped(*scanner);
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

// A regular file as the root is the whole walk: one chunk of it alone, in
// every mode, with its size and metadata; it is read by its own name.
TEST(ScannerTest, RootThatIsARegularFileIsSentOnItsOwn) {
  test::TempDir dir;
  test::write_file(dir.sub("plain"), "hello");
  ::chmod(dir.sub("plain").c_str(), 0640);
  ScanOptions tree;
  tree.tree = tree.links = tree.hard_links = true;
  tree.use_metadata = true;
  for (const ScanOptions &o : {ScanOptions{}, tree}) {
    SCOPED_TRACE(o.tree ? "tree" : "plain");
    Scan s = scan(dir.sub("plain"), o);
    ASSERT_EQ(s.chunk_counts(), std::vector<int>{1});
    const File &f = *s.files()[0];
    EXPECT_EQ(f.path, dir.sub("plain"));
    EXPECT_EQ(f.kind, FileKind::Regular);
    EXPECT_EQ(f.data->size, 5u);
    EXPECT_EQ(f.contents, Contents::OnDisk);
    EXPECT_EQ(f.source_root, nullptr);
    if (o.use_metadata) {
      ASSERT_NE(f.metadata, nullptr);
      EXPECT_EQ(f.metadata->mode & 07777, 0640u);
    }
    EXPECT_EQ(s.left_out, 0u);
    EXPECT_EQ(s.err, "");
  }
}

// Any other kind of root that is no directory still fails as before.
TEST(ScannerTest, RootThatIsAFifoFails) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  Scan s = scan(dir.sub("fifo"));
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.left_out, 1u);
  EXPECT_EQ(s.err, "Could not open directory: " + dir.sub("fifo") + ": Not a directory\n");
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

const std::vector<FilterCase> &filter_cases() {
  static const std::vector<FilterCase> cases = {
      {"exclude everywhere, directories still walked",
       {{"x.tmp", 1}, {"a.txt", 1}, {"sub/y.tmp", 1}, {"d.tmp/z.txt", 1}, {"d.tmp/w.tmp", 1}},
       {.exclude_patterns = {"*.tmp"}},
       {"a.txt", "d.tmp/z.txt"}},
      {"a pattern with a '/' matches the path below the source",
       {{"a.txt", 1}, {"sub/b.txt", 1}, {"x/sub/c.txt", 1}, {"sub/d/e.txt", 1}},
       {.exclude_patterns = {"sub/*.txt"}},
       {"a.txt", "sub/d/e.txt"}},
      {"a leading '/' anchors at the source",
       {{"sub/b.txt", 1}, {"x/sub/c.txt", 1}},
       {.exclude_patterns = {"/sub/*.txt"}},
       {"x/sub/c.txt"}},
      {"'**' crosses '/'",
       {{"docs/a.tmp", 1}, {"docs/x/y/b.tmp", 1}, {"docs/c.txt", 1}, {"e.tmp", 1}},
       {.exclude_patterns = {"docs/**.tmp"}},
       {"docs/c.txt", "e.tmp"}},
      {"a name pattern still never prunes a directory",
       {{"d/inner.txt", 1}, {"x/d", 1}},
       {.exclude_patterns = {"d"}},
       {"d/inner.txt"}},
      {"a trailing '/' prunes the directory wherever it is",
       {{".git/config", 1}, {"sub/.git/HEAD", 1}, {"a.txt", 1}, {"sub/b.txt", 1}},
       {.exclude_patterns = {".git/"}},
       {"a.txt", "sub/b.txt"}},
      {"a directory include keeps what lies below it",
       {{"src/a.c", 1}, {"src/deep/b.h", 1}, {"lib/c.c", 1}, {"top.c", 1}},
       {.include_patterns = {"src/"}},
       {"src/a.c", "src/deep/b.h"}},
      {"a path include",
       {{"src/a.c", 1}, {"src/deep/b.c", 1}, {"x/src/c.c", 1}},
       {.include_patterns = {"/src/*.c"}},
       {"src/a.c"}},
      {"an exclude prunes below an include",
       {{"src/a.c", 1}, {"src/gen/b.c", 1}},
       {.exclude_patterns = {"gen/"}, .include_patterns = {"*.c"}},
       {"src/a.c"}},
      {"an include that can match nothing takes nothing",
       {{"a.c", 1}, {"sub/b.c", 1}},
       {.include_patterns = {"/"}},
       {}},
      {"include", {{"a.c", 1}, {"b.h", 1}, {"sub/c.c", 1}}, {.include_patterns = {"*.c"}}, {"a.c", "sub/c.c"}},
      {"any include pattern suffices",
       {{"a.c", 1}, {"b.h", 1}, {"c.o", 1}},
       {.include_patterns = {"*.c", "*.h"}},
       {"a.c", "b.h"}},
      {"exclude wins over include",
       {{"a.c", 1}, {"b.c", 1}},
       {.exclude_patterns = {"b*"}, .include_patterns = {"*.c"}},
       {"a.c"}},
      {"max size is inclusive", {{"f100", 100}, {"f101", 101}}, {.max_size = 100}, {"f100"}},
      {"min size 1 skips empty files", {{"empty", 0}, {"one", 1}}, {.min_size = 1}, {"one"}},
      {"both bounds",
       {{"s9", 9}, {"s10", 10}, {"s20", 20}, {"s21", 21}},
       {.max_size = 20, .min_size = 10},
       {"s10", "s20"}},
      {"hidden names are taken", {{".hidden", 1}, {".dir/x", 1}, {"a", 1}}, {}, {".hidden", ".dir/x", "a"}},
  };
  return cases;
}

TEST(ScannerTest, FiltersLookAtNamesAndSizes) {
  const std::vector<FilterCase> &cases = filter_cases();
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
  // Silent, but counted: the run's last line says so.
  EXPECT_EQ(s.skipped, 1u);
  EXPECT_EQ(s.left_out, 0u);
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
  EXPECT_EQ(s.skipped, 2u);
  EXPECT_EQ(s.left_out, 0u);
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

using Walker = std::function<Scan(const std::string &)>;
Scan sequential_walk(const std::string &root) { return scan(root); }

// Runs walk over root in a child process, without privileges when the
// tests run as root (the child drops to nobody), so that a directory's mode
// counts; prepare, when given, then sets up the child's limits. The child
// sends back the paths, the count left out and its standard error.
Scan scan_in_child(const std::string &root, const Walker &walk, const std::function<bool()> &prepare = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    ADD_FAILURE() << "pipe: " << std::strerror(errno);
    return {};
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    if (prepare && !prepare()) ::_exit(4);
    ::alarm(120);  // a walk that hangs ends the child, and the test fails
    Scan s = walk(root);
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

// The walk without privileges: in a child when the tests run as root.
Scan scan_unprivileged(const std::string &root, const Walker &walk = sequential_walk) {
  if (::geteuid() != 0) return walk(root);
  return scan_in_child(root, walk);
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

// A link whose target cannot be looked at may lead to something that is
// there: it is named and counted, as the entries above are, so that no run
// passes it off as gone. Links that lead nowhere stay silent.
TEST(ScannerTest, LinksIntoWhatCannotBeSearchedAreReported) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"plain", 1}});
  test::write_file(dir.sub("closed/f.txt"), "x");
  test::write_file(dir.sub("closed/d/g.txt"), "y");
  ASSERT_EQ(::symlink("../closed/f.txt", dir.sub("root/to_file").c_str()), 0);
  ASSERT_EQ(::symlink("../closed/d", dir.sub("root/to_dir").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.sub("root/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("plain/x", dir.sub("root/through_a_file").c_str()), 0);
  ASSERT_EQ(::symlink("loop", dir.sub("root/loop").c_str()), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.sub("closed").c_str(), 0), 0);
  Scan s = scan_unprivileged(dir.sub("root"));
  ::chmod(dir.sub("closed").c_str(), 0755);
  EXPECT_EQ(relative(s.paths(), dir.sub("root")), (std::set<std::string>{"a", "plain"}));
  std::set<std::string> lines;
  std::istringstream in(s.err);
  for (std::string line; std::getline(in, line);) lines.insert(line);
  EXPECT_EQ(lines, (std::set<std::string>{"Could not list file: " + dir.sub("root/to_file") + ": Permission denied",
                                          "Could not list file: " + dir.sub("root/to_dir") + ": Permission denied"}))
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
  for (std::string line; std::getline(in, line);)
    EXPECT_NE(line.find(": " + dir.sub("root/") + name), std::string::npos) << line;
  // Leave nothing that a plain recursive removal could not reach.
  std::error_code ec;
  fs::remove_all(dir.sub("root/" + name), ec);
}

// Releasing the scanner mid-walk leaves the chunks it returned intact.
TEST(ScannerTest, ChunksOutliveTheScanner) {
  test::TempDir dir;
  make_tree(dir, {{"a", 2}, {"b", 2}, {"sub/c", 2}, {"sub/d", 2}});
  auto scanner = directory_scanner_create(dir.sub("root"), {.use_metadata = true, .chunk_size = 1});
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

// ---------------------------------------------------------------------------
// Parallel scanner.

// Walks the whole tree with the parallel scanner, as the pipeline does.
Scan pscan(const std::string &root, const ScanOptions &o = {}, int threads = 4) {
  Scan s;
  test::CaptureFd err;
  auto scanner = parallel_scanner_create(root, o, threads);
  if (!scanner) {
    s.err = err.finish();
    ADD_FAILURE() << "parallel scanner not created: " << s.err;
    return s;
  }
  while (auto chunk = parallel_scanner_next(*scanner)) {
    s.chunks.push_back(std::move(chunk));
    if (s.chunks.size() > 10000) {
      ADD_FAILURE() << "walk does not end";
      break;
    }
  }
  EXPECT_EQ(parallel_scanner_next(*scanner), nullptr);
  EXPECT_EQ(parallel_scanner_next(*scanner), nullptr);
  s.left_out = parallel_scanner_left_out(*scanner);
  s.skipped = parallel_scanner_skipped(*scanner);
  scanner.reset();
  s.err = err.finish();
  return s;
}

Walker parallel_walk(int threads = 4) {
  return [threads](const std::string &root) { return pscan(root, {}, threads); };
}

// The same rules, whichever walk asks them: the parallel one (root and
// workers), and tree mode, where directories and links are entries too.
TEST(ScannerTest, FiltersHoldForTheParallelAndTheTreeWalk) {
  for (const FilterCase &c : filter_cases()) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    make_tree(dir, c.files);
    Scan p = pscan(dir.sub("root"), c.options, 3);
    EXPECT_EQ(relative(p.paths(), dir.sub("root")), c.expected);
    EXPECT_EQ(p.paths().size(), c.expected.size());
    ScanOptions tree = c.options;
    tree.tree = true;
    Scan t = scan(dir.sub("root"), tree);
    std::vector<std::string> regular;
    for (const File *f : t.files())
      if (f->kind == FileKind::Regular) regular.push_back(f->path);
    EXPECT_EQ(relative(regular, dir.sub("root")), c.expected);
    EXPECT_EQ(t.err, "");
  }
}

// In tree mode a pruned directory is no entry, and links are judged by
// their path like files (sizes aside: a link has none to judge).
TEST(ScannerTest, TreeEntriesGoThroughTheSameRules) {
  test::TempDir dir;
  make_tree(dir, {{"keep/a.txt", 1}, {"skip/b.txt", 1}, {"keep/deep/c.txt", 1}});
  ASSERT_EQ(::symlink("a.txt", dir.sub("root/keep/link.txt").c_str()), 0);
  ASSERT_EQ(::symlink("a.txt", dir.sub("root/keep/other").c_str()), 0);
  ScanOptions o;
  o.tree = true;
  o.links = true;
  o.exclude_patterns = {"skip/", "keep/*.txt"};
  o.min_size = 100;  // every file is smaller; links and directories are not sized
  Scan s = scan(dir.sub("root"), o);
  std::set<std::string> got;
  for (const File *f : s.files())
    got.insert(f->path == dir.sub("root")
                   ? "./"
                   : f->path.substr(dir.sub("root/").size()) + (f->kind == FileKind::Directory ? "/" : ""));
  // The source directory itself is never filtered out.
  EXPECT_EQ(got, (std::set<std::string>{"./", "keep/", "keep/deep/", "keep/other"}));
  EXPECT_EQ(s.err, "");
}

// However the root was typed, both walks name their files in one normal
// form: that is what goes on the wire, and a receiver compares it as it is.
TEST(ScannerTest, EveryRootFormGivesNormalPaths) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {".hidden", 1}, {"sub/b", 1}});
  const std::set<std::string> want = {dir.sub("root/a"), dir.sub("root/.hidden"), dir.sub("root/sub/b")};
  const std::string roots[] = {dir.sub("root//"), dir.path() + "//root", dir.path() + "/./root/.", dir.sub("root/./")};
  for (const auto &[name, walk] : {std::pair<const char *, Walker>{"sequential", sequential_walk},
                                   std::pair<const char *, Walker>{"parallel", parallel_walk()}}) {
    for (const std::string &root : roots) {
      SCOPED_TRACE(std::string(name) + " " + root);
      const std::vector<std::string> list = walk(root).paths();
      EXPECT_EQ(std::set<std::string>(list.begin(), list.end()), want);
    }
  }
}

// Runs fn on a thread of its own and waits up to limit for it. False when it
// has not returned by then; the thread is then left to itself. Otherwise it
// is joined, so that a later test forks a process of one thread.
bool returns_within(std::chrono::seconds limit, std::function<void()> fn) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::thread runner([fn = std::move(fn), done] {
    fn();
    done->set_value();
  });
  if (finished.wait_for(limit) != std::future_status::ready) {
    runner.detach();
    return false;
  }
  runner.join();
  return true;
}

// Names of a directory's entries in the order its stream gives them.
std::vector<std::string> stream_order(const std::string &dir) {
  std::vector<std::string> out;
  for (const auto &e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

// Files f0, f1, ... in root whose sizes follow the directory stream: the
// k-th name the stream gives gets sizes[k]. Returns the names in that order.
std::vector<std::string> files_in_stream_order(const std::string &root, const std::vector<std::size_t> &sizes) {
  fs::create_directories(root);
  for (std::size_t k = 0; k < sizes.size(); ++k) test::write_file(root + "/f" + std::to_string(k), "");
  std::vector<std::string> names;
  for (const std::string &name : stream_order(root))
    if (name[0] == 'f') names.push_back(name);
  for (std::size_t k = 0; k < names.size(); ++k) test::write_file(root + "/" + names[k], std::string(sizes[k], 'x'));
  return names;
}

// The top-level subdirectory a path lies in, or "" for a root file.
std::string top_level(const std::string &path, const std::string &root) {
  const std::string rel = path.substr(root.size() + 1);
  const std::size_t slash = rel.find('/');
  return slash == std::string::npos ? "" : rel.substr(0, slash);
}

void expect_chunks_within_one_top_level(const Scan &s, const std::string &root) {
  for (const auto &chunk : s.chunks) {
    ASSERT_FALSE(chunk->items.empty());
    const std::string top = top_level(chunk->items[0]->path, root);
    for (const auto &f : chunk->items) EXPECT_EQ(top_level(f->path, root), top) << f->path;
  }
}

// What a walk found, independent of order: path, size and metadata.
std::multiset<std::string> found(const Scan &s) {
  std::multiset<std::string> out;
  for (const File *f : s.files()) {
    std::string key = f->path + " " + std::to_string(f->data->size);
    if (f->metadata)
      key += " mode " + std::to_string(f->metadata->mode) + " mtime " + std::to_string(f->metadata->mtime_sec) + "." +
             std::to_string(f->metadata->mtime_nsec);
    EXPECT_EQ(f->data->data, nullptr) << "contents must not be read";
    EXPECT_EQ(f->contents, Contents::OnDisk);
    out.insert(key);
  }
  return out;
}

std::multiset<std::string> lines_of(const std::string &text) {
  std::multiset<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.insert(line);
  return out;
}

// A directory whose reading breaks off is named with the cause and counted,
// in the root or below it, by either walk: its unlisted entries must not
// pass for files the source no longer holds. What was listed before the
// error, and the rest of the tree, still come.
TEST(ScanFaultTest, DirectoryReadThatFailsPartWayIsReportedAndLeftOut) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"sub/x", 1}, {"sub/y", 1}, {"other/z", 1}});
  char real_root[PATH_MAX];
  ASSERT_NE(::realpath(dir.sub("root").c_str(), real_root), nullptr);
  const std::string root = real_root;
  struct Case {
    const char *name;
    const char *failing;  // beneath root, "" for the root itself
    Walker walk;
  };
  const Case cases[] = {
      {"sequential, subdirectory", "sub", sequential_walk},
      {"sequential, root", "", sequential_walk},
      {"parallel, subdirectory", "sub", parallel_walk()},
      {"parallel, root", "", parallel_walk()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string failing = *c.failing ? root + "/" + c.failing : root;
    Scan s;
    {
      // After one entry, whichever the stream gives first.
      readdir_fault::Armed fault(failing, 1);
      s = c.walk(root);
    }
    EXPECT_EQ(s.left_out, 1u);
    EXPECT_EQ(s.err, "Could not read directory: " + failing + ": Input/output error\n");
    if (*c.failing) {
      const std::set<std::string> got = relative(s.paths(), root);
      EXPECT_TRUE(got.count("a") && got.count("other/z")) << "the rest of the tree is walked";
    }
  }
}

TEST(ParallelScannerTest, SplitsDirectoriesIntoContiguousRuns) {
  struct Case {
    std::size_t dirs;
    int threads;
    std::vector<std::size_t> runs;
  };
  const Case cases[] = {
      {10, 4, {3, 3, 2, 2}}, {3, 4, {1, 1, 1}}, {2, 4, {1, 1}}, {0, 4, {}},
      {4, 4, {1, 1, 1, 1}},  {5, 2, {3, 2}},    {7, 1, {7}},    {10, 0, {3, 3, 2, 2}},
      {9, -3, {3, 2, 2, 2}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.dirs) + " over " + std::to_string(c.threads));
    EXPECT_EQ(parallel_scanner_runs(c.dirs, c.threads), c.runs);
  }
}

TEST(ParallelScannerTest, RootChunksCloseAtTheBudget) {
  struct Case {
    const char *name;
    std::vector<std::size_t> sizes;  // in stream order
    std::vector<std::vector<std::size_t>> chunks;
  };
  const Case cases[] = {
      {"60, 40, 10 against 100", {60, 40, 10}, {{60, 40}, {10}}},
      {"exactly the budget closes", {100, 1}, {{100}, {1}}},
      {"below the budget stays open", {99, 0, 1, 5}, {{99, 0, 1}, {5}}},
      {"empty files never reach it", {0, 0, 0}, {{0, 0, 0}}},
      {"a large file closes its own", {1000, 1, 1000}, {{1000}, {1, 1000}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    const std::string root = dir.sub("root");
    const std::vector<std::string> names = files_in_stream_order(root, c.sizes);
    ASSERT_EQ(names.size(), c.sizes.size());
    Scan s = pscan(root, {.chunk_size = 100});
    std::vector<std::vector<std::size_t>> got;
    std::vector<std::string> paths;
    for (const auto &chunk : s.chunks) {
      got.emplace_back();
      for (const auto &f : chunk->items) got.back().push_back(f->data->size);
    }
    EXPECT_EQ(got, c.chunks);
    std::vector<std::string> expected_paths;
    for (const auto &name : names) expected_paths.push_back(root + "/" + name);
    EXPECT_EQ(s.paths(), expected_paths);
    EXPECT_EQ(s.left_out, 0u);
    EXPECT_EQ(s.err, "");
  }
}

TEST(ParallelScannerTest, RootChunksComeBeforeTheWorkers) {
  test::TempDir dir;
  const std::string root = dir.sub("root");
  const std::vector<std::string> names = files_in_stream_order(root, {60, 40, 10});
  for (const char *sub : {"a", "b", "c", "d", "e"})
    for (int i = 0; i < 5; ++i) test::write_file(root + "/" + sub + "/g" + std::to_string(i), std::string(30, 'y'));

  Scan s = pscan(root, {.chunk_size = 100});
  ASSERT_GE(s.chunks.size(), 3u);
  EXPECT_EQ(s.chunks[0]->element_count(), 2);
  EXPECT_EQ(s.chunks[0]->items[0]->path, root + "/" + names[0]);
  EXPECT_EQ(s.chunks[0]->items[1]->path, root + "/" + names[1]);
  EXPECT_EQ(s.chunks[1]->element_count(), 1);
  EXPECT_EQ(s.chunks[1]->items[0]->path, root + "/" + names[2]);
  for (std::size_t k = 2; k < s.chunks.size(); ++k)
    for (const auto &f : s.chunks[k]->items) EXPECT_NE(top_level(f->path, root), "") << f->path;
  EXPECT_EQ(s.files().size(), 3u + 25u);
  expect_chunks_within_one_top_level(s, root);
  // Within one subdirectory the walk keeps the sequential order.
  std::map<std::string, std::vector<std::string>> by_top;
  for (const std::string &p : s.paths()) by_top[top_level(p, root)].push_back(p);
  for (const char *sub : {"a", "b", "c", "d", "e"}) {
    std::vector<std::string> expected;
    for (const std::string &name : stream_order(root + "/" + sub)) expected.push_back(root + "/" + sub + "/" + name);
    EXPECT_EQ(by_top[sub], expected) << sub;
  }
}

TEST(ParallelScannerTest, RootWithoutSubdirectories) {
  test::TempDir dir;
  const std::string root = dir.sub("root");
  make_tree(dir, {{"a", 1}, {"b", 2}, {"c", 3}, {".hidden", 4}});
  Scan s = pscan(root, {.chunk_size = 1});
  std::vector<std::string> expected;
  for (const std::string &name : stream_order(root)) expected.push_back(root + "/" + name);
  EXPECT_EQ(s.paths(), expected);
  EXPECT_EQ(s.chunk_counts(), (std::vector<int>{1, 1, 1, 1}));
  EXPECT_EQ(s.left_out, 0u);
  EXPECT_EQ(s.err, "");
}

TEST(ParallelScannerTest, EmptyRootGivesNothing) {
  test::TempDir dir;
  fs::create_directories(dir.sub("root"));
  Scan s = pscan(dir.sub("root"));
  EXPECT_TRUE(s.chunks.empty());
  EXPECT_EQ(s.left_out, 0u);
  EXPECT_EQ(s.err, "");

  // Empty subdirectories: workers run and find nothing.
  fs::create_directories(dir.sub("root/x/y"));
  fs::create_directories(dir.sub("root/z"));
  Scan t = pscan(dir.sub("root"));
  EXPECT_TRUE(t.chunks.empty());
  EXPECT_EQ(t.left_out, 0u);
}

TEST(ParallelScannerTest, ManyRootChunksNeitherBlockNorReorder) {
  test::TempDir dir;
  const std::string root = dir.sub("root");
  std::map<std::string, std::size_t> files;
  for (int i = 0; i < 300; ++i) files["r" + std::to_string(i)] = 1;
  for (int i = 0; i < 5; ++i) files["sub/s" + std::to_string(i)] = 2;
  make_tree(dir, files);

  Scan s;
  ASSERT_TRUE(returns_within(std::chrono::seconds(60), [&] { s = pscan(root, {.chunk_size = 1}); }))
      << "the walk blocked";
  std::vector<std::string> expected;
  for (const std::string &name : stream_order(root))
    if (name != "sub") expected.push_back(root + "/" + name);
  ASSERT_EQ(expected.size(), 300u);
  for (const std::string &name : stream_order(root + "/sub")) expected.push_back(root + "/sub/" + name);
  EXPECT_EQ(s.paths(), expected);
  EXPECT_EQ(s.chunk_counts(), std::vector<int>(305, 1));
  EXPECT_EQ(s.left_out, 0u);
}

// A tree with every kind of entry the rules decide on.
void make_mixed_tree(const test::TempDir &dir) {
  make_tree(dir, {{"a.txt", 10},
                  {"b.c", 20},
                  {"x.tmp", 5},
                  {"empty", 0},
                  {"big", 300},
                  {"p", 9},
                  {"d1/f1.txt", 1},
                  {"d1/d11/g.c", 30},
                  {"d1/d11/h.tmp", 2},
                  {"d1/d12/deep/k.txt", 40},
                  {"d2/m.c", 50},
                  {"d2/big2", 200},
                  {"d3.tmp/n.txt", 3},
                  {"d5/p", 7},
                  {"d6/q", 8},
                  {"d6/r/s/t.c", 11},
                  {".dot/u", 12}});
  const std::string root = dir.sub("root");
  fs::create_directories(root + "/d4");
  ASSERT_EQ(::mkfifo((root + "/fifo").c_str(), 0644), 0) << std::strerror(errno);
  ASSERT_EQ(::mkfifo((root + "/d1/fifo").c_str(), 0644), 0) << std::strerror(errno);
  ASSERT_EQ(::symlink("nowhere", (root + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (root + "/d2/dangling").c_str()), 0);
  ASSERT_EQ(::symlink(".", (root + "/self").c_str()), 0);                   // the root itself
  ASSERT_EQ(::symlink("..", (root + "/d1/loop").c_str()), 0);               // back to the root
  ASSERT_EQ(::symlink("../../..", (root + "/d1/d12/deep/up").c_str()), 0);  // back to the root, deeper
  ASSERT_EQ(::symlink("..", (root + "/d1/d11/up").c_str()), 0);             // back to the subdirectory
  ASSERT_EQ(::symlink(".", (root + "/d2/me").c_str()), 0);                  // the subdirectory itself
  ASSERT_EQ(::symlink("d5", (root + "/alias").c_str()), 0);                 // a second name, walked twice
  ASSERT_EQ(::symlink("../d6", (root + "/d5/cousin").c_str()), 0);          // a sibling: not a cycle
  ASSERT_EQ(::symlink("a.txt", (root + "/flink").c_str()), 0);
}

TEST(ParallelScannerTest, FindsWhatTheSequentialScannerFinds) {
  test::TempDir dir;
  make_mixed_tree(dir);
  if (HasFatalFailure()) return;
  const std::string root = dir.sub("root");

  struct Case {
    const char *name;
    ScanOptions options;
  };
  const Case cases[] = {
      {"defaults", {}},
      {"one file per chunk", {.chunk_size = 1}},
      {"small budget", {.chunk_size = 50}},
      {"exclude", {.exclude_patterns = {"*.tmp", "p"}}},
      {"include", {.include_patterns = {"*.c", "*.txt"}}},
      {"exclude and include", {.exclude_patterns = {"b*"}, .include_patterns = {"*.c"}}},
      {"size limits", {.max_size = 40, .min_size = 1}},
      {"metadata", {.use_metadata = true, .chunk_size = 25}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Scan seq = scan(root, c.options);
    for (int threads : {1, 2, 4, 16}) {
      SCOPED_TRACE("threads " + std::to_string(threads));
      std::optional<Scan> par;
      ASSERT_TRUE(returns_within(std::chrono::seconds(60), [&] { par = pscan(root, c.options, threads); }))
          << "the walk blocked";
      EXPECT_EQ(found(*par), found(seq));
      EXPECT_EQ(par->left_out, seq.left_out);
      EXPECT_EQ(lines_of(par->err), lines_of(seq.err));
      expect_chunks_within_one_top_level(*par, root);
    }
  }

  // What both found, spelled out once.
  Scan seq = scan(root);
  EXPECT_EQ(relative(seq.paths(), root), (std::set<std::string>{"a.txt",
                                                                "b.c",
                                                                "x.tmp",
                                                                "empty",
                                                                "big",
                                                                "p",
                                                                "flink",
                                                                "d1/f1.txt",
                                                                "d1/d11/g.c",
                                                                "d1/d11/h.tmp",
                                                                "d1/d12/deep/k.txt",
                                                                "d2/m.c",
                                                                "d2/big2",
                                                                "d3.tmp/n.txt",
                                                                "d5/p",
                                                                "alias/p",
                                                                "d6/q",
                                                                "d6/r/s/t.c",
                                                                "d5/cousin/q",
                                                                "d5/cousin/r/s/t.c",
                                                                "alias/cousin/q",
                                                                "alias/cousin/r/s/t.c",
                                                                ".dot/u"}));
  EXPECT_EQ(seq.paths().size(), 23u);
  EXPECT_EQ(seq.left_out, 0u);
  EXPECT_EQ(seq.err, "");
}

TEST(ParallelScannerTest, UnreadableSubdirectoryIsLeftOut) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"locked/b", 1}, {"open/c", 1}, {"listed/x", 1}, {"listed/y", 1}, {"deep/er/z", 1}});
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.sub("root/locked").c_str(), 0), 0);
  ASSERT_EQ(::chmod(dir.sub("root/listed").c_str(), 0444), 0);  // read but not searched
  ASSERT_EQ(::chmod(dir.sub("root/deep/er").c_str(), 0), 0);    // below a top-level subdirectory
  Scan seq = scan_unprivileged(dir.sub("root"));
  Scan par = scan_unprivileged(dir.sub("root"), parallel_walk());
  ::chmod(dir.sub("root/locked").c_str(), 0755);
  ::chmod(dir.sub("root/listed").c_str(), 0755);
  ::chmod(dir.sub("root/deep/er").c_str(), 0755);

  EXPECT_EQ(relative(par.paths(), dir.sub("root")), (std::set<std::string>{"a", "open/c"}));
  EXPECT_EQ(lines_of(par.err),
            (std::multiset<std::string>{"Could not open directory: " + dir.sub("root/locked") + ": Permission denied",
                                        "Could not open directory: " + dir.sub("root/deep/er") + ": Permission denied",
                                        "Could not list file: " + dir.sub("root/listed/x") + ": Permission denied",
                                        "Could not list file: " + dir.sub("root/listed/y") + ": Permission denied"}))
      << par.err;
  EXPECT_EQ(par.left_out, 4u);
  EXPECT_EQ(relative(par.paths(), dir.sub("root")), relative(seq.paths(), dir.sub("root")));
  EXPECT_EQ(lines_of(par.err), lines_of(seq.err));
  EXPECT_EQ(par.left_out, seq.left_out);
}

// A root that may be read but not searched: its entries cannot be looked
// at, and each counts as left out, as in the sequential walk.
TEST(ParallelScannerTest, RootEntriesThatCannotBeExaminedAreLeftOut) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"sub/b", 1}});
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(dir.sub("root").c_str(), 0444), 0);
  Scan seq = scan_unprivileged(dir.sub("root"));
  Scan par = scan_unprivileged(dir.sub("root"), parallel_walk());
  ::chmod(dir.sub("root").c_str(), 0755);
  EXPECT_TRUE(par.paths().empty());
  EXPECT_EQ(par.left_out, 2u);
  EXPECT_EQ(lines_of(par.err),
            (std::multiset<std::string>{"Could not list file: " + dir.sub("root/a") + ": Permission denied",
                                        "Could not list file: " + dir.sub("root/sub") + ": Permission denied"}));
  EXPECT_EQ(lines_of(par.err), lines_of(seq.err));
  EXPECT_EQ(par.left_out, seq.left_out);
}

TEST(ParallelScannerTest, RootThatCannotBeOpenedGivesNull) {
  test::TempDir dir;
  ASSERT_EQ(::mkfifo(dir.sub("fifo").c_str(), 0600), 0);
  struct Case {
    std::string root;
    std::string message;
  };
  const Case cases[] = {
      {dir.sub("absent"), "Could not open root directory for parallel scan: No such file or directory\n"},
      {dir.sub("fifo"), "Could not open root directory for parallel scan: Not a directory\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.root);
    test::CaptureFd err;
    ParallelScannerPtr scanner = parallel_scanner_create(c.root, {}, 4);
    EXPECT_EQ(scanner, nullptr);
    EXPECT_EQ(err.finish(), c.message);
  }
}

// A regular file as the root: one chunk of it, and no worker.
TEST(ParallelScannerTest, RootThatIsARegularFileGivesItAlone) {
  test::TempDir dir;
  test::write_file(dir.sub("plain"), "hello");
  test::CaptureFd err;
  ParallelScannerPtr scanner = parallel_scanner_create(dir.sub("plain"), {}, 4);
  ASSERT_NE(scanner, nullptr);
  std::unique_ptr<Chunk> chunk = parallel_scanner_next(*scanner);
  ASSERT_NE(chunk, nullptr);
  ASSERT_EQ(chunk->items.size(), 1u);
  EXPECT_EQ(chunk->items[0]->path, dir.sub("plain"));
  EXPECT_EQ(chunk->items[0]->data->size, 5u);
  EXPECT_EQ(parallel_scanner_next(*scanner), nullptr);
  EXPECT_EQ(parallel_scanner_left_out(*scanner), 0u);
  EXPECT_EQ(err.finish(), "");
}

// The other threads of this process all sleep: the workers wait for room.
bool other_threads_sleep() {
  const std::string self = std::to_string(::gettid());
  int others = 0;
  for (const auto &e : fs::directory_iterator("/proc/self/task")) {
    const std::string tid = e.path().filename().string();
    if (tid == self) continue;
    const std::string stat = test::read_file(e.path().string() + "/stat");
    const std::size_t paren = stat.rfind(')');
    if (paren == std::string::npos || paren + 2 >= stat.size()) return false;
    if (stat[paren + 2] != 'S') return false;
    ++others;
  }
  return others > 0;
}

TEST(ParallelScannerTest, ReleasingEarlyStopsWorkersWaitingForRoom) {
  test::TempDir dir;
  const std::string root = dir.sub("root");
  std::map<std::string, std::size_t> files;
  for (const char *sub : {"a", "b", "c", "d", "e", "f"})
    for (int i = 0; i < 60; ++i) files[std::string(sub) + "/f" + std::to_string(i)] = 2;
  make_tree(dir, files);

  // Taking one chunk, or none at all, then giving up.
  for (int take : {1, 0}) {
    SCOPED_TRACE("chunks taken: " + std::to_string(take));
    auto scanner = std::make_shared<ParallelScannerPtr>(parallel_scanner_create(root, {.chunk_size = 1}, 4));
    ASSERT_NE(*scanner, nullptr);
    std::vector<std::unique_ptr<Chunk>> taken;
    for (int i = 0; i < take; ++i) taken.push_back(parallel_scanner_next(**scanner));
    // 360 chunks against a queue of 100: let the workers reach the full
    // queue (a bounded wait; the release must be prompt either way).
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!other_threads_sleep() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(returns_within(std::chrono::seconds(60), [scanner] { scanner->reset(); }))
        << "releasing the scanner hung";
    for (const auto &chunk : taken) {
      ASSERT_NE(chunk, nullptr);
      ASSERT_EQ(chunk->element_count(), 1);
      EXPECT_EQ(chunk->items[0]->data->size, 2u);
      EXPECT_EQ(chunk->items[0]->path.rfind(root + "/", 0), 0u);
    }
  }
}

// A worker that cannot be started: its directories (and every later
// worker's) are not walked and count as left out, and the stream still
// ends. The child may start no thread at all.
TEST(ParallelScannerTest, WorkersThatCannotStartLeaveTheirDirectoriesOut) {
  test::TempDir dir;
  make_tree(dir, {{"a", 1}, {"b", 1}, {"s1/x", 1}, {"s2/y", 1}, {"s3/z", 1}});
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  Scan s = scan_in_child(dir.sub("root"), parallel_walk(4), [] {
    const struct rlimit one { 1, 1 };
    return ::setrlimit(RLIMIT_NPROC, &one) == 0;
  });
  EXPECT_EQ(relative(s.paths(), dir.sub("root")), (std::set<std::string>{"a", "b"}));
  EXPECT_EQ(s.left_out, 3u);
  EXPECT_EQ(s.err, "Could not start a scanner thread: Resource temporarily unavailable\n");
}

// Every chunk handed out stays valid after the scanner is released.
TEST(ParallelScannerTest, ChunksOutliveTheScanner) {
  test::TempDir dir;
  make_tree(dir, {{"a", 2}, {"sub/c", 2}});
  std::vector<std::unique_ptr<Chunk>> chunks;
  {
    auto scanner = parallel_scanner_create(dir.sub("root"), {.use_metadata = true, .chunk_size = 1}, 2);
    ASSERT_NE(scanner, nullptr);
    while (auto chunk = parallel_scanner_next(*scanner)) chunks.push_back(std::move(chunk));
  }
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0]->items[0]->path, dir.sub("root/a"));
  EXPECT_EQ(chunks[1]->items[0]->path, dir.sub("root/sub/c"));
  for (const auto &c : chunks) EXPECT_NE(c->items[0]->metadata, nullptr);
}

}  // namespace
}  // namespace tarnwell

// ---------------------------------------------------------------------------
// Tree mode: nothing is followed, each kind of entry is taken as it is.

namespace tarnwell {
namespace {

// One line per File: "path kind" with its size or target, paths below root.
std::map<std::string, std::string> described(const Scan &s, const std::string &root) {
  std::map<std::string, std::string> out;
  for (const File *f : s.files()) {
    const std::string rel = f->path == root ? "." : f->path.substr(root.size() + 1);
    std::string d;
    switch (f->kind) {
      case FileKind::Regular:
        d = "file " + std::to_string(f->data->size);
        break;
      case FileKind::Directory:
        d = "dir";
        break;
      case FileKind::Symlink:
        d = "symlink " + f->link_target;
        break;
      case FileKind::HardLink:
        d = "hardlink " + f->link_target.substr(root.size() + 1);
        break;
      case FileKind::Sparse:
        d = "sparse " + std::to_string(f->data->size);
        break;
    }
    EXPECT_TRUE(out.emplace(rel, d).second) << rel << " taken twice";
  }
  return out;
}

TEST(TreeScanTest, EachKindOfEntryIsTakenAsItIsAndNothingIsFollowed) {
  test::TempDir dir;
  const std::string root = dir.sub("root");
  test::write_file(dir.sub("root/d/f.txt"), "fff");
  test::write_file(dir.sub("root/top.txt"), "tttop");
  test::write_file(dir.sub("outside/o.txt"), "outside");
  fs::create_directories(dir.sub("root/d/inner"));
  fs::create_directories(dir.sub("root/x"));
  ASSERT_EQ(::link(dir.sub("root/top.txt").c_str(), dir.sub("root/d/again.txt").c_str()), 0);
  ASSERT_EQ(::link(dir.sub("root/top.txt").c_str(), dir.sub("root/x/third.txt").c_str()), 0);
  ASSERT_EQ(::symlink("d/f.txt", dir.sub("root/rel").c_str()), 0);
  ASSERT_EQ(::symlink("../outside", dir.sub("root/dirlink").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/hostname", dir.sub("root/abs").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", dir.sub("root/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("rel", dir.sub("root/linklink").c_str()), 0);
  ASSERT_EQ(::mkfifo(dir.sub("root/fifo").c_str(), 0644), 0);

  // The source directory goes too, as ".", so that its own metadata does.
  const std::map<std::string, std::string> dirs = {{".", "dir"}, {"d", "dir"}, {"d/inner", "dir"}, {"x", "dir"}};
  const std::map<std::string, std::string> links = {{"rel", "symlink d/f.txt"},
                                                    {"dirlink", "symlink ../outside"},
                                                    {"abs", "symlink /etc/hostname"},
                                                    {"dangling", "symlink nowhere"},
                                                    {"linklink", "symlink rel"}};
  const std::map<std::string, std::string> separate = {
      {"d/f.txt", "file 3"}, {"top.txt", "file 5"}, {"d/again.txt", "file 5"}, {"x/third.txt", "file 5"}};
  // The root's own file is handed out first by both walks.
  const std::map<std::string, std::string> grouped = {{"d/f.txt", "file 3"},
                                                      {"top.txt", "file 5"},
                                                      {"d/again.txt", "hardlink top.txt"},
                                                      {"x/third.txt", "hardlink top.txt"}};
  struct Case {
    const char *name;
    bool links, hard_links;
    std::size_t skipped;
  };
  const Case cases[] = {
      {"-l", true, false, 1},
      {"-H", false, true, 6},  // the five links and the FIFO
      {"-l -H", true, true, 1},
  };
  for (const Case &c : cases) {
    for (bool parallel : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (parallel ? " parallel" : " sequential"));
      ScanOptions o;
      o.tree = true;
      o.links = c.links;
      o.hard_links = c.hard_links;
      o.use_metadata = true;
      const Scan s = parallel ? pscan(root, o) : scan(root, o);
      std::map<std::string, std::string> want = dirs;
      if (c.links) want.insert(links.begin(), links.end());
      const auto &files = c.hard_links ? grouped : separate;
      want.insert(files.begin(), files.end());
      EXPECT_EQ(described(s, root), want);
      EXPECT_EQ(s.skipped, c.skipped);
      EXPECT_EQ(s.left_out, 0u);
      EXPECT_EQ(s.err, "");
      // A directory comes before what is beneath it; each entry has its own
      // metadata, a link's that of the link.
      std::map<std::string, std::size_t> at;
      const std::vector<std::string> order = s.paths();
      for (std::size_t k = 0; k < order.size(); ++k) at[order[k] == root ? "." : order[k].substr(root.size() + 1)] = k;
      EXPECT_EQ(at["."], 0u);
      EXPECT_LT(at["d"], at["d/f.txt"]);
      EXPECT_LT(at["d"], at["d/inner"]);
      for (const File *f : s.files()) {
        ASSERT_NE(f->metadata, nullptr) << f->path;
        const mode_t type = f->kind == FileKind::Symlink ? S_IFLNK : f->kind == FileKind::Directory ? S_IFDIR : S_IFREG;
        EXPECT_EQ(f->metadata->mode & S_IFMT, type) << f->path;
      }
      // What is read later is read beneath the root.
      for (const File *f : s.files()) {
        if (f->kind != FileKind::Regular || f->path != dir.sub("root/d/f.txt")) continue;
        UniqueFd in = file_open_contents(*f);
        ASSERT_GE(in.get(), 0);
        char buf[8];
        EXPECT_EQ(::read(in.get(), buf, sizeof buf), 3);
      }
    }
  }
}

// A file listed by a tree-mode walk whose directory has since become a link
// out of the tree is not read through it; nor is a directory queued before
// it was turned into one.
TEST(TreeScanTest, ALinkPutInPlaceAfterTheListingIsNotFollowed) {
  test::TempDir dir;
  const std::string root = dir.sub("root");
  test::write_file(dir.sub("root/sub/inner/leaf.txt"), "inside");
  test::write_file(dir.sub("root/sub/a.txt"), "inside");
  test::write_file(dir.sub("outside/a.txt"), "SECRET");
  test::write_file(dir.sub("outside/inner/leaf.txt"), "SECRET");
  test::write_file(dir.sub("outside/inner/more.txt"), "SECRET");

  ScanOptions o;
  o.tree = true;
  o.links = true;
  o.chunk_size = 1;  // a chunk per file: the walk pauses after each
  test::CaptureFd err;
  auto scanner = directory_scanner_create(root, o);
  ASSERT_NE(scanner, nullptr);
  std::vector<std::unique_ptr<File>> files;
  // Walk until root/sub/a.txt is listed, with sub/inner queued but unopened.
  bool listed = false;
  while (!listed) {
    std::unique_ptr<Chunk> chunk = directory_scanner_next(*scanner);
    ASSERT_NE(chunk, nullptr);
    for (auto &f : chunk->items) {
      listed = listed || f->path == dir.sub("root/sub/a.txt");
      files.push_back(std::move(f));
    }
  }
  fs::rename(dir.sub("root/sub"), dir.sub("held"));
  ASSERT_EQ(::symlink(dir.sub("outside").c_str(), dir.sub("root/sub").c_str()), 0);
  while (std::unique_ptr<Chunk> chunk = directory_scanner_next(*scanner))
    for (auto &f : chunk->items) files.push_back(std::move(f));
  const std::size_t left_out = directory_scanner_left_out(*scanner);
  scanner.reset();
  const std::string said = err.finish();

  for (const auto &f : files) EXPECT_NE(f->path, dir.sub("root/sub/inner/more.txt"));
  // sub/inner could not be opened beneath the root: reported, left out.
  EXPECT_EQ(left_out, 1u);
  EXPECT_NE(said.find("Could not open directory"), std::string::npos) << said;
  for (const auto &f : files) {
    if (f->path != dir.sub("root/sub/a.txt")) continue;
    test::CaptureFd quiet;
    UniqueFd in = file_open_contents(*f);
    EXPECT_LT(in.get(), 0) << "read through the link";
    (void)quiet.finish();
  }
}

}  // namespace
}  // namespace tarnwell
