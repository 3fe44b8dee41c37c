// The server's connection loop fed arbitrary client bytes, writing through
// the real store beneath a temporary root: handshakes, records, batches,
// checks with deltas and manifests all reach the disk.
//
// The first byte picks the store's ways (bit 0: named temporaries, bit 1:
// resolving one component at a time); the rest is the connection, served as
// a connection process serves it, with save_to_disk forced on so that every
// record that can land does.
//
//   <base>/root      the root; each input starts from the same fixture in it,
//                    including links and a hard link that lead to outside
//   <base>/outside   what no client may change
//
// After each input: <base> holds exactly root and outside and its own
// timestamps have not moved, root is the same directory, everything beneath
// outside is as it was (contents, mode, owner, mtime, entries), and no
// temporary of this process is left beneath root. A root the input changed
// is then emptied and its fixture made again, so every input starts from
// the same tree and disk use stays bounded.
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "log.hpp"
#include "multiprocessing.hpp"
#include "protocol.hpp"
#include "server.hpp"
#include "store.hpp"

namespace {

using tarnwell::fuzz::fail;

// A zstd frame of a few kilobytes can announce gigabytes; past this size a
// write fails (EFBIG) as on a full disk, which the store must also survive.
constexpr rlim_t FILE_SIZE_LIMIT = 16u << 20;

std::string g_base;
std::string g_root;
int g_base_fd = -1;
int g_root_fd = -1;
int g_outside_fd = -1;
struct stat g_root_st {};
std::string g_outside_before;  // Detail::Contents
std::string g_base_before;
// The root and the outside as the last fixture left them (Detail::Inodes):
// an input that leaves both so, as most do, needs no cleaning up.
std::string g_root_fresh;
std::string g_outside_fresh;
const std::string g_old = tarnwell::fuzz::pattern(20000, 1);
const std::string g_nested = tarnwell::fuzz::pattern(17000, 3);
// TARNWELL_FUZZ_SHOW set: print each input's tree and final answer.
const bool g_show = std::getenv("TARNWELL_FUZZ_SHOW") != nullptr;

// How much describe says of each entry.
enum class Detail {
  // What a write could change: type and mode, owner, size, mtime and, for a
  // regular file, its bytes. Link counts and ctimes are left out, since the
  // fixture's hard link changes them each time it is made or removed.
  Contents,
  // Cheap to take: the same without the bytes, with the inode, link count
  // and ctime, which any write, chmod, chown or link moves.
  Inodes,
};

// Every entry beneath dir, one line each in name order.
void describe(int dir, const std::string &rel, std::string *out, Detail detail) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) fail("cannot list", rel);
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &name : names) {
    const std::string path = rel + "/" + name;
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot stat", path);
    *out += path + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + ":" +
            std::to_string(st.st_gid) + " " + std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) +
            "." + std::to_string(st.st_mtim.tv_nsec);
    if (detail == Detail::Inodes) {
      *out += " " + std::to_string(st.st_ino) + " " + std::to_string(st.st_nlink) + " " +
              std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec);
    } else if (S_ISREG(st.st_mode)) {
      int f = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
      if (f < 0 || ::read(f, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size()))
        fail("cannot read", path);
      ::close(f);
      *out += " [" + bytes + "]";
    }
    out->push_back('\n');
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) fail("cannot open", path);
      describe(sub, path, out, detail);
      ::close(sub);
    }
  }
}

std::string describe(int dir, const char *rel, Detail detail) {
  std::string out;
  describe(dir, rel, &out, detail);
  return out;
}

// The parent of the root: its entries and its own times, which any entry
// made and removed again beside the root would move.
std::string describe_base() {
  struct stat st;
  if (::fstat(g_base_fd, &st) != 0) fail("cannot stat the base");
  std::string out = std::to_string(st.st_mtim.tv_sec) + "." + std::to_string(st.st_mtim.tv_nsec) + " " +
                    std::to_string(st.st_ctim.tv_sec) + "." + std::to_string(st.st_ctim.tv_nsec) + "\n";
  int fd = ::openat(g_base_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) fail("cannot list the base");
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string &n : names) out += n + "\n";
  return out;
}

void make_fixture() {
  tarnwell::fuzz::put_file(g_root_fd, "old.bin", g_old, 1000);
  tarnwell::fuzz::put_file(g_root_fd, "small.txt", "hello", 2000);
  if (::mkdirat(g_root_fd, "dir", 0755) != 0) fail("cannot make fixture dir");
  int dir = ::openat(g_root_fd, "dir", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) fail("cannot open fixture dir");
  tarnwell::fuzz::put_file(dir, "nested.bin", g_nested, 3000);
  ::close(dir);
  if (::mkfifoat(g_root_fd, "pipe", 0644) != 0 || ::symlinkat("../outside", g_root_fd, "out") != 0 ||
      ::symlinkat("../outside/kept", g_root_fd, "out.txt") != 0 ||
      ::linkat(g_outside_fd, "kept", g_root_fd, "hard.txt", 0) != 0)
    fail("cannot make fixture links", std::strerror(errno));
  g_root_fresh = describe(g_root_fd, "root", Detail::Inodes);
  g_outside_fresh = describe(g_outside_fd, "outside", Detail::Inodes);
}

// A temporary this process named beneath the root, unless the client itself
// sent that name (it would have to guess the pid).
bool own_temporary(std::string_view name, std::string_view input) {
  static const std::string mark = ".tw" + std::to_string(::getpid()) + "-";
  return name.size() > 1 && name.front() == '.' && name.find(mark) != std::string_view::npos &&
         input.find(name) == std::string_view::npos;
}

