/*
 * Runs options_parse over a small made-up table and checks what it stores, prints and returns. A
 * row either sets a Settings field through a member pointer or calls a handler that decides how
 * the walk goes on. The tests pass argument lists to parse, or to parse_hinted for the table with
 * hints; both build a new argv, zero the usage counter, capture the error output and hand
 * everything back as one Parsed, so no case depends on an earlier one. Messages are compared
 * whole, so a change of wording has to be made here as well.
 */
#include "options.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "capture.hpp"

namespace tarnwell {
namespace {

// A settings record of every field shape a row can set.
struct Settings {
  bool verbose = false;
  // Optional, so that a name never given differs from an empty one.
  std::optional<std::string> name;
  const char *path = nullptr;
  int port = 0;
  int level = 0;
  std::uint64_t bytes = 0;
  std::vector<std::string> seen;  // what handlers were given, in order
};

// usage takes no arguments and returns nothing, so it reports through this counter, which both
// parse helpers zero before the walk.
int usage_calls = 0;
void usage() { ++usage_calls; }

using Row = OptionRow<Settings>;
// Designated initialisers must follow the order in which the fields are declared. The label of -p
// replaces the option's name in its message ("invalid port"), while --level has none and is named
// itself ("invalid --level"). --raw is of kind Custom and is handed its value; --maybe and --stop
// set no kind and get none, so a handler of that sort must fetch what it needs from the cursor.
const Row kRows[] = {
    {.names = {"-v", "--verbose"}, .flag = &Settings::verbose},
    {.names = {"--name"}, .kind = OptionKind::Text, .text = &Settings::name},
    {.names = {"--path"}, .kind = OptionKind::Text, .argument = &Settings::path},
    {.names = {"-p"}, .kind = OptionKind::Port, .label = "port", .integer = &Settings::port},
    {.names = {"--level"}, .kind = OptionKind::Integer, .min = -5, .max = 9, .integer = &Settings::level},
    {.names = {"--bytes"}, .kind = OptionKind::Size, .size = &Settings::bytes},
    {.names = {"--raw"},
     .kind = OptionKind::Custom,
     .handler =
         [](Settings &s, const OptionValue &v, OptionCursor &) {
           // Recorded before the verdict, so a refused value is seen too.
           s.seen.push_back(std::string("raw:") + v.text);
           return v.text[0] == '!' ? ParseStep::Fail : ParseStep::GoOn;
         }},
    // Takes the next argument only when it is "yes".
    {.names = {"--maybe"},
     .handler =
         [](Settings &s, const OptionValue &, OptionCursor &rest) {
           // peek leaves the argument where it is and gives null at the end of the list.
           const char *next = rest.peek();
           s.seen.push_back(next ? std::string("maybe:") + next : "maybe:end");
           // Without take the argument stays in the walk and is then judged on its own, as an
           // option or a positional.
           if (next && std::string(next) == "yes") rest.take();
           return ParseStep::GoOn;
         }},
    {.names = {"--stop"}, .handler = [](Settings &, const OptionValue &, OptionCursor &) { return ParseStep::Stop; }},
};
// The 1 is the number of positional arguments allowed: a second one is refused.
const OptionTable<Settings> kTable{kRows, usage, 1};

struct Parsed {
  ParseStep step;
  Settings settings;  // its path points into argv, which is gone afterwards
  std::string path;   // so here is a copy
  std::vector<std::string> positional;
  std::string err;
  int usage_calls;
};

// Runs one walk over kTable as main would, with args as the arguments after the program name. args
// is a copy, which gives argv writable strings that live until the return.
Parsed parse(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char *> argv;
  // Pointers are collected only after "prog" is inserted, as the insertion moves the strings.
  for (auto &a : args) argv.push_back(a.data());
  // The closing null is not part of the count passed on, just as argc leaves it out.
  argv.push_back(nullptr);
  Parsed p{ParseStep::GoOn, {}, {}, {}, {}, 0};
  usage_calls = 0;
  std::vector<const char *> positional;
  test::CaptureFd err;
  p.step = options_parse(kTable, static_cast<int>(args.size()), argv.data(), p.settings, &positional);
  // The capture ends before any check runs, so a failing test's own output does not get into err.
  p.err = err.finish();
  p.usage_calls = usage_calls;
  // args dies with this call, so the path is copied and the pointer cleared; the positionals below
  // are copied into strings for the same reason.
  if (p.settings.path) p.path = p.settings.path;
  p.settings.path = nullptr;
  for (const char *a : positional) p.positional.emplace_back(a);
  return p;
}

TEST(Options, RowsSetTheirFields) {
  // The numbers sit on the edges of their ranges: 65535 is the highest port, -5 the row's own
  // minimum and 18446744073709551615 is 2^64 - 1.
  Parsed p = parse({"pos", "-v", "--name", "-n-", "--path", "/x", "-p", "65535", "--level", "-5", "--bytes",
                    "18446744073709551615"});
  ASSERT_EQ(p.step, ParseStep::GoOn) << p.err;
  EXPECT_TRUE(p.settings.verbose);
  EXPECT_EQ(p.settings.name, "-n-");  // a value is taken whatever it looks like
  EXPECT_EQ(p.path, "/x");
  EXPECT_EQ(p.settings.port, 65535);
  EXPECT_EQ(p.settings.level, -5);
  EXPECT_EQ(p.settings.bytes, 18446744073709551615u);
  EXPECT_EQ(p.positional, std::vector<std::string>{"pos"});
  EXPECT_EQ(p.err, "");
}

// Giving an option twice is no error; the last value stands.
TEST(Options, LaterRowsOverwriteEarlierOnes) {
  Parsed p = parse({"--verbose", "-p", "1", "-p", "2", "--name", "a", "--name", "b"});
  ASSERT_EQ(p.step, ParseStep::GoOn);
  EXPECT_TRUE(p.settings.verbose);
  EXPECT_EQ(p.settings.port, 2);
  EXPECT_EQ(p.settings.name, "b");
}

TEST(Options, RefusalsNameTheArgument) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    // An unknown option or a surplus argument also prints the usage, while a bad value gets its
    // error line alone.
    bool usage;
  };
  // Numbers too large for their type must be refused, not wrapped: 9223372036854775808 is
  // INT64_MAX + 1, and 17179869184G is 2^34 * 2^30 = 2^64, one more than fits. 16777216T would
  // come to 2^64 as well, but it is refused for its unit, so it gets the other message. "8O80" has
  // a letter O in it: digits at the start are not enough.
  const Case cases[] = {
      {{"--bogus"}, "Unknown option: --bogus\n", true},
      {{"-"}, "Unknown option: -\n", true},
      {{"-vp", "1"}, "Unknown option: -vp\n", true},
      {{"--name=x"}, "Unknown option: --name=x\n", true},
      // A value option standing last has no value: it is no option at all.
      {{"--name"}, "Unknown option: --name\n", true},
      {{"a", "b"}, "Unexpected argument: b\n", true},
      {{"-p", "0"}, "Error: invalid port '0' (must be 1-65535)\n", false},
      {{"-p", "65536"}, "Error: invalid port '65536' (must be 1-65535)\n", false},
      {{"-p", "http"}, "Error: invalid port 'http' (must be 1-65535)\n", false},
      {{"-p", "8O80"}, "Error: invalid port '8O80' (must be 1-65535)\n", false},
      {{"-p", "-8080"}, "Error: invalid port '-8080' (must be 1-65535)\n", false},
      {{"--level", "10"}, "Error: invalid --level '10' (must be -5-9)\n", false},
      {{"--level", "-6"}, "Error: invalid --level '-6' (must be -5-9)\n", false},
      {{"--level", "-"}, "Error: invalid --level '-' (must be -5-9)\n", false},
      {{"--level", "9223372036854775808"}, "Error: invalid --level '9223372036854775808' (must be -5-9)\n", false},
      {{"--bytes", "-1"}, "Error: invalid --bytes '-1' (must be a whole number of bytes, or of K, M or G)\n", false},
      {{"--bytes", "0x10"},
       "Error: invalid --bytes '0x10' (must be a whole number of bytes, or of K, M or G)\n",
       false},
      {{"--bytes", "18446744073709551616"},
       "Error: invalid --bytes '18446744073709551616' (too large: at most 18446744073709551615 bytes)\n",
       false},
      {{"--bytes", "16777216T"},
       "Error: invalid --bytes '16777216T' (must be a whole number of bytes, or of K, M or G)\n",
       false},
      {{"--bytes", "17179869184G"},
       "Error: invalid --bytes '17179869184G' (too large: at most 18446744073709551615 bytes)\n",
       false},
      {{"--bytes", ""}, "Error: invalid --bytes '' (must be a whole number of bytes, or of K, M or G)\n", false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args[1] : ""));
    Parsed p = parse(c.args);
    EXPECT_EQ(p.step, ParseStep::Fail);
    EXPECT_EQ(p.err, c.err);
    EXPECT_EQ(p.usage_calls, c.usage ? 1 : 0);
  }
}

