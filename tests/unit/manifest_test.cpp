// The manifest's entries and index, and the deletion walk through the store.
#include "manifest.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "test_support.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::TempDir;
using test::write_file;

TEST(ManifestEntry, PathsTakeTheFormTheReceiverWritesThemAt) {
  const std::pair<const char *, const char *> cases[] = {
      {"src/a.txt", "src/a.txt"},
      {"/home/u/src/a", "home/u/src/a"},
      {"./src/a", "src/a"},
      {"src//sub///f", "src/sub/f"},
      {"src/./f", "src/f"},
      {"src/", "src"},
      {"/", ""},
      {".", ""},
      {"", ""},
      {"a/../b", ""},
      {"../x", ""},
      {"a/..", ""},
      {"...", "..."},
      {".hidden/f", ".hidden/f"},
  };
  for (const auto &c : cases) EXPECT_EQ(manifest_entry(c.first), c.second) << c.first;
}

// The index answers exactly what comparing each entry in turn answers.
TEST(ManifestIndex, AgreesWithTheLinearRule) {
  const std::vector<std::string> entries = {"a/b/c", "a/b.txt", "x", "deep/er/still/f", "a/bcd/e"};
  ManifestIndex index;
  for (const auto &e : entries) index.add(e);
  auto linear_dir = [&](const std::string &rel) {
    for (const auto &e : entries)
      if (e.compare(0, rel.size(), rel) == 0 && (e.size() == rel.size() || e[rel.size()] == '/')) return true;
    return false;
  };
  auto linear_file = [&](const std::string &rel) {
    return std::find(entries.begin(), entries.end(), rel) != entries.end();
  };
  const std::string probes[] = {"a", "a/b", "a/bc", "a/bcd",  "a/b/c",   "a/b.txt",       "a/b.tx",
                                "x", "xy",  "deep", "deep/e", "deep/er", "deep/er/still", "deep/er/still/f",
                                "b", "a/",  ""};
  for (const auto &p : probes) {
    EXPECT_EQ(index.has_dir(p), linear_dir(p)) << "dir " << p;
    EXPECT_EQ(index.has_file(p), linear_file(p)) << "file " << p;
  }
}

// Names that sort between a directory and the entries under it ('-' and '.'
// come before '/', '0' after it) must neither hide those entries nor pass
// for them.
TEST(ManifestIndex, NamesThatSortBesideTheSlashAreToldApart) {
  const std::vector<std::string> entries = {"a-x", "a.y/z", "a0", "b/c-d", "b/c/e", "b/c0/f", "e/f/g/h"};
  ManifestIndex index;
  for (const auto &e : entries) index.add(e);
  const std::pair<const char *, bool> dirs[] = {
      {"a", false},    {"a.y", true}, {"b", true},     {"b/c", true},     {"b/c0", true},       {"b/c-", false},
      {"b/c-d", true}, {"e/f", true}, {"e/f/g", true}, {"e/f/g/h", true}, {"e/f/g/h/i", false}, {"e/", false},
  };
  for (const auto &[rel, kept] : dirs) EXPECT_EQ(index.has_dir(rel), kept) << rel;
  EXPECT_TRUE(index.has_file("b/c-d"));
  EXPECT_FALSE(index.has_file("b/c"));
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
  };
  for (const DeleteCase &c : cases) {
    TempDir root;
    for (const auto &f : c.files) {
      if (f.back() == '/') {
        std::filesystem::create_directories(root.sub(f));
      } else {
        write_file(root.sub(f), "x");
      }
    }
    ManifestIndex index;
    for (const auto &e : c.manifest) index.add(e);
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    CaptureFd err;
    store->delete_extras(index);
    std::string log = err.finish();
    EXPECT_EQ(test::tree_paths(root.path()), c.kept) << c.name;
    for (const auto &d : c.deleted_lines)
      EXPECT_NE(log.find("  Deleted: " + d + "\n"), std::string::npos) << c.name << "\n" << log;
    EXPECT_EQ(static_cast<std::size_t>(std::count(log.begin(), log.end(), '\n')), c.deleted_lines.size())
        << c.name << "\n"
        << log;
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
  store->delete_extras(nothing);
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
  store->delete_extras(nothing);
  err.finish();
  ASSERT_EQ(test::tree_paths(root.sub("d")).size(), 3u) << "the directory holding them stays too";
  EXPECT_TRUE(test::path_exists(root.sub("d/" + other)));
  ASSERT_TRUE(writing->write(reinterpret_cast<const std::uint8_t *>("ok"), 2));
  EXPECT_TRUE(writing->commit(nullptr));
  EXPECT_EQ(test::read_file(root.sub("d/being/written")), "ok");
}

// The exchange over a socket pair, against a hostile or broken sender.
struct Exchange {
  int result = -2;
  Status next = STATUS_OK;
  std::string log;
};

template <class Peer>
Exchange exchange(const std::string &root, Peer peer) {
  test::SocketPair sp;
  std::thread t([&] {
    peer(sp.a);
    ::shutdown(sp.a, SHUT_WR);
  });
  Config cfg;
  auto store = Store::open("", root);
  Exchange out;
  CaptureFd err;
  out.result = receive_manifest(sp.b, cfg, *store, &out.next);
  out.log = err.finish();
  t.join();
  return out;
}

TEST(ReceiveManifest, ABrokenManifestDeletesNothing) {
  TempDir root;
  for (int i = 0; i < 10; ++i) write_file(root.sub("f" + std::to_string(i)), "x");
  write_file(root.sub("extra"), "would go");
  auto out = exchange(root.path(), [](int fd) {
    send_int(fd, 10);
    for (int i = 0; i < 3; ++i) send_str(fd, "f" + std::to_string(i));
  });
  EXPECT_EQ(out.result, -1);
  EXPECT_EQ(test::tree_paths(root.path()).size(), 11u);
  EXPECT_EQ(out.log.find("Deleted"), std::string::npos) << out.log;

  auto negative = exchange(root.path(), [](int fd) { send_int(fd, -1); });
  EXPECT_EQ(negative.result, -1);
  EXPECT_EQ(test::tree_paths(root.path()).size(), 11u);
}

TEST(ReceiveManifest, HostileEntriesDeleteNothingOutsideTheRoot) {
  TempDir tmp;
  write_file(tmp.sub("outside/secret"), "s");
  write_file(tmp.sub("root/keep"), "k");
  write_file(tmp.sub("root/drop"), "d");
  ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), tmp.sub("root/sub").c_str()), 0);
  auto out = exchange(tmp.sub("root"), [&](int fd) {
    const std::string entries[] = {
        "keep", "../outside/secret", tmp.sub("outside/secret"), std::string("sub\0x", 5), "sub/secret", ".."};
    send_int(fd, 6);
    for (const auto &e : entries) send_str(fd, e);
    send_status(fd, STATUS_FINISHED);
  });
  EXPECT_EQ(out.result, 0) << out.log;
  EXPECT_EQ(out.next, STATUS_FINISHED);
  EXPECT_EQ(test::tree_paths(tmp.sub("root")), std::vector<std::string>{"keep"});
  EXPECT_EQ(test::tree_paths(tmp.sub("outside")), std::vector<std::string>{"secret"});
  EXPECT_NE(out.log.find("Deleting files not in manifest...\n"), std::string::npos);
}

}  // namespace
}  // namespace tarnwell
