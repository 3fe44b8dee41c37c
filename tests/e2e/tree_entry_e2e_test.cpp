// The built server receiving tree entries from a client built by hand on
// its standard streams: what a hostile client can and cannot do beneath
// --root, directory times under the write thread, later passes, and a
// 1.3.0 client served exactly as before.
#include <sys/stat.h>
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

namespace tarnwell {
namespace {

using test::answers;
using test::run_program;
using test::server_bin;
using test::TempDir;
using test::Wire;
using test::write_file;

constexpr std::uint32_t DIR = 1, LINK = 2, HARD = 3;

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
  for (Capability k : {Capability::Tree, Capability::Links, Capability::HardLinks}) c.add(k);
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
    EXPECT_EQ(test::tree_paths(tmp_.path()),
              (std::vector<std::string>{"outside", "outside/secret", "root", "root/b", "root/b/ln", "root/b/planted"}))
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
