// The built server receiving tree entries from a client built by hand on
// its standard streams: what a hostile client can and cannot do beneath
// --root, directory times under the write thread, later passes, and a
// 1.3.0 client served exactly as before.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config.hpp"
#include "entry.hpp"
#include "extensions.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"
#include "xattr.hpp"

namespace tarnwell {
namespace {

using test::answers;
using test::run_program;
using test::server_bin;
using test::TempDir;
using test::Wire;
using test::write_file;

constexpr std::uint32_t DIR = 1, LINK = 2, HARD = 3, SPARSE = 5, XATTRS = 6;

struct Client {
  std::int32_t save_to_disk = EXTENSIONS_OFFER;
  std::uint64_t chosen = 0;  // the set the client takes, after an offer
  bool multithreading = false;
  bool metadata = false;
};

// The client's handshake into destination "b", and its choice after an offer.
Wire start(const Client &c) {
  Wire w;
  w.str(PROTOCOL_VERSION).str("a").str("b");
  w.i32(c.save_to_disk).i32(c.multithreading ? 1 : 0).i32(0).i32(0).i32(c.metadata ? 1 : 0).i32(0);
  w.u64(DEFAULT_CHUNK_SIZE).i32(0).i32(0).i32(0).i32(0);
  w.u32(DEFAULT_DELTA_BLOCK_SIZE).u64(DEFAULT_DELTA_MAX_FILE_SIZE);
  if (extensions_offered(c.save_to_disk)) w.u64(c.chosen);
  return w;
}

std::uint64_t tree_mask() {
  Capabilities c;
  for (Capability k :
       {Capability::Tree, Capability::Links, Capability::HardLinks, Capability::Sparse, Capability::Xattrs})
    c.add(k);
  return c.mask();
}

Wire &entry(Wire &w, std::uint32_t kind, std::string_view path, const std::string &meta = "",
            std::optional<std::string_view> target = std::nullopt) {
  w.status(STATUS_ENTRY).u32(kind).str(path).raw(meta);
  if (target) w.str(*target);
  return w;
}

Wire &record(Wire &w, std::string_view path, std::string_view contents, const std::string &meta = "") {
  return w.status(STATUS_NEXT).str(path).raw(meta).u64(contents.size()).raw(contents);
}

// A sparse file's size and extents, then the bytes given for them.
Wire &sparse(Wire &w, std::string_view path, std::uint64_t size,
             const std::vector<std::pair<std::uint64_t, std::uint64_t>> &extents, std::string_view bytes,
             const std::string &meta = "") {
  entry(w, SPARSE, path, meta).u64(size).u32(static_cast<std::uint32_t>(extents.size()));
  for (const auto &[offset, length] : extents) w.u64(offset).u64(length);
  return w.raw(bytes);
}

Wire &xattrs(Wire &w, std::string_view path, const std::vector<std::pair<std::string, std::string>> &list) {
  entry(w, XATTRS, path).u32(static_cast<std::uint32_t>(list.size()));
  for (const auto &[name, value] : list) w.str(name).str(value);
  return w;
}

std::string meta(std::uint32_t mode, std::int64_t sec) {
  return Wire().metadata(mode, ::getuid(), ::getgid(), sec, 0).bytes();
}

// The server's answers to an offering client: its set, then the last one.
std::string offered(Status last) {
  return Wire().status(STATUS_EXTENSIONS).u64(extensions_served().mask()).status(last).bytes();
}

// Every path beneath dir and what it is, links never followed.
std::map<std::string, std::string> snapshot(const std::string &dir) {
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  if (!fs::exists(dir)) return out;
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string what =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_nlink) + " " + std::to_string(st.st_mtim.tv_sec) + " ";
    if (S_ISLNK(st.st_mode)) what += fs::read_symlink(it->path()).string();
    if (S_ISREG(st.st_mode)) what += test::read_file(it->path().string());
    char names[1024];
    const ssize_t n = ::llistxattr(it->path().c_str(), names, sizeof names);
    if (n > 0) what += " xattrs " + std::string(names, static_cast<std::size_t>(n));
    out[fs::relative(it->path(), dir).string()] = what;
  }
  return out;
}

struct stat lstat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class TreeServer : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(tmp_.sub("outside/secret"), "secret");
    std::filesystem::create_directories(dest());
    write_file(dest() + "/planted", "not sent by this transfer");
    // A name beneath the root of a file outside it.
    ASSERT_EQ(::link(tmp_.sub("outside/secret").c_str(), (dest() + "/hl").c_str()), 0);
  }
  test::RunResult serve(const std::string &input) {
    return run_program({server_bin(), "--root", root(), "--stdio"}, {}, input);
  }
  std::string root() const { return tmp_.sub("root"); }
  std::string dest() const { return tmp_.sub("root/b"); }
  TempDir tmp_;
};