// What was set before the refusal stays set, so port is 1 and not 0. Neither --bogus nor the
// second -p is reached, which leaves a single error line.
TEST(Options, TheFirstRefusalEndsTheWalk) {
  Parsed p = parse({"-p", "1", "--bytes", "x", "--bogus", "-p", "2"});
  EXPECT_EQ(p.step, ParseStep::Fail);
  EXPECT_EQ(p.settings.port, 1);
  EXPECT_EQ(p.err, "Error: invalid --bytes 'x' (must be a whole number of bytes, or of K, M or G)\n");
}

TEST(Options, SizesTakeKMOrGAsPowersOf1024) {
  // 16777215K no longer fits in 32 bits. 17179869183G is (2^34 - 1) * 2^30 = 2^64 - 2^30, the
  // largest whole number of G that fits.
  const std::pair<const char *, std::uint64_t> cases[] = {
      {"0", 0},
      {"7", 7},
      {"1K", 1024},
      {"1k", 1024},
      {"10M", 10485760},
      {"10m", 10485760},
      {"1G", 1073741824},
      {"1g", 1073741824},
      {"0G", 0},
      {"16777215K", 17179868160u},
      {"17179869183G", 18446744072635809792u},
  };
  for (const auto &[text, bytes] : cases) {
    SCOPED_TRACE(text);
    Parsed p = parse({"--bytes", text});
    ASSERT_EQ(p.step, ParseStep::GoOn) << p.err;
    EXPECT_EQ(p.settings.bytes, bytes);
  }
}

