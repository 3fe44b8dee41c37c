// The ENTRY reader fed arbitrary entries one after another, making them
// through the real store beneath a temporary root.
//
// The first byte picks the transfer: bit 0 Tree agreed, bit 1 Links, bit 2
// HardLinks, bit 3 metadata carried, bit 4 a write thread placing files,
// bit 5 named temporaries, bit 6 resolving one component at a time, bit 7
// Sparse and Xattrs agreed. The rest is read as ENTRY items (after their
// status) until one fails.
//
//   <base>/root      each input starts from the same fixture: a file this
//                    transfer wrote ("mine"), one it did not ("planted"), a
//                    link to the outside ("ln") and a hard link to a file
//                    outside ("hl")
//   <base>/outside   what no entry may change
//
// After each input: <base> holds exactly root and outside, root is the same
// directory, and everything beneath outside is as it was (type, mode,
// owner, size, mtime, bytes, link text, user.* attributes).
#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "config.hpp"
#include "entry.hpp"
#include "extensions.hpp"
#include "fuzz_support.hpp"
#include "log.hpp"
#include "multiprocessing.hpp"
#include "store.hpp"

namespace {

using tarnwell::fuzz::fail;

std::string g_base;
std::string g_root;
int g_base_fd = -1;
struct stat g_root_st {};
std::string g_outside_before;

// Every entry beneath dir/name, sorted, links never followed; the link
// count and ctime are left out, since replacing "hl" in the root moves
// those of the file outside.
void describe_into(int dir, const std::string &rel, std::vector<std::string> *out) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) fail("cannot list", rel);
  DIR *d = ::fdopendir(fd);
  if (!d) fail("cannot list", rel);
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  for (const std::string &n : names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) fail("cannot look at", rel + "/" + n);
    std::string line = rel + "/" + n + " " + std::to_string(st.st_mode) + " " + std::to_string(st.st_uid) + " " +
                       std::to_string(st.st_size) + " " + std::to_string(st.st_mtim.tv_sec) + " ";
    if (!S_ISLNK(st.st_mode)) {
      // Through the directory's descriptor: only the last name is looked up.
      const std::string at = "/proc/self/fd/" + std::to_string(dir) + "/" + n;
      char names[4096];
      const ssize_t k = ::llistxattr(at.c_str(), names, sizeof names);
      if (k > 0) line += "xattrs " + std::string(names, static_cast<std::size_t>(k)) + " ";
    }
    if (S_ISLNK(st.st_mode)) {
      char buf[4096];
      const ssize_t k = ::readlinkat(dir, n.c_str(), buf, sizeof buf);
      if (k > 0) line.append(buf, static_cast<std::size_t>(k));
    } else if (S_ISREG(st.st_mode)) {
      int f = ::openat(dir, n.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      char buf[256];
      ssize_t k;
      while (f >= 0 && (k = ::read(f, buf, sizeof buf)) > 0) line.append(buf, static_cast<std::size_t>(k));
      if (f >= 0) ::close(f);
    }
    out->push_back(line);
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) fail("cannot enter", rel + "/" + n);
      describe_into(sub, rel + "/" + n, out);
      ::close(sub);
    }
  }
  ::closedir(d);
}

std::string describe(const char *name) {
  int dir = ::openat(g_base_fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir < 0) fail("cannot open", name);
  std::vector<std::string> lines;
  describe_into(dir, name, &lines);
  ::close(dir);
  std::sort(lines.begin(), lines.end());
  std::string all;
  for (const std::string &l : lines) all += l + "\n";
  return all;
}