TEST_F(TreeServer, AHostileClientIsRefusedByNameAndNothingOutsideTheRootChanges) {
  struct Case {
    const char *name;
    std::function<void(Wire &)> bad;
    std::string line;
  };
  const std::string too_long(MAX_LINK_TARGET + 1, 'x');
  const Case cases[] = {
      {"a link under a received link", [](Wire &w) { entry(w, LINK, "ln/planted-link", "", "x"); },
       "Not written, a link is in the way: ln/planted-link\n"},
      {"a directory under a received link", [](Wire &w) { entry(w, DIR, "ln/newdir"); },
       "Not written, a link is in the way: ln/newdir\n"},
      {"a record under a received link", [](Wire &w) { record(w, "ln/secret", "overwritten"); },
       "Not written, a link is in the way: ln/secret\n"},
      {"a hard link to ../outside", [](Wire &w) { entry(w, HARD, "h", "", "../../outside/secret"); },
       "Refusing a hard link h -> ../../outside/secret: its first name is no path beneath the root\n"},
      {"a hard link to an absolute path", [this](Wire &w) { entry(w, HARD, "h", "", tmp_.sub("outside/secret")); },
       "Refusing a hard link h -> " + tmp_.sub("outside/secret") + ": its first name is no file this transfer wrote\n"},
      {"a hard link to a file this transfer did not write", [](Wire &w) { entry(w, HARD, "h", "", "planted"); },
       "Refusing a hard link h -> planted: its first name is no file this transfer wrote\n"},
      {"a hard link through a received link", [](Wire &w) { entry(w, HARD, "h", "", "ln/secret"); },
       "Refusing a hard link h -> ln/secret: its first name is no file this transfer wrote\n"},
      {"a directory entry for the root", [](Wire &w) { entry(w, DIR, "."); },
       "Refusing a directory entry for the root itself: .\n"},
      {"an overlong link target", [&](Wire &w) { entry(w, LINK, "long", "", too_long); },
       "Refusing a link target of 4096 bytes (at most 4095): long\n"},
      {"an unknown kind", [](Wire &w) { entry(w, 9, "k9"); }, "Refusing an entry of unknown kind 9: k9\n"},
      {"a sparse extent beyond the size",
       [](Wire &w) {
         sparse(w, "sp", 10, {{8, 4}}, "abcd");
       },
       "Refusing a sparse file with an extent of 4 bytes at 8 overlaps another or passes the size of 10 bytes: sp\n"},
      {"a sparse extent whose end wraps",
       [](Wire &w) {
         sparse(w, "sp", 10, {{8, UINT64_MAX - 4}}, "");
       },
       "passes the size of 10 bytes: sp\n"},
      {"overlapping sparse extents",
       [](Wire &w) {
         sparse(w, "sp", 100, {{0, 10}, {5, 10}}, std::string(20, 'x'));
       },
       "Refusing a sparse file with an extent of 10 bytes at 5 overlaps another or passes the size of 100 bytes: sp\n"},
      {"an empty sparse extent",
       [](Wire &w) {
         sparse(w, "sp", 100, {{0, 0}}, "");
       },
       "Refusing a sparse file with an extent of 0 bytes at 0"},
      {"too many sparse extents", [](Wire &w) { entry(w, SPARSE, "sp").u64(1 << 30).u32(MAX_SPARSE_EXTENTS + 1); },
       "Refusing a sparse file of 65537 extents (at most 65536): sp\n"},
      {"too many attributes", [](Wire &w) { entry(w, XATTRS, "planted").u32(XATTR_MAX_COUNT + 1); },
       "Refusing 1025 extended attributes (at most 1024): planted\n"},
      {"an overlong attribute name",
       [](Wire &w) {
         xattrs(w, "planted", {{"user." + std::string(251, 'n'), "v"}});
       },
       "Refusing an extended attribute name of 256 bytes (at most 255): planted\n"},
      {"an overlong attribute value",
       [](Wire &w) {
         xattrs(w, "planted", {{"user.v", std::string(XATTR_MAX_VALUE + 1, 'v')}});
       },
       "Refusing an extended attribute value of 65537 bytes (at most 65536): planted\n"},
      {"attributes beyond the total",
       [](Wire &w) {
         std::vector<std::pair<std::string, std::string>> list;
         for (int i = 0; i < 16; ++i)
           list.emplace_back("user.v" + std::to_string(i), std::string(XATTR_MAX_VALUE, 'v'));
         xattrs(w, "planted", list);
       },
       "Refusing extended attributes of more than 1048576 bytes in all: planted\n"},
      {"attributes for a received link",
       [](Wire &w) {
         xattrs(w, "ln", {{"user.a", "x"}});
       },
       "Not updated, no file or directory is there: ln\n"},
      {"attributes for a file with a name outside the root",
       [](Wire &w) {
         xattrs(w, "hl", {{"user.a", "x"}});
       },
       "Not updated, it has names this transfer did not write: hl\n"},
      {"attributes under a received link",
       [](Wire &w) {
         xattrs(w, "ln/secret", {{"user.a", "x"}});
       },
       "Not updated, a link is in the way: ln/secret\n"},
  };
  for (const Case &c : cases) {
    const auto outside = snapshot(tmp_.sub("outside"));
    Client client;
    client.chosen = tree_mask();
    Wire w = start(client);
    entry(w, LINK, "ln", "", "../../outside");
    c.bad(w);
    w.status(STATUS_FINISHED);
    const test::RunResult r = serve(w.bytes());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, offered(STATUS_ERROR)) << c.name;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_EQ(snapshot(tmp_.sub("outside")), outside) << c.name;
    EXPECT_EQ(test::tree_paths(tmp_.path()), (std::vector<std::string>{"outside", "outside/secret", "root", "root/b",
                                                                       "root/b/hl", "root/b/ln", "root/b/planted"}))
        << c.name;
  }
}