// The same table with the hints turned on, as the client has them.
const OptionTable<Settings> kHinted{kRows, usage, 1, true, "Hint: one positional argument only"};

// Works like parse but over kHinted, and copies neither the path nor the positionals into the
// result: both are empty there whatever was given.
Parsed parse_hinted(std::vector<std::string> args) {
  args.insert(args.begin(), "prog");
  std::vector<char *> argv;
  for (auto &a : args) argv.push_back(a.data());
  Parsed p{ParseStep::GoOn, {}, {}, {}, {}, 0};
  usage_calls = 0;
  std::vector<const char *> positional;
  test::CaptureFd err;
  p.step = options_parse(kHinted, static_cast<int>(args.size()), argv.data(), p.settings, &positional);
  p.err = err.finish();
  p.usage_calls = usage_calls;
  p.settings.path = nullptr;
  return p;
}

// The refusal line stays what it was; the hint is one line after it, and
// the usage still follows.
TEST(Options, HintsFollowTheRefusal) {
  struct Case {
    std::vector<std::string> args;
    std::string hint;  // empty: no hint line
  };
  // A value joined to its option is split off only if the option takes one, so --name=x and
  // --verbose=1 get different hints. Letters run together are taken apart only if each is an
  // option: -vp is, -vx is not, as there is no -x. A near miss such as --nmae names the closest
  // option, and --zzzzzz is close to none.
  const Case cases[] = {
      {{"--name"}, "Hint: --name takes a value, which must follow it as the next argument"},
      {{"--name=x"}, "Hint: give the value as the next argument: --name x"},
      {{"--level=-3"}, "Hint: give the value as the next argument: --level -3"},
      {{"--verbose=1"}, "Hint: --verbose takes no value"},
      {{"-p8080"}, "Hint: give the value as the next argument: -p 8080"},
      {{"-vp", "1"}, "Hint: give short options one at a time: -v -p"},
      {{"-vv"}, "Hint: give short options one at a time: -v -v"},
      {{"-vx"}, ""},
      {{"--verbos"}, "Hint: did you mean --verbose?"},
      {{"-verbose"}, "Hint: did you mean --verbose?"},
      {{"--nmae", "x"}, "Hint: did you mean --name?"},
      {{"--zzzzzz"}, ""},
      {{"-"}, ""},
      {{"-x"}, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.args[0]);
    Parsed p = parse_hinted(c.args);
    EXPECT_EQ(p.step, ParseStep::Fail);
    // At most one hint line may follow the refusal, and without a hint not even an empty line is
    // printed.
    EXPECT_EQ(p.err, "Unknown option: " + c.args[0] + "\n" + (c.hint.empty() ? "" : c.hint + "\n"));
    EXPECT_EQ(p.usage_calls, 1);
  }
  // This hint is the text given in the table, not one worked out from the arguments.
  Parsed extra = parse_hinted({"a", "b"});
  EXPECT_EQ(extra.step, ParseStep::Fail);
  EXPECT_EQ(extra.err, "Unexpected argument: b\nHint: one positional argument only\n");
  EXPECT_EQ(extra.usage_calls, 1);
  // Without hints in the table, only the refusal.
  EXPECT_EQ(parse({"-vp", "1"}).err, "Unknown option: -vp\n");
  EXPECT_EQ(parse({"a", "b"}).err, "Unexpected argument: b\n");
}

TEST(Options, HandlersDecideAndMayTakeTheNextArgument) {
  // The first --maybe takes "yes". The second only looks at "pos", which then becomes a positional
  // argument. --raw gets "-r" as its value although it looks like an option, and the last --maybe
  // finds nothing after it.
  Parsed p = parse({"--maybe", "yes", "--maybe", "pos", "--raw", "-r", "--maybe"});
  ASSERT_EQ(p.step, ParseStep::GoOn) << p.err;
  EXPECT_EQ(p.settings.seen, (std::vector<std::string>{"maybe:yes", "maybe:pos", "raw:-r", "maybe:end"}));
  EXPECT_EQ(p.positional, std::vector<std::string>{"pos"});

  // A handler's Stop or Fail ends the walk before later arguments are looked at.
  Parsed stopped = parse({"--stop", "--bogus"});
  EXPECT_EQ(stopped.step, ParseStep::Stop);
  EXPECT_EQ(stopped.err, "");
  // The "!" makes the handler of --raw fail, so -p is never reached and port keeps its default of
  // 0.
  Parsed failed = parse({"--raw", "!", "-p", "1"});
  EXPECT_EQ(failed.step, ParseStep::Fail);
  EXPECT_EQ(failed.settings.port, 0);
}

}  // namespace
}  // namespace tarnwell
