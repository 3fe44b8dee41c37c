#include "utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "capture.hpp"
#include "test_support.hpp"

using namespace tarnwell;

TEST(Utils, GlobMatch) {
  struct Case {
    const char *pattern, *str;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},   {"*.txt", "dir/a.txt", false}, {"?", "", false},
      {"a?c", "a/c", false},      {"a?c", "abc", true},          {"", "", true},
      {"", "a", false},           {"*", "", true},               {"*", "abc", true},
      {"*", "a/b", false},        {"*.TXT", "a.txt", false},     {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false}, {"*a", "bbba", true},          {"[ab]", "a", false},
      {"[ab]", "[ab]", true},     {"x*", "x/", false},           {"*/b", "a/b", true},
      {"**", "abc", true},        {"a\\*", "a\\b", true},
  };
  for (const auto &c : cases) EXPECT_EQ(glob_match(c.pattern, c.str), c.match) << c.pattern << " vs " << c.str;
}

TEST(Utils, PathCatAndTheReceiverJoin) {
  struct Case {
    const char *a, *b, *cat, *under_root;
  };
  const Case cases[] = {
      {"/root/", "/sub/file", "/root/sub/file", "/root/sub/file"},
      {"", "x", "x", "x"},
      {"/root", "", "/root", "/root"},
      {"a//", "b", "a//b", "a//b"},
      {"a", "//b", "a//b", "a/b"},
      // An empty root never turns a sender's absolute path into an absolute one.
      {"", "/etc/x", "/etc/x", "etc/x"},
      {"dst", "/srv/data/a.txt", "dst/srv/data/a.txt", "dst/srv/data/a.txt"},
      {"dst", "srv/data/a.txt", "dst/srv/data/a.txt", "dst/srv/data/a.txt"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(path_cat(c.a, c.b), c.cat) << c.a << " + " << c.b;
    EXPECT_EQ(path_under_root(c.a, c.b), c.under_root) << c.a << " + " << c.b;
  }
}

TEST(Utils, ReceivedPathSafety) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a/b.txt", true},        {"/abs/ok", true},     {"a..b/c", true},    {"..a/b", true},
      {"a/../../x", false},     {"..", false},         {"/../x", false},    {"a/..", false},
      {"a//../b", false},       {"a/\0b"s, false},     {"\0"s, false},      {"", true},
      {".../x", true},          {"./x", true},
  };
  for (const auto &c : cases) EXPECT_EQ(path_is_safe(c.path), c.safe) << c.path;
}

TEST(Utils, MkdirR) {
  test::TempDir tmp;
  EXPECT_TRUE(mkdir_r(tmp.sub("a//b").c_str()));
  struct stat st;
  ASSERT_EQ(stat(tmp.sub("a").c_str(), &st), 0);
  ASSERT_EQ(stat(tmp.sub("a/b").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // An existing directory is left as it is.
  ASSERT_EQ(chmod(tmp.sub("a/b").c_str(), 0700), 0);
  EXPECT_TRUE(mkdir_r(tmp.sub("a/b").c_str()));
  ASSERT_EQ(stat(tmp.sub("a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);

  // A file in the way fails with the perror line.
  test::write_file(tmp.sub("f"), "x");
  test::CaptureFd err;
  EXPECT_FALSE(mkdir_r(tmp.sub("f/g").c_str()));
  EXPECT_FALSE(mkdir_r(tmp.sub("f").c_str()));
  std::string text = err.finish();
  EXPECT_NE(text.find("Could not create directory: Not a directory"), std::string::npos) << text;
}