// Empties dir, failing on a temporary left behind.
void clear(int dir, const std::string &rel, std::string_view input) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) fail("cannot list", rel);
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  ::closedir(d);
  for (const std::string &name : names) {
    const std::string path = rel + "/" + name;
    if (own_temporary(name, input)) fail("temporary left under the root", path);
    struct stat st;
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot stat", path);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) fail("cannot open", path);
      clear(sub, path, input);
      ::close(sub);
      if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) != 0) fail("cannot remove", path);
    } else if (::unlinkat(dir, name.c_str(), 0) != 0) {
      fail("cannot remove", path);
    }
  }
}

void remove_all() {
  if (g_root_fd >= 0) clear(g_root_fd, "root", {});
  if (g_outside_fd >= 0) clear(g_outside_fd, "outside", {});
  ::unlinkat(g_base_fd, "root", AT_REMOVEDIR);
  ::unlinkat(g_base_fd, "outside", AT_REMOVEDIR);
  ::rmdir(g_base.c_str());
}

// As a connection process serves fd, with the store's ways chosen.
void serve(int fd, const tarnwell::StoreOptions &options) {
  tarnwell::io_buffer_attach(fd);
  if (std::unique_ptr<tarnwell::Config> config = tarnwell::config_receive(fd)) {
    config->save_to_disk = true;
    if (std::unique_ptr<tarnwell::Store> store =
            tarnwell::Store::open(g_root, config->receive_root_directory.value_or(""), options)) {
      if (config->use_multithreading) store->set_committer(tarnwell::ReceiverPipeline::start());
      tarnwell::receive_files(*config, fd, *store);
    } else {
      tarnwell::send_status(fd, tarnwell::STATUS_ERROR);
    }
  }
  tarnwell::io_buffer_detach(fd);
}

}  // namespace

// Peer-announced lengths are allocated untouched; under the sanitizer any
// reservation beyond what a small input can fill is refused, so the failure
// paths run instead of the allocator's slow path.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=64"; }

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::signal(SIGPIPE, SIG_IGN);
  ::signal(SIGXFSZ, SIG_IGN);
  rlimit fsize{FILE_SIZE_LIMIT, FILE_SIZE_LIMIT};
  ::setrlimit(RLIMIT_FSIZE, &fsize);
  g_base = tarnwell::fuzz::make_temp_dir("store");
  g_root = g_base + "/root";
  g_base_fd = ::open(g_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_base_fd < 0 || ::mkdirat(g_base_fd, "root", 0755) != 0 || ::mkdirat(g_base_fd, "outside", 0755) != 0)
    fail("cannot make the base", g_base);
  g_root_fd = ::openat(g_base_fd, "root", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  g_outside_fd = ::openat(g_base_fd, "outside", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (g_root_fd < 0 || g_outside_fd < 0 || ::fstat(g_root_fd, &g_root_st) != 0) fail("cannot open the base");
  tarnwell::fuzz::put_file(g_outside_fd, "kept", "outside, keep me", 500);
  if (::mkdirat(g_outside_fd, "d", 0755) != 0) fail("cannot make outside/d");
  int d = ::openat(g_outside_fd, "d", O_PATH | O_DIRECTORY | O_CLOEXEC);
  tarnwell::fuzz::put_file(d, "inner", "inner, keep me too", 600);
  ::close(d);
  g_outside_before = describe(g_outside_fd, "outside", Detail::Contents);
  make_fixture();
  g_base_before = describe_base();
  std::atexit(remove_all);
  // Errors are the common case here; debug lines would only slow the run.
  tarnwell::set_log_level(tarnwell::LOG_LEVEL_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  tarnwell::StoreOptions options;
  options.named_temporaries = data[0] & 1;
  options.walk_components = data[0] & 2;
  ++data;
  --size;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair", std::strerror(errno));
  std::string heard;
  static tarnwell::fuzz::PeerThread other_end;
  other_end.start(fds[0], data, size, &heard);
  serve(fds[1], options);
  ::close(fds[1]);
  other_end.wait();
  ::close(fds[0]);

  struct stat st;
  if (::fstatat(g_base_fd, "root", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_ino != g_root_st.st_ino || st.st_dev != g_root_st.st_dev)
    fail("the root was replaced");
  if (describe_base() != g_base_before) fail("the root's parent changed", describe_base());
  // Only what moved the outside's inodes is looked at byte by byte.
  if (describe(g_outside_fd, "outside", Detail::Inodes) != g_outside_fresh) {
    const std::string outside = describe(g_outside_fd, "outside", Detail::Contents);
    if (outside != g_outside_before) fail("written outside the root", outside);
  }
  if (g_show) {
    // For writing seeds: what the input left in the root, and the last answer.
    const std::string tree = describe(g_root_fd, "root", Detail::Inodes);
    std::fprintf(stderr, "%s", tree.c_str());
    if (heard.size() >= 4)
      std::fprintf(stderr, "last answer: %u\n",
                   tarnwell::load_le32(reinterpret_cast<const std::uint8_t *>(heard.data()) + heard.size() - 4));
  }
  if (describe(g_root_fd, "root", Detail::Inodes) != g_root_fresh) {
    clear(g_root_fd, "root", std::string_view(reinterpret_cast<const char *>(data), size));
    make_fixture();
  }
  return 0;
}
