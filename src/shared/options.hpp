// One shape of option table for both programs: each row names an option,
// says whether it takes a value and how that value is converted, and what
// it sets. options_parse walks argv over a table and reports unknown
// options, missing values and numbers that do not convert.
#pragma once

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "log.hpp"

namespace tarnwell {

// How a row's value is converted before anything is set.
enum class OptionKind {
  Flag,     // takes no value
  Text,     // the value as given
  Integer,  // whole decimal number (an optional '-', then digits) in [min, max]
  Port,     // whole decimal number in 1..65535
  Size,     // digits, then K, M or G (either case, powers of 1024) or nothing; up to 2^64-1
  Custom,   // the value as given; the row's handler converts and reports it
};

// What a row, or the whole parse, decided.
// The formatter reads an attributed enum as a braced list.
// clang-format off
enum class [[nodiscard]] ParseStep {
  GoOn,  // carry on
  Stop,  // end the program successfully, now (--help)
  Fail,  // end it with status 1; the reason has been written
};
// clang-format on

// A row's value after conversion.
struct OptionValue {
  const char *text = nullptr;  // the argument itself; null for a flag
  std::int64_t number = 0;     // Integer, Port
  std::uint64_t size = 0;      // Size
};

// The arguments after an option, for a handler whose value is optional
// (such as a compression level that may or may not follow).
class OptionCursor {
 public:
  OptionCursor(int argc, char **argv, int *index) : argc_(argc), argv_(argv), index_(index) {}
  const char *peek() const { return *index_ + 1 < argc_ ? argv_[*index_ + 1] : nullptr; }  // null at the end
  void take() { ++*index_; }

 private:
  int argc_;
  char **argv_;
  int *index_;
};

template <class Settings>
struct OptionRow {
  std::string_view names[2];
  OptionKind kind = OptionKind::Flag;
  std::int64_t min = 0;  // Integer range
  std::int64_t max = 0;
  const char *label = nullptr;  // the value's name in an error line; the option's name by default
  // What the row sets; any may be absent. A flag is set to true; the others
  // take the converted value.
  bool Settings::*flag = nullptr;
  std::optional<std::string> Settings::*text = nullptr;
  const char *Settings::*argument = nullptr;  // the argument itself: argv must outlive the settings
  int Settings::*integer = nullptr;
  std::uint64_t Settings::*size = nullptr;
  const char *info = nullptr;   // logged at INFO once the option is taken
  bool optional_value = false;  // a Flag whose handler may take the next argument as its value
  // Runs last, after the fields are set.
  ParseStep (*handler)(Settings &, const OptionValue &, OptionCursor &) = nullptr;
};

template <class Settings>
struct OptionTable {
  std::span<const OptionRow<Settings>> rows;
  void (*usage)();                 // printed after an unknown option or an unexpected argument
  std::size_t max_positional = 0;  // positional arguments beyond this many are unexpected
  // A line after the refusal of an unknown option that says what was
  // probably meant: a value stuck to its option, options run together, a
  // value missing.
  bool option_hints = false;
  const char *unexpected_hint = nullptr;  // the line after "Unexpected argument", if any
};

// Converts value for a row of this kind into *out; false after an error
// line such as "Error: invalid <label> '<value>' (must be 1-65535)".
bool options_convert(OptionKind kind, const char *label, const char *value, std::int64_t min, std::int64_t max,
                     OptionValue *out);
// Writes format (one %s, the argument) to standard error, then the usage; Fail.
ParseStep options_refuse(const char *format, const char *arg, void (*usage)());
// An option's name, and whether a value follows it.
struct OptionName {
  std::string_view name;
  bool takes_value;     // always
  bool optional_value;  // when one follows
};
// The hint line for an unknown option arg, or empty when nothing better than
// the refusal can be said. last: no argument follows arg.
std::string options_hint(std::span<const OptionName> options, std::string_view arg, bool last);

// Matches each argument against the rows, exactly and whole (no bundling,
// no "=value"); a value option standing last is an unknown option. Options
// and positional arguments may mix; the positional ones are appended to
// *positional. The first row that stops or fails ends the walk.
template <class Settings>
ParseStep options_parse(const OptionTable<Settings> &table, int argc, char **argv, Settings &settings,
                        std::vector<const char *> *positional) {
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const OptionRow<Settings> *row = nullptr;
    for (const OptionRow<Settings> &r : table.rows) {
      if (arg != r.names[0] && (r.names[1].empty() || arg != r.names[1])) continue;
      if (r.kind == OptionKind::Flag || i + 1 < argc) row = &r;
      break;
    }
    if (!row) {
      const bool unknown = arg[0] == '-';
      if (!unknown && positional->size() < table.max_positional) {
        positional->push_back(arg);
        continue;
      }
      std::fprintf(stderr, unknown ? "Unknown option: %s\n" : "Unexpected argument: %s\n", arg);
      std::string hint;
      if (unknown && table.option_hints) {
        std::vector<OptionName> names;
        for (const OptionRow<Settings> &r : table.rows)
          for (std::string_view n : r.names)
            if (!n.empty()) names.push_back({n, r.kind != OptionKind::Flag, r.optional_value});
        hint = options_hint(names, arg, i + 1 >= argc);
      } else if (!unknown && table.unexpected_hint) {
        hint = table.unexpected_hint;
      }
      if (!hint.empty()) std::fprintf(stderr, "%s\n", hint.c_str());
      if (table.usage) table.usage();
      return ParseStep::Fail;
    }
    OptionValue value;
    if (row->kind != OptionKind::Flag) {
      value.text = argv[++i];
      const char *label = row->label ? row->label : arg;
      if (!options_convert(row->kind, label, value.text, row->min, row->max, &value)) return ParseStep::Fail;
    }
    if (row->flag) settings.*row->flag = true;
    if (row->text) settings.*row->text = value.text;
    if (row->argument) settings.*row->argument = value.text;
    if (row->integer) settings.*row->integer = static_cast<int>(value.number);
    if (row->size) settings.*row->size = value.size;
    if (row->info) log_message(LOG_LEVEL_INFO, "%s", row->info);
    if (row->handler) {
      OptionCursor rest(argc, argv, &i);
      if (ParseStep step = row->handler(settings, value, rest); step != ParseStep::GoOn) return step;
    }
  }
  return ParseStep::GoOn;
}

}  // namespace tarnwell
