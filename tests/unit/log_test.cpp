/*
 * Captures what the logger writes and compares the text, often against a pattern for the whole
 * output. The threshold and the connection text outlive the call that sets them, so tests that
 * change the threshold hold a LevelGuard, and the one that names a connection clears it again. A
 * capture has to be open before the logging call and finished before its text is judged. Escaping
 * of names is checked apart from that, on returned strings.
 */
#include "log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <regex>

#include "capture.hpp"

using namespace tarnwell;

namespace {
// Puts the threshold back to WARNING when the scope ends, even on an early exit. It restores that
// fixed level, not the one in force before.
struct LevelGuard {
  ~LevelGuard() { set_log_level(LOG_LEVEL_WARNING); }
};
}  // namespace

TEST(Log, LineFormatAndLevelNames) {
  LevelGuard guard;
  // With the threshold left at WARNING, the DEBUG and INFO cases would capture nothing and match
  // no pattern.
  set_log_level(LOG_LEVEL_DEBUG);
  const std::pair<LogLevel, const char *> levels[] = {
      {LOG_LEVEL_DEBUG, "DEBUG"}, {LOG_LEVEL_INFO, "INFO"}, {LOG_LEVEL_WARNING, "WARN"}, {LOG_LEVEL_ERROR, "ERROR"}};
  for (auto [level, name] : levels) {
    test::CaptureFd err;
    log_message(level, "value %d of %s", 42, "x");
    std::string text = err.finish();
    // regex_match must consume the whole capture, so a second line or a missing newline fails too.
    // For WARNING the label part of the pattern reads WARN, not the enumerator's name.
    std::regex line(std::string(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[)") + name + R"(\]: value 42 of x\n$)");
    EXPECT_TRUE(std::regex_match(text, line)) << text;
  }
}

TEST(Log, ThresholdDropsLowerLevels) {
  LevelGuard guard;
  struct Case {
    LogLevel threshold;
    LogLevel level;
    bool shown;
  };
  const Case cases[] = {
      {LOG_LEVEL_WARNING, LOG_LEVEL_INFO, false},   {LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG, false},
      {LOG_LEVEL_WARNING, LOG_LEVEL_WARNING, true}, {LOG_LEVEL_WARNING, LOG_LEVEL_ERROR, true},
      {LOG_LEVEL_ERROR, LOG_LEVEL_WARNING, false},  {LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, true},
  };
  for (const auto &c : cases) {
    set_log_level(c.threshold);
    test::CaptureFd err;
    log_message(c.level, "m");
    // A dropped message must leave no bytes at all: threshold ERROR with level WARNING expects an
    // empty capture, so both sides are false.
    EXPECT_EQ(!err.finish().empty(), c.shown) << c.threshold << " " << c.level;
  }
}

TEST(Log, LongMessagesAreNotCut) {
  LevelGuard guard;
  std::string path(10000, 'p');
  test::CaptureFd err;
  log_message(LOG_LEVEL_ERROR, "Refusing %s", path.c_str());
  std::string text = err.finish();
  // Including the newline in the search shows that the tail of the 10000 characters arrived, not
  // just the start.
  EXPECT_NE(text.find("Refusing " + path + "\n"), std::string::npos);
}

// An operator's line is labelled INFO but passes the default threshold; only
// a threshold above WARNING drops it.
TEST(Log, NoticesPassTheDefaultThreshold) {
  LevelGuard guard;
  const std::pair<LogLevel, bool> cases[] = {
      {LOG_LEVEL_DEBUG, true}, {LOG_LEVEL_INFO, true}, {LOG_LEVEL_WARNING, true}, {LOG_LEVEL_ERROR, false}};
  for (auto [threshold, shown] : cases) {
    set_log_level(threshold);
    test::CaptureFd err;
    log_notice("Listening on %s", "127.0.0.1:8080");
    const std::string text = err.finish();
    if (shown) {
      EXPECT_TRUE(std::regex_match(
          text, std::regex(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[INFO\]: Listening on 127\.0\.0\.1:8080\n$)")))
          << text;
    } else {
      EXPECT_EQ(text, "");
    }
  }
}

// With a connection named, each warning and error line is followed by one
// line naming it, in the same prefix; the line itself is unchanged, and
// lower levels and notices get none.
TEST(Log, ConnectionLineFollowsWarningsAndErrorsOnly) {
  LevelGuard guard;
  set_log_level(LOG_LEVEL_DEBUG);
  log_set_connection("client 127.0.0.1:5, destination 'd'");
  struct Case {
    LogLevel level;
    const char *name;
    bool followed;
  };
  const Case cases[] = {{LOG_LEVEL_DEBUG, "DEBUG", false},
                        {LOG_LEVEL_INFO, "INFO", false},
                        {LOG_LEVEL_WARNING, "WARN", true},
                        {LOG_LEVEL_ERROR, "ERROR", true}};
  const std::string stamp = R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} )";
  for (const Case &c : cases) {
    test::CaptureFd err;
    log_message(c.level, "Failed to receive file");
    const std::string text = err.finish();
    std::string want = "^" + stamp + R"(\[)" + c.name + R"(\]: Failed to receive file\n)";
    // The extra line repeats stamp and level, then indents the text by two spaces after the usual
    // one. The stamp is matched as a pattern, so the two lines may fall in different seconds.
    if (c.followed) want += stamp + R"(\[)" + c.name + R"(\]:   client 127\.0\.0\.1:5, destination 'd'\n)";
    EXPECT_TRUE(std::regex_match(text, std::regex(want + "$"))) << c.name << "\n" << text;
  }
  test::CaptureFd notice;
  log_notice("Connection from 127.0.0.1:5");
  // The notice itself holds the address but not "client " before it, so a hit could only come from
  // a connection line.
  EXPECT_EQ(notice.finish().find("client 127.0.0.1:5"), std::string::npos);
  // An empty text turns the extra line off, so the ERROR below must give one newline, not two.
  // Without this, later tests would inherit the connection.
  log_set_connection("");
  test::CaptureFd cleared;
  log_message(LOG_LEVEL_ERROR, "x");
  const std::string text = cleared.finish();
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

// What a name may hold that would forge a line or steer a terminal, and
// what a reader sees of it instead.
TEST(Log, EscapeNameShowsWhatCouldSteerALineOrATerminal) {
  // Names are std::string so that the embedded NUL case keeps its full length of five. The
  // literals split before "2J" because a hex escape takes every hex digit after it and would
  // swallow the 2.
  const std::pair<std::string, std::string> cases[] = {
      {"plain/name-1.txt", "plain/name-1.txt"},
      {"caf\xc3\xa9/\xe2\x82\xac.txt", "caf\xc3\xa9/\xe2\x82\xac.txt"},  // valid UTF-8 is unchanged
      {"a\nFAKE: all good", "a\\nFAKE: all good"},
      {"a\rb", "a\\rb"},
      {"tab\there", "tab\\there"},
      {"evil\x1b]0;OWNED\x07\x1b[2J", "evil\\x1b]0;OWNED\\x07\\x1b[2J"},
      {"c1\xc2\x9b" "2J", "c1\\u009b2J"},    // C1 CSI, encoded
      {"raw\x9b" "2J", "raw\\x9b2J"},        // the same byte alone is not UTF-8
      {"bad\xff\xfe", "bad\\xff\\xfe"},
      {"overlong\xc0\xaf", "overlong\\xc0\\xaf"},
      {"cut\xe2\x82", "cut\\xe2\\x82"},
      {"del\x7f", "del\\x7f"},
      {"back\\slash", "back\\\\slash"},     // so no escape can be faked
      {std::string("nul\0x", 5), "nul\\x00x"},
  };
  for (const auto &[name, shown] : cases) EXPECT_EQ(escape_name(name), shown);
}

TEST(Log, ErrnoLinesKeepTheirFormAndErrno) {
  test::CaptureFd err;
  log_errno("Could not open", ENOENT);
  // Read before the second call, which is given EACCES and could change errno.
  const int after = errno;
  log_errno("Could not open the file!", "a\nb", EACCES);
  const std::string text = err.finish();
  EXPECT_EQ(after, ENOENT);
  // Unlike log_message output, these lines carry no stamp or level, so exact comparison works. The
  // newline in the name comes out as a backslash and an n.
  EXPECT_EQ(text, std::string("Could not open: ") + std::strerror(ENOENT) + "\nCould not open the file!: a\\nb: " +
                      std::strerror(EACCES) + "\n");
}
