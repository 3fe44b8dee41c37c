#include "log.hpp"

#include <gtest/gtest.h>

#include <regex>

#include "capture.hpp"

using namespace tarnwell;

namespace {
struct LevelGuard {
  ~LevelGuard() { set_log_level(LOG_LEVEL_WARNING); }
};
}  // namespace

TEST(Log, LineFormatAndLevelNames) {
  LevelGuard guard;
  set_log_level(LOG_LEVEL_DEBUG);
  const std::pair<LogLevel, const char *> levels[] = {
      {LOG_LEVEL_DEBUG, "DEBUG"}, {LOG_LEVEL_INFO, "INFO"}, {LOG_LEVEL_WARNING, "WARN"}, {LOG_LEVEL_ERROR, "ERROR"}};
  for (auto [level, name] : levels) {
    test::CaptureFd err;
    log_message(level, "value %d of %s", 42, "x");
    std::string text = err.finish();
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
      {LOG_LEVEL_WARNING, LOG_LEVEL_INFO, false}, {LOG_LEVEL_WARNING, LOG_LEVEL_DEBUG, false},
      {LOG_LEVEL_WARNING, LOG_LEVEL_WARNING, true}, {LOG_LEVEL_WARNING, LOG_LEVEL_ERROR, true},
      {LOG_LEVEL_ERROR, LOG_LEVEL_WARNING, false}, {LOG_LEVEL_DEBUG, LOG_LEVEL_DEBUG, true},
  };
  for (const auto &c : cases) {
    set_log_level(c.threshold);
    test::CaptureFd err;
    log_message(c.level, "m");
    EXPECT_EQ(!err.finish().empty(), c.shown) << c.threshold << " " << c.level;
  }
}

TEST(Log, LongMessagesAreNotCut) {
  LevelGuard guard;
  std::string path(10000, 'p');
  test::CaptureFd err;
  log_message(LOG_LEVEL_ERROR, "Refusing %s", path.c_str());
  std::string text = err.finish();
  EXPECT_NE(text.find("Refusing " + path + "\n"), std::string::npos);
}
