// The tree options through both real programs: a probe tree of every kind
// of entry, a first pass and a second pass that changes each kind, each
// option in both pipelines, compared entry by entry with lstat.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "certs.hpp"
#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

namespace fs = std::filesystem;

// What the comparison looks at for one option set.
struct Looks {
  bool links;     // links arrive as links with their text
  bool groups;    // hard-link groups arrive grouped
  bool metadata;  // mode, owner and mtime of files, directories and links
  bool sparse;    // holes stay holes: about the source's allocated size
  bool xattrs;    // user.* attributes of files and directories
};

struct Entry {
  char type = '?';  // f, d, l
  std::string target;
  std::string contents;
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::int64_t mtime = 0;
  std::int64_t allocated = 0;                 // st_blocks in bytes
  std::string group;                          // the least path sharing this inode, when it has several names
  std::map<std::string, std::string> xattrs;  // user.* only
};

std::map<std::string, std::string> user_xattrs(const std::string &path) {
  std::map<std::string, std::string> out;
  char names[4096];
  const ssize_t n = ::llistxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; n > 0 && at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) {
    const std::string name = names + at;
    if (name.rfind("user.", 0) != 0) continue;
    char value[4096];
    const ssize_t v = ::lgetxattr(path.c_str(), name.c_str(), value, sizeof value);
    if (v >= 0) out[name] = std::string(value, static_cast<std::size_t>(v));
  }
  return out;
}

void set_xattr(const std::string &path, const char *name, const std::string &value) {
  ASSERT_EQ(::setxattr(path.c_str(), name, value.data(), value.size(), 0), 0) << path << " " << name;
}

std::map<std::string, Entry> snapshot(const std::string &root) {
  std::map<std::string, Entry> out;
  std::map<std::pair<dev_t, ino_t>, std::string> first;
  std::vector<std::pair<std::string, std::pair<dev_t, ino_t>>> linked;
  for (const auto &it : fs::recursive_directory_iterator(root)) {
    const std::string path = it.path().string();
    const std::string rel = path.substr(root.size() + 1);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    Entry e;
    e.mode = st.st_mode & 07777;
    e.uid = st.st_uid;
    e.gid = st.st_gid;
    e.mtime = st.st_mtim.tv_sec;
    e.allocated = static_cast<std::int64_t>(st.st_blocks) * 512;
    if (!S_ISLNK(st.st_mode)) e.xattrs = user_xattrs(path);
    if (S_ISDIR(st.st_mode)) {
      e.type = 'd';
    } else if (S_ISLNK(st.st_mode)) {
      e.type = 'l';
      e.target = fs::read_symlink(path).string();
    } else if (S_ISREG(st.st_mode)) {
      e.type = 'f';
      e.contents = read_file(path);
      // A large file is kept as a digest, not held whole in each snapshot.
      if (e.contents.size() > (1 << 20)) e.contents = std::to_string(std::hash<std::string>{}(e.contents));
      if (st.st_nlink > 1) {
        const auto key = std::make_pair(st.st_dev, st.st_ino);
        auto [at, fresh] = first.emplace(key, rel);
        if (!fresh && rel < at->second) at->second = rel;
        linked.emplace_back(rel, key);
      }
    } else {
      e.type = 's';
    }
    out[rel] = e;
  }
  for (const auto &[rel, key] : linked) out[rel].group = first[key];
  return out;
}

// The first differences between what the source has and what arrived, as
// far as the option set carries them.
std::string differences(const std::map<std::string, Entry> &want, const std::map<std::string, Entry> &got,
                        const Looks &looks) {
  std::ostringstream d;
  for (const auto &[rel, w] : want) {
    if (w.type == 's') continue;  // special files are left out
    if (w.type == 'l' && !looks.links) continue;
    auto it = got.find(rel);
    if (it == got.end()) {
      d << "missing " << rel << "\n";
      continue;
    }
    const Entry &g = it->second;
    if (g.type != w.type) d << rel << ": type " << g.type << " for " << w.type << "\n";
    if (w.type == 'l' && g.target != w.target) d << rel << ": target " << g.target << " for " << w.target << "\n";
    if (w.type == 'f' && g.contents != w.contents) d << rel << ": contents differ\n";
    if (looks.groups && g.group != w.group) d << rel << ": group '" << g.group << "' for '" << w.group << "'\n";
    if (!looks.groups && w.type == 'f' && !g.group.empty()) d << rel << ": linked to " << g.group << "\n";
    if (looks.metadata) {
      if (w.type != 'l' && g.mode != w.mode)
        d << rel << ": mode " << std::oct << g.mode << " for " << w.mode << std::dec << "\n";
      if (g.uid != w.uid || g.gid != w.gid) d << rel << ": owner differs\n";
      if (g.mtime != w.mtime) d << rel << ": mtime " << g.mtime << " for " << w.mtime << "\n";
    }
    if (looks.xattrs && g.xattrs != w.xattrs) d << rel << ": extended attributes differ\n";
    // Within a megabyte of the source's: file systems round differently.
    if (looks.sparse && w.type == 'f' && g.allocated > w.allocated + (1 << 20))
      d << rel << ": " << g.allocated << " bytes allocated for " << w.allocated << "\n";
  }
  for (const auto &[rel, g] : got) {
    auto it = want.find(rel);
    if (it == want.end() || (it->second.type == 'l' && !looks.links)) d << "extra " << rel << "\n";
  }
  return d.str();
}