TEST_F(TreeServer, AnEntryThisTransferDidNotAgreeOnIsAnUnknownStatusOrARefusal) {
  struct Case {
    const char *name;
    Client client;
    std::string out;
    std::string line;
  };
  Capabilities tree_only;
  tree_only.add(Capability::Tree);
  const Case cases[] = {
      // Without the tree, ENTRY is a status like any other this server does not know.
      {"a 1.3.0 client", Client{1, 0}, answers({STATUS_OK, STATUS_ERROR}), "Did not receive FINISHED Status\n"},
      {"an offer without the tree taken", Client{EXTENSIONS_OFFER, 0}, offered(STATUS_ERROR),
       "Did not receive FINISHED Status\n"},
      {"the tree without links", Client{EXTENSIONS_OFFER, tree_only.mask()}, offered(STATUS_ERROR),
       "Refusing a symbolic link entry this transfer did not agree on: l\n"},
  };
  for (const Case &c : cases) {
    Wire w = start(c.client);
    entry(w, LINK, "l", "", "../../outside/secret").status(STATUS_FINISHED);
    const test::RunResult r = serve(w.bytes());
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << c.name << "\n" << r.err;
    EXPECT_FALSE(test::path_exists(dest() + "/l")) << c.name;
  }
}

TEST_F(TreeServer, ASparseFileKeepsItsHolesAndAttributesLandOnTheEntryInBothReceivers) {
  for (bool threaded : {false, true}) {
    const std::string t = threaded ? "threaded" : "in-line";
    Client client;
    client.chosen = tree_mask();
    client.metadata = true;
    client.multithreading = threaded;
    Wire w = start(client);
    entry(w, DIR, t, meta(040755, 1300000000));
    constexpr std::uint64_t size = 32 << 20;
    sparse(w, t + "/sp", size, {{0, 4}, {16 << 20, 4}}, "headtail", meta(0100640, 1200000000));
    sparse(w, t + "/holes-only", 1 << 20, {}, "", meta(0100644, 1200000000));
    record(w, t + "/plain", "plain", meta(0100644, 1200000000));
    xattrs(w, t + "/plain", {{"user.a", "file"}, {"user.b", ""}});
    xattrs(w, t, {{"user.c", "directory"}});
    w.status(STATUS_FINISHED);
    const test::RunResult r = serve(w.bytes());
    ASSERT_EQ(r.status, 0) << t << "\n" << r.err;
    EXPECT_EQ(r.out, offered(STATUS_OK)) << t;
    const std::string base = dest() + "/" + t;
    const struct stat sp = lstat_of(base + "/sp");
    EXPECT_EQ(static_cast<std::uint64_t>(sp.st_size), size) << t;
    EXPECT_LT(sp.st_blocks * 512, 1 << 20) << t << ": the holes stay holes";
    EXPECT_EQ(sp.st_mode, 0100640u) << t;
    EXPECT_EQ(sp.st_mtim.tv_sec, 1200000000) << t;
    const std::string contents = test::read_file(base + "/sp");
    EXPECT_EQ(contents.substr(0, 4), "head") << t;
    EXPECT_EQ(contents.substr(16 << 20, 4), "tail") << t;
    EXPECT_EQ(contents.find_first_not_of('\0', 4), std::size_t{16 << 20}) << t;
    EXPECT_EQ(lstat_of(base + "/holes-only").st_size, 1 << 20) << t;
    char value[64];
    ssize_t n = ::getxattr((base + "/plain").c_str(), "user.a", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "file") << t;
    EXPECT_EQ(::getxattr((base + "/plain").c_str(), "user.b", value, sizeof value), 0) << t;
    n = ::getxattr(base.c_str(), "user.c", value, sizeof value);
    EXPECT_EQ(std::string(value, n > 0 ? static_cast<std::size_t>(n) : 0), "directory") << t;
    EXPECT_EQ(lstat_of(base).st_mtim.tv_sec, 1300000000) << t << ": attributes leave the directory's time";
  }
}