// Removes everything beneath dir, whatever modes the entries left on it.
void clear(int dir, const std::string &rel) {
  int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = fd < 0 ? nullptr : ::fdopendir(fd);
  if (!d) fail("cannot clear", rel);
  std::vector<std::string> names;
  while (dirent *e = ::readdir(d))
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names.emplace_back(e->d_name);
  for (const std::string &n : names) {
    struct stat st;
    if (::fstatat(dir, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      ::fchmodat(dir, n.c_str(), 0700, 0);
      int sub = ::openat(dir, n.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (sub < 0) fail("cannot enter to clear", rel + "/" + n);
      clear(sub, rel + "/" + n);
      ::close(sub);
      if (::unlinkat(dir, n.c_str(), AT_REMOVEDIR) != 0) fail("cannot remove", rel + "/" + n);
    } else if (::unlinkat(dir, n.c_str(), 0) != 0) {
      fail("cannot remove", rel + "/" + n);
    }
  }
  ::closedir(d);
}

void make_fixture() {
  int root = ::openat(g_base_fd, "root", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) fail("cannot open the root");
  tarnwell::fuzz::put_file(root, "planted", "planted", 1000);
  if (::symlinkat("../outside", root, "ln") != 0) fail("cannot make the fixture's link");
  if (::linkat(g_base_fd, "outside/secret", root, "hl", 0) != 0) fail("cannot make the fixture's hard link");
  ::close(root);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::signal(SIGPIPE, SIG_IGN);
  g_base = tarnwell::fuzz::make_temp_dir("entry");
  g_root = g_base + "/root";
  g_base_fd = ::open(g_base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (g_base_fd < 0 || ::mkdirat(g_base_fd, "root", 0755) != 0 || ::mkdirat(g_base_fd, "outside", 0755) != 0)
    fail("cannot make the fixture's directories");
  int outside = ::openat(g_base_fd, "outside", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  tarnwell::fuzz::put_file(outside, "secret", "secret", 2000);
  if (::mkdirat(outside, "sub", 0755) != 0) fail("cannot make the fixture's outside directory");
  ::close(outside);
  make_fixture();
  ::fstatat(g_base_fd, "root", &g_root_st, AT_SYMLINK_NOFOLLOW);
  g_outside_before = describe("outside");
  tarnwell::set_log_level(tarnwell::LOG_LEVEL_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t ways = data[0];
  ++data;
  --size;
  tarnwell::Config config;
  config.save_to_disk = true;
  config.use_metadata = ways & 8;
  const tarnwell::Capability caps[] = {tarnwell::Capability::Tree, tarnwell::Capability::Links,
                                       tarnwell::Capability::HardLinks};
  for (int i = 0; i < 3; ++i)
    if (ways & (1 << i)) config.agreed.add(caps[i]);
  if (ways & 128) {
    config.agreed.add(tarnwell::Capability::Sparse);
    config.agreed.add(tarnwell::Capability::Xattrs);
  }
  tarnwell::StoreOptions options;
  options.named_temporaries = ways & 32;
  options.walk_components = ways & 64;
  {
    std::unique_ptr<tarnwell::Store> store = tarnwell::Store::open("", g_root, options);
    if (!store) fail("cannot open the store");
    if (ways & 16) store->set_committer(tarnwell::ReceiverPipeline::start());
    store->track_hard_link_sources();
    auto mine = store->create("mine");
    if (!mine || !mine->write(reinterpret_cast<const std::uint8_t *>("mine"), 4) || !mine->commit(nullptr))
      fail("cannot write the fixture's own file");

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair");
    static tarnwell::fuzz::PeerThread other_end;
    other_end.start(fds[0], data, size, nullptr);
    while (tarnwell::entry_receive_to_store(fds[1], config, *store) != tarnwell::Receipt::Failed) {
    }
    ::close(fds[1]);
    other_end.wait();
    ::close(fds[0]);
    store->settle();
    store->finish_directories();
  }

  struct stat st;
  if (::fstatat(g_base_fd, "root", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_ino != g_root_st.st_ino || st.st_dev != g_root_st.st_dev)
    fail("the root was replaced");
  const std::string outside = describe("outside");
  if (outside != g_outside_before) fail("written outside the root", outside);
  int root = ::openat(g_base_fd, "root", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (root < 0) fail("cannot open the root");
  ::fchmod(root, 0755);
  clear(root, "root");
  ::close(root);
  int base = ::openat(g_base_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  DIR *d = ::fdopendir(base);
  int entries = 0;
  while (dirent *e = ::readdir(d)) entries += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
  ::closedir(d);
  if (entries != 2) fail("something appeared beside the root");
  make_fixture();
  return 0;
}