constexpr off_t kSparseSize = 64 << 20;

// 64 MiB with two data extents of 1 MiB: false when the file system here
// allocates the holes.
bool make_sparse(const std::string &path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  const std::string a(1 << 20, 'a'), b(1 << 20, 'b');
  bool ok = ::ftruncate(fd, kSparseSize) == 0 &&
            ::pwrite(fd, a.data(), a.size(), 4 << 20) == static_cast<ssize_t>(a.size()) &&
            ::pwrite(fd, b.data(), b.size(), 40 << 20) == static_cast<ssize_t>(b.size());
  struct stat st;
  ok = ok && ::fstat(fd, &st) == 0 && st.st_blocks * 512 < kSparseSize / 4;
  ::close(fd);
  return ok;
}

void make_probe(const std::string &src, const std::string &outside) {
  write_file(outside + "/secret.txt", "outside");
  fs::create_directories(src + "/priv");
  write_file(src + "/d/e/h1", "three names");
  if (!make_sparse(src + "/d/sparse")) GTEST_SKIP() << "the file system under the test directory fills holes";
  write_file(src + "/f.txt", "file");
  if (::setxattr((src + "/f.txt").c_str(), "user.probe", "file", 4, 0) != 0)
    GTEST_SKIP() << "the file system under the test directory takes no user.* attributes";
  set_xattr(src + "/f.txt", "user.second", std::string(3000, 'x'));
  set_xattr(src + "/priv", "user.probe", "directory");
  ASSERT_EQ(::link((src + "/d/e/h1").c_str(), (src + "/d/h2").c_str()), 0);
  ASSERT_EQ(::link((src + "/d/e/h1").c_str(), (src + "/h3").c_str()), 0);
  ASSERT_EQ(::symlink("f.txt", (src + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("d", (src + "/dlink").c_str()), 0);
  ASSERT_EQ(::symlink((outside + "/secret.txt").c_str(), (src + "/abs").c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", (src + "/dangling").c_str()), 0);
  ASSERT_EQ(::symlink("rel", (src + "/linklink").c_str()), 0);
  fs::create_directories(src + "/empty/nested");
  ASSERT_EQ(::chmod((src + "/priv").c_str(), 0700), 0);
  ASSERT_EQ(::mkfifo((src + "/fifo").c_str(), 0644), 0);
  // Fixed times, set last, deepest first, so writing below does not move them.
  for (const char *rel : {"d/sparse", "d/e/h1", "f.txt", "priv", "empty/nested", "empty", "d/e", "d", ""}) {
    set_mtime(src + (*rel ? "/" : "") + rel, 1600000000, 0);
  }
}

// A chmod alone, a new hard link, a new empty directory, a retargeted link,
// a removed file, and attributes changed alone.
void change_probe(const std::string &src) {
  set_xattr(src + "/f.txt", "user.probe", "changed");
  ASSERT_EQ(::removexattr((src + "/f.txt").c_str(), "user.second"), 0);
  set_xattr(src + "/d", "user.added", "later");
  ASSERT_EQ(::removexattr((src + "/priv").c_str(), "user.probe"), 0);  // its last one
  ASSERT_EQ(::unlink((src + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("d/e/h1", (src + "/rel").c_str()), 0);
  ASSERT_EQ(::link((src + "/f.txt").c_str(), (src + "/empty/f-again").c_str()), 0);
  fs::create_directories(src + "/new/dir");
  ASSERT_EQ(::unlink((src + "/d/h2").c_str()), 0);
  ASSERT_EQ(::chmod((src + "/priv").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((src + "/d/e/h1").c_str(), 0600), 0);  // a file's mode alone: same size, same mtime
  for (const char *rel : {"new/dir", "new", "empty", "d", ""}) set_mtime(src + (*rel ? "/" : "") + rel, 1600000100, 0);
}

struct Case {
  const char *name;
  std::vector<std::string> flags;
  Looks looks;
};

class MirrorProbe : public ::testing::TestWithParam<Case> {};

// Runs the client with flags from src into dst, by whichever way to the
// server the test takes.
using Runner =
    std::function<RunResult(const std::vector<std::string> &flags, const std::string &src, const std::string &dst)>;

// The probe's first pass with flags, then its change and a second pass, each
// compared with the source as far as looks says.
void probe_both_passes(const std::vector<std::string> &flags, const Looks &looks, const Runner &run) {
  TempDir tmp;
  const std::string src = tmp.sub("src"), dst = tmp.sub("dst"), outside = tmp.sub("outside");
  make_probe(src, outside);
  if (::testing::Test::IsSkipped()) return;
  fs::create_directories(dst);
  const std::string landed = dst + src;

  RunResult first = run(flags, src, dst);
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_NE(first.err.find("skipped"), std::string::npos) << "the FIFO is left out and said: " << first.err;
  EXPECT_EQ(differences(snapshot(src), snapshot(landed), looks), "") << "first pass";
  // Nothing of the outside tree was read into the copy.
  for (const auto &[rel, e] : snapshot(landed)) EXPECT_EQ(e.contents.find("outside"), std::string::npos) << rel;

  change_probe(src);
  std::vector<std::string> again = flags;
  // Batches (-s) and checks (--incremental) do not go together.
  const bool batches = std::find(again.begin(), again.end(), "-s") != again.end();
  if (!batches) again.push_back("--incremental");
  again.push_back("--delete");
  RunResult second = run(again, src, dst);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(differences(snapshot(src), snapshot(landed), looks), "") << "second pass";
}

TEST_P(MirrorProbe, FirstAndSecondPassLeaveTheTreeAsTheSourceHasIt) {
  const Case &c = GetParam();
  ServerProcess server;
  ASSERT_TRUE(server.start());
  probe_both_passes(c.flags, c.looks,
                    [&](const std::vector<std::string> &flags, const std::string &src, const std::string &dst) {
                      return run_client(flags, server.port(), src, dst);
                    });
}

// The same probe under --mirror over TLS and over SSH, in both pipelines.
TEST(MirrorTransports, TlsAndSshLeaveTheTreeAsTheSourceHasIt) {
  constexpr Looks all{true, true, true, true, true};
  TempDir keys;
  TestCerts certs;
  std::string why;
  const bool tls = make_test_certs(keys.path(), &certs, &why);
  Sshd sshd;
  const std::string no_ssh = sshd.start();
  if (!tls && !no_ssh.empty()) GTEST_SKIP() << "no certificates (" << why << ") and no private sshd (" << no_ssh << ")";
  for (bool threads : {false, true}) {
    std::vector<std::string> flags = {"--mirror"};
    if (threads) flags.push_back("-m");
    if (tls) {
      SCOPED_TRACE(threads ? "tls -m" : "tls");
      ServerProcess server({"--tls", "--cert", certs.server.cert, "--key", certs.server.key, "--ca", certs.ca});
      ASSERT_TRUE(server.start());
      probe_both_passes(flags, all,
                        [&](const std::vector<std::string> &f, const std::string &src, const std::string &dst) {
                          std::vector<std::string> with = {"--tls",          "--cert", certs.client.cert, "--key",
                                                           certs.client.key, "--ca",   certs.ca};
                          with.insert(with.end(), f.begin(), f.end());
                          return run_client(with, server.port(), src, dst);
                        });
    }
    if (no_ssh.empty()) {
      SCOPED_TRACE(threads ? "ssh -m" : "ssh");
      probe_both_passes(flags, all,
                        [&](const std::vector<std::string> &f, const std::string &src, const std::string &dst) {
                          std::vector<std::string> argv = {client_bin(), "-p", std::to_string(sshd.port())};
                          argv.insert(argv.end(), f.begin(), f.end());
                          argv.push_back(src);
                          argv.push_back("127.0.0.1:" + dst);
                          return run_program(argv, {sshd.client_path()});
                        });
    }
  }
  if (!tls) std::printf("TLS not run: %s\n", why.c_str());
  if (!no_ssh.empty()) std::printf("SSH not run: %s\n", no_ssh.c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Options, MirrorProbe,
    ::testing::Values(Case{"mirror", {"--mirror"}, {true, true, true, true, true}},
                      Case{"mirror_threads", {"--mirror", "-m"}, {true, true, true, true, true}},
                      Case{"links", {"-l"}, {true, false, false, false, false}},
                      Case{"links_metadata_threads", {"-l", "-M", "-m"}, {true, false, true, false, false}},
                      Case{"hard_links", {"-H"}, {false, true, false, false, false}},
                      Case{"xattrs_links", {"-X", "-l"}, {true, false, false, false, true}},
                      Case{"sparse", {"-S", "-l"}, {true, false, false, true, false}},
                      Case{"sparse_threads_compressed", {"-S", "-l", "-m", "-c"}, {true, false, false, true, false}},
                      Case{"mirror_batches", {"--mirror", "-s"}, {true, true, true, true, true}}),
    [](const ::testing::TestParamInfo<Case> &info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tarnwell::test