TEST_F(TreeServer, AClientOfProtocol130IsServedExactlyAsBefore) {
  Client client;
  client.save_to_disk = 1;
  Wire w = start(client);
  record(w, "d/f", "contents").status(STATUS_FINISHED);
  const test::RunResult r = serve(w.bytes());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK})) << "no set, no new bytes";
  EXPECT_EQ(test::read_file(dest() + "/d/f"), "contents");
}

TEST_F(TreeServer, ADirectorysTimeHoldsAfterTheWriteThreadPlacedItsFiles) {
  for (bool threaded : {false, true}) {
    const std::string d = threaded ? "threaded" : "in-line";
    Client client;
    client.chosen = tree_mask();
    client.metadata = true;
    client.multithreading = threaded;
    Wire w = start(client);
    entry(w, DIR, d, meta(040750, 1300000000));
    entry(w, DIR, d + "/sub", meta(040500, 1200000000));
    for (int i = 0; i < 150; ++i) record(w, d + "/sub/f" + std::to_string(i), "x", meta(0100644, 1100000000));
    for (int i = 0; i < 150; ++i) record(w, d + "/g" + std::to_string(i), "y", meta(0100644, 1100000000));
    w.status(STATUS_FINISHED);
    const test::RunResult r = serve(w.bytes());
    EXPECT_EQ(r.status, 0) << d << "\n" << r.err;
    EXPECT_EQ(r.out, offered(STATUS_OK)) << d;
    struct stat top = lstat_of(dest() + "/" + d);
    struct stat sub = lstat_of(dest() + "/" + d + "/sub");
    EXPECT_EQ(top.st_mtim.tv_sec, 1300000000) << d;
    EXPECT_EQ(top.st_mode, 040750u) << d;
    EXPECT_EQ(sub.st_mtim.tv_sec, 1200000000) << d;
    EXPECT_EQ(sub.st_mode, 040500u) << d;
    EXPECT_EQ(test::tree_paths(dest() + "/" + d).size(), 301u) << d;
  }
}

TEST_F(TreeServer, ALaterPassReplacesLinksAndKeepsHardLinkGroupsGrouped) {
  for (bool threaded : {false, true}) {
    const std::string t = threaded ? "threaded" : "in-line";
    const std::string base = dest() + "/" + t;
    auto pass = [&](const char *target, const char *contents) {
      Client client;
      client.chosen = tree_mask();
      client.multithreading = threaded;
      Wire w = start(client);
      entry(w, DIR, t);
      entry(w, DIR, t + "/d");
      entry(w, LINK, t + "/d/l", "", target);
      record(w, t + "/d/f", contents);
      entry(w, HARD, t + "/d/g", "", t + "/d/f");
      entry(w, HARD, t + "/h", "", "./" + t + "//d/f");
      w.status(STATUS_FINISHED);
      return serve(w.bytes());
    };
    test::RunResult r = pass("one", "first pass");
    ASSERT_EQ(r.status, 0) << t << "\n" << r.err;
    const ino_t link_before = lstat_of(base + "/d/l").st_ino;
    r = pass("one", "second pass, longer");
    ASSERT_EQ(r.status, 0) << t << "\n" << r.err;
    EXPECT_EQ(lstat_of(base + "/d/l").st_ino, link_before) << t << ": an unchanged link is left";
    r = pass("two", "third pass");
    ASSERT_EQ(r.status, 0) << t << "\n" << r.err;
    EXPECT_EQ(r.out, offered(STATUS_OK));
    EXPECT_EQ(std::filesystem::read_symlink(base + "/d/l"), "two") << t;
    const struct stat f = lstat_of(base + "/d/f");
    EXPECT_EQ(f.st_nlink, 3u) << t;
    for (const char *other : {"/d/g", "/h"}) EXPECT_EQ(lstat_of(base + other).st_ino, f.st_ino) << t << other;
    EXPECT_EQ(test::read_file(base + "/h"), "third pass") << t;
    EXPECT_EQ(test::tree_paths(base), (std::vector<std::string>{"d", "d/f", "d/g", "d/l", "h"}))
        << t << ": no temporary is left";
  }
}

}  // namespace
}  // namespace tarnwell
