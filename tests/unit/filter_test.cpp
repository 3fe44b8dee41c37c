#include "filter.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "utils.hpp"

using namespace tarnwell;

namespace {

Filter make(const std::vector<std::string> &excludes, const std::vector<std::string> &includes = {}) {
  Filter f;
  std::string error;
  for (const auto &e : excludes) EXPECT_TRUE(f.add(FilterKind::Exclude, e, &error)) << e << ": " << error;
  for (const auto &i : includes) EXPECT_TRUE(f.add(FilterKind::Include, i, &error)) << i << ": " << error;
  return f;
}

}  // namespace

TEST(FilterGlob, StarsStopAtSlashesUnlessDoubled) {
  struct Case {
    const char *pattern, *text;
    bool match;
  };
  const Case cases[] = {
      {"*.txt", "a.txt", true},
      {"*.txt", "d/a.txt", false},
      {"**.txt", "d/a.txt", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "a/b", false},
      {"a/**", "a/x/y", true},
      {"a/*", "a/x/y", false},
      {"?", "/", false},
      {"a?c", "abc", true},
      {"", "", true},
      {"*", "", true},
      {"**", "x/y/z", true},
      {"a*b*c*d", "aXbYcZd", true},
      {"a*b*c*d", "aXbYc/d", false},
  };
  for (const Case &c : cases) EXPECT_EQ(filter_glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(FilterGlob, ManyStarsEndInBoundedTime) {
  const std::string pattern(200, '*');
  const std::string text(5000, 'a');
  EXPECT_TRUE(filter_glob_match(pattern + "b", text + "b"));
  EXPECT_FALSE(filter_glob_match(pattern + "b", text));
}

// Every pattern valid before paths were allowed keeps the result it had:
// a file is kept unless its name matches.
TEST(Filter, NamePatternsKeepTheirOldMeaning) {
  const char *patterns[] = {"*.txt", "a*", "?", "*", "**", "a**b", "x?y*", "[", "*.", ".*"};
  const char *paths[] = {"a.txt", "d/a.txt", "a/b/ab", "x", "d/x", "xzyq", "dir/.hidden", "a**b", "[", "d/e/f.tar.gz"};
  for (const char *pattern : patterns) {
    const Filter ex = make({pattern});
    const Filter in = make({}, {pattern});
    for (const char *path : paths) {
      const std::string name = std::string(path).substr(std::string(path).rfind('/') + 1);
      const bool matched = glob_match(pattern, name.c_str());
      EXPECT_EQ(ex.keeps_path(path), !matched) << "--exclude " << pattern << " " << path;
      EXPECT_EQ(in.keeps_path(path), matched) << "--include " << pattern << " " << path;
    }
    // A name pattern never prunes a directory, as before.
    EXPECT_FALSE(ex.prunes_directory("a")) << pattern;
    EXPECT_FALSE(ex.prunes_directory("d/x")) << pattern;
  }
}

TEST(Filter, DirectoryAndPathPatterns) {
  struct Case {
    std::vector<std::string> excludes, includes;
    const char *path;
    bool is_directory;
    bool kept;  // kept file, or directory not pruned
  };
  const Case cases[] = {
      // A trailing '/' names directories only, and prunes them.
      {{".git/"}, {}, ".git", true, false},
      {{".git/"}, {}, "sub/.git", true, false},
      {{".git/"}, {}, ".git/config", false, false},
      {{".git/"}, {}, ".git", false, true},  // a file named .git is not a directory
      {{"node_modules/"}, {}, "a/node_modules/x/y.js", false, false},
      {{"build*/"}, {}, "build-debug", true, false},
      // An inner '/' matches the path, at any depth unless anchored.
      {{"include/*.h"}, {}, "include/a.h", false, false},
      {{"include/*.h"}, {}, "usr/include/a.h", false, false},
      {{"include/*.h"}, {}, "include/sub/a.h", false, true},
      {{"include/*.h"}, {}, "xinclude/a.h", false, true},
      {{"/include/*.h"}, {}, "usr/include/a.h", false, true},
      {{"/include/*.h"}, {}, "include/a.h", false, false},
      {{"/top"}, {}, "top", true, false},
      {{"/top"}, {}, "d/top", true, true},
      {{"a/b"}, {}, "a/b", true, false},  // a path pattern prunes a directory it names
      {{"a/b"}, {}, "a/b/c.txt", false, false},
      {{"docs/**/*.tmp"}, {}, "docs/x/y/z.tmp", false, false},
      {{"docs/**/*.tmp"}, {}, "docs/z.tmp", false, true},
      // Excludes win over includes, whatever their order.
      {{"*.log"}, {"*.log"}, "a.log", false, false},
      {{"secret/"}, {"*.txt"}, "secret/a.txt", false, false},
      // A directory include keeps what lies below it; other files go.
      {{}, {"src/"}, "src/a/b.c", false, true},
      {{}, {"src/"}, "lib/b.c", false, false},
      {{}, {"/src/**"}, "src/a/b.c", false, true},
      {{}, {"/src/**"}, "x/src/b.c", false, false},
      // Includes never prune a directory: the walk must reach what they keep.
      {{}, {"*.c"}, "lib", true, true},
  };
  for (const Case &c : cases) {
    const Filter f = make(c.excludes, c.includes);
    const bool kept = c.is_directory ? !f.prunes_directory(c.path) : f.keeps_path(c.path);
    EXPECT_EQ(kept, c.kept) << (c.excludes.empty() ? "" : c.excludes[0]) << " | "
                            << (c.includes.empty() ? "" : c.includes[0]) << " | " << c.path;
  }
}

TEST(Filter, SizeLimitsCountAsFilters) {
  Filter f;
  EXPECT_FALSE(f.excludes_anything());
  f.set_size_limits(10, 100);
  EXPECT_TRUE(f.excludes_anything());
  EXPECT_FALSE(f.keeps_file("a", 9));
  EXPECT_TRUE(f.keeps_file("a", 10));
  EXPECT_TRUE(f.keeps_file("a", 100));
  EXPECT_FALSE(f.keeps_file("a", 101));
}

TEST(Filter, PatternsThatCanMatchNothingAreRefused) {
  for (const char *bad : {"", "/", "//", "///"}) {
    Filter f;
    std::string error;
    EXPECT_FALSE(f.add(FilterKind::Exclude, bad, &error)) << bad;
    EXPECT_FALSE(error.empty());
  }
}

TEST(Filter, PatternFilesSkipCommentsAndBlankLines) {
  Filter f;
  std::string error;
  ASSERT_TRUE(f.add_lines(FilterKind::Exclude, "# junk\n\n*.o\r\nbuild/\n  \n", &error)) << error;
  EXPECT_FALSE(f.keeps_path("a.o"));
  EXPECT_TRUE(f.prunes_directory("build"));
  // A line of blanks is a pattern of its own, as a name may hold blanks.
  EXPECT_FALSE(f.keeps_path("d/  "));
  EXPECT_TRUE(f.keeps_path("a.c"));
  Filter g;
  EXPECT_FALSE(g.add_lines(FilterKind::Include, "ok\n/\n", &error));
  EXPECT_EQ(error.rfind("line 2: ", 0), 0u) << error;
}

// The wire form, byte for byte: one exclude that prunes, one anchored
// include, then the limits.
TEST(FilterWire, GoldenBytes) {
  Filter f = make({"b/"}, {"/s*"});
  f.set_size_limits(1, 0x0102);
  std::string wire;
  ASSERT_TRUE(f.to_wire(&wire));
  const std::string expected(
      "\x02\x00\x00\x00"                   // two rules
      "\x00\x01\x01\x00\x00\x00"           // exclude, directories only, 1 byte
      "b"                                  //
      "\x01\x02\x02\x00\x00\x00"           // include, anchored, 2 bytes
      "s*"                                 //
      "\x01\x00\x00\x00\x00\x00\x00\x00"   // min_size
      "\x02\x01\x00\x00\x00\x00\x00\x00",  // max_size
      4 + 6 + 1 + 6 + 2 + 16);
  EXPECT_EQ(wire, expected);
}

// What travels decides as the original does, for every kind of pattern.
TEST(FilterWire, RoundTripDecidesAlike) {
  Filter f = make({"*.o", "build/", "/top", "docs/**/*.tmp", "a/b/"}, {"src/", "*.c", "/lib/*.h"});
  f.set_size_limits(10, 1000);
  std::string wire;
  ASSERT_TRUE(f.to_wire(&wire));
  Filter g;
  ASSERT_TRUE(g.from_wire(wire));
  const char *paths[] = {"x.o",     "build",       "d/build/x.c", "top",       "d/top", "docs/a/b.tmp", "a/b",
                         "a/b/c.c", "src/x/y.txt", "lib/a.h",     "x/lib/a.h", "m.c",   "deep/n.c",     "plain.txt"};
  for (const char *p : paths) {
    EXPECT_EQ(g.prunes_directory(p), f.prunes_directory(p)) << p;
    EXPECT_EQ(g.keeps_path(p), f.keeps_path(p)) << p;
    for (std::uint64_t size : {5u, 10u, 1000u, 1001u}) EXPECT_EQ(g.keeps_file(p, size), f.keeps_file(p, size)) << p;
  }
  std::string again;
  ASSERT_TRUE(g.to_wire(&again));
  EXPECT_EQ(again, wire);
  // Nothing left out travels as nothing left out.
  Filter empty, back;
  ASSERT_TRUE(empty.to_wire(&wire));
  ASSERT_TRUE(back.from_wire(wire));
  EXPECT_FALSE(back.excludes_anything());
}

// Whatever a peer sends, the parse either fails with nothing taken or
// yields a filter; it never reads past the end or takes a count on trust.
TEST(FilterWire, MalformedFormsAreRefused) {
  Filter f = make({"x"});
  std::string good;
  ASSERT_TRUE(f.to_wire(&good));
  const auto with = [&](std::size_t at, char byte) {
    std::string s = good;
    s[at] = byte;
    return s;
  };
  struct Case {
    const char *name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"count only", good.substr(0, 4)},
      {"cut in the rule", good.substr(0, 8)},
      {"cut in the limits", good.substr(0, good.size() - 1)},
      {"trailing byte", good + '\0'},
      {"unknown kind", with(4, '\x02')},
      {"unknown flag", with(5, '\x04')},
      {"length past the end", with(6, '\x7f')},
      {"count past the rules", with(0, '\x02')},
      {"count over the bound", std::string("\x01\x00\x01\x00", 4) + good.substr(4)},
      {"empty pattern", std::string("\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 10) + std::string(16, '\0')},
      {"a '/' at an end", std::string("\x01\x00\x00\x00\x00\x00\x02\x00\x00\x00/x", 12) + std::string(16, '\0')},
  };
  for (const Case &c : cases) {
    Filter g;
    EXPECT_FALSE(g.from_wire(c.bytes)) << c.name;
    EXPECT_FALSE(g.excludes_anything()) << c.name;
  }
}

TEST(FilterWire, RulesPastTheBoundDoNotTravel) {
  Filter f;
  std::string error;
  for (std::uint32_t i = 0; i <= FILTER_WIRE_MAX_RULES; ++i) ASSERT_TRUE(f.add(FilterKind::Exclude, "p", &error));
  std::string wire;
  EXPECT_FALSE(f.to_wire(&wire));
}
