// The manifest's entries in the form the receiver writes them at, and the
// index the deletion walk asks.
#include "manifest_index.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace tarnwell {
namespace {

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

}  // namespace
}  // namespace tarnwell
