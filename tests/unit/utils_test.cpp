#include "utils.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "capture.hpp"
#include "test_support.hpp"

using namespace tarnwell;

TEST(Utils, GlobMatch) {
  struct Case {
    const char *pattern, *str;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "dir/a.txt", false},
      {"?", "", false},
      {"a?c", "a/c", false},
      {"a?c", "abc", true},
      {"", "", true},
      {"", "a", false},
      {"*", "", true},
      {"*", "abc", true},
      {"*", "a/b", false},
      {"*.TXT", "a.txt", false},
      {"a*b*c", "axxbyyc", true},
      {"a*b*c", "axxbyy", false},
      {"*a", "bbba", true},
      {"[ab]", "a", false},
      {"[ab]", "[ab]", true},
      {"x*", "x/", false},
      {"*/b", "a/b", true},
      {"**", "abc", true},
      {"a\\*", "a\\b", true},
      // Each '/' pairs with a '/' of the pattern; stars settle piece by piece.
      {"*/*", "a/b", true},
      {"*/*", "a/b/c", false},
      {"*b*/c", "abab/c", true},
      {"a*a*a", "aaaa/a", false},
      {"*a/*a", "ba/ba", true},
      {"*a/*a", "ba/b", false},
      {"?*/x", "/x", false},
      {"*/", "ab/", true},
      {"*x*y", "xaxb/y", false},
  };
  for (const auto &c : cases) EXPECT_EQ(glob_match(c.pattern, c.str), c.match) << c.pattern << " vs " << c.str;
}

// The matcher's plain definition: a star tries each run in turn.
bool glob_by_definition(const char *p, const char *s) {
  if (*p == '\0') return *s == '\0';
  if (*p == '*') {
    for (const char *t = s;; ++t) {
      if (glob_by_definition(p + 1, t)) return true;
      if (*t == '\0' || *t == '/') return false;
    }
  }
  if (*s == '\0') return false;
  if (*p == '?' ? *s == '/' : *p != *s) return false;
  return glob_by_definition(p + 1, s + 1);
}

void all_strings(const std::string &alphabet, std::size_t max_len, std::vector<std::string> *out,
                 const std::string &prefix = "") {
  out->push_back(prefix);
  if (prefix.size() == max_len) return;
  for (char c : alphabet) all_strings(alphabet, max_len, out, prefix + c);
}

// Every pattern of up to four characters over 'a', '/', '*' and '?' against
// every string of up to five over 'a', 'b' and '/'.
TEST(Utils, GlobMatchAgreesWithItsDefinition) {
  std::vector<std::string> patterns, strings;
  all_strings("a/*?", 4, &patterns);
  all_strings("ab/", 5, &strings);
  for (const std::string &p : patterns)
    for (const std::string &s : strings)
      ASSERT_EQ(glob_match(p.c_str(), s.c_str()), glob_by_definition(p.c_str(), s.c_str())) << p << " vs " << s;
}

// Many stars against a long name that almost matches must not take time
// that grows with the number of ways to split the name. A child does the
// matching so that a matcher that runs away ends with the alarm.
TEST(Utils, GlobMatchWithManyStarsEnds) {
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(60);
    const std::string name(250, 'a');
    std::string dashes;
    for (int i = 0; i < 120; ++i) dashes += "a-";
    bool ok =
        !glob_match("*a*a*a*a*a*a*a*a*a*a*b", name.c_str()) && glob_match("*a*a*a*a*a*a*a*a*a*a*", name.c_str()) &&
        !glob_match("*-*-*-*-*-*-*-*-*-*.log", dashes.c_str()) && !glob_match("*?*?*?*?*?*?*?*?*?*/", name.c_str());
    ::_exit(ok ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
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
      {"", "//etc/x", "//etc/x", "etc/x"},
      {"dst", "/srv/data/a.txt", "dst/srv/data/a.txt", "dst/srv/data/a.txt"},
      {"dst", "srv/data/a.txt", "dst/srv/data/a.txt", "dst/srv/data/a.txt"},
  };
  for (const auto &c : cases) {
    EXPECT_EQ(path_cat(c.a, c.b), c.cat) << c.a << " + " << c.b;
    EXPECT_EQ(path_under_root(c.a, c.b), c.under_root) << c.a << " + " << c.b;
  }
}

TEST(Utils, PathNormalize) {
  const std::pair<const char *, const char *> cases[] = {
      {"", ""},           {".", ""},         {"./", ""},           {"/", "/"},
      {"//", "/"},        {"a", "a"},        {"./.hidden", ".hidden"}, {"src//sub/x", "src/sub/x"},
      {"/abs//src/x", "/abs/src/x"}, {"a/./b/", "a/b"}, {"a/../b", "a/../b"}, {"../a", "../a"},
      {"a/.b/c", "a/.b/c"}, {"...", "..."},   {"/./a//", "/a"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(path_normalize(in), out) << in;
}

TEST(Utils, ReceivedPathSafety) {
  using namespace std::string_literals;
  struct Case {
    std::string path;
    bool safe;
  };
  const Case cases[] = {
      {"a/b.txt", true}, {"/abs/ok", true}, {"a..b/c", true}, {"..a/b", true},    {"a/../../x", false},
      {"..", false},     {"/../x", false},  {"a/..", false},  {"a//../b", false}, {"a/\0b"s, false},
      {"\0"s, false},    {"", true},        {".../x", true},  {"./x", true},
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

  // So does a link that leads nowhere: the name is taken, and the report
  // says so rather than that nothing is there.
  ASSERT_EQ(::symlink("nowhere", tmp.sub("dangling").c_str()), 0);
  test::CaptureFd err2;
  EXPECT_FALSE(mkdir_r(tmp.sub("dangling/g").c_str()));
  EXPECT_EQ(err2.finish(), "Could not create directory: Not a directory\n");
  EXPECT_FALSE(test::path_exists(tmp.sub("nowhere")));
}
