#include "options.hpp"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace tarnwell {

namespace {

constexpr std::int64_t MIN_PORT = 1;
constexpr std::int64_t MAX_PORT = 65535;

bool all_digits(const char *s) {
  if (*s == '\0') return false;
  for (; *s; ++s)
    if (*s < '0' || *s > '9') return false;
  return true;
}

// The whole text as a signed number; strtoll alone would skip blanks, take
// a '+' and stop quietly at the first stray character.
bool whole_integer(const char *s, std::int64_t *out) {
  // A lone "-" fails too, since all_digits refuses the empty text after the sign.
  if (!all_digits(s[0] == '-' ? s + 1 : s)) return false;
  // strtoll sets errno on overflow but does not clear it on success, so a stale ERANGE would
  // reject a good number.
  errno = 0;
  long long v = std::strtoll(s, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

// Digits with an optional K, M or G (either case) for 2^10, 2^20, 2^30.
enum class SizeText { Ok, Malformed, TooLarge };
SizeText whole_size(std::string_view s, std::uint64_t *out) {
  std::uint64_t unit = 1;
  if (!s.empty()) {
    switch (s.back()) {
      case 'K':
      case 'k':
        unit = 1ULL << 10;
        break;
      case 'M':
      case 'm':
        unit = 1ULL << 20;
        break;
      case 'G':
      case 'g':
        unit = 1ULL << 30;
        break;
      default:
        break;
    }
  }
  if (unit != 1) s.remove_suffix(1);
  if (s.empty() || s.find_first_not_of("0123456789") != std::string_view::npos) return SizeText::Malformed;
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec == std::errc::result_out_of_range || v > UINT64_MAX / unit) return SizeText::TooLarge;
  if (ec != std::errc() || end != s.data() + s.size()) return SizeText::Malformed;
  *out = v * unit;
  return SizeText::Ok;
}

// *out may already hold the parsed number when the range test fails, so it is meaningful only
// after a true result.
bool in_range(const char *label, const char *value, std::int64_t min, std::int64_t max, std::int64_t *out) {
  if (whole_integer(value, out) && *out >= min && *out <= max) return true;
  std::fprintf(stderr, "Error: invalid %s '%s' (must be %lld-%lld)\n", label, value, static_cast<long long>(min),
               static_cast<long long>(max));
  return false;
}

}  // namespace

bool options_convert(OptionKind kind, const char *label, const char *value, std::int64_t min, std::int64_t max,
                     OptionValue *out) {
  switch (kind) {
    case OptionKind::Integer:
      return in_range(label, value, min, max, &out->number);
    case OptionKind::Port:
      // Ports use their own fixed range; min and max are ignored here, and for Size as well.
      return in_range(label, value, MIN_PORT, MAX_PORT, &out->number);
    case OptionKind::Size:
      switch (whole_size(value, &out->size)) {
        case SizeText::Ok:
          return true;
        case SizeText::Malformed:
          std::fprintf(stderr, "Error: invalid %s '%s' (must be a whole number of bytes, or of K, M or G)\n", label,
                       value);
          return false;
        case SizeText::TooLarge:
          std::fprintf(stderr, "Error: invalid %s '%s' (too large: at most 18446744073709551615 bytes)\n", label,
                       value);
          return false;
      }
      return false;
    case OptionKind::Flag:
    case OptionKind::Text:
    case OptionKind::Custom:
      // These kinds need no conversion: *out is left untouched.
      return true;
  }
  return true;
}

// format must suit a single string argument, since arg is the only one passed. usage may be null.
// The result is constantly Fail, so a parser can return this call directly.
ParseStep options_refuse(const char *format, const char *arg, void (*usage)()) {
  std::fprintf(stderr, format, arg);
  if (usage) usage();
  return ParseStep::Fail;
}

namespace {

// Edits that turn a into b (insert, delete, replace one character).
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      // Saved before it is overwritten, because the next column needs the previous round's value
      // as its diagonal.
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

// The match is exact, and the pointer refers into the caller's table, so it lives no longer than
// that.
const OptionName *named(std::span<const OptionName> options, std::string_view name) {
  for (const OptionName &o : options)
    if (o.name == name) return &o;
  return nullptr;
}

std::string joined(std::string_view a, std::string_view b) {
  std::string s(a);
  s += ' ';
  s += b;
  return s;
}

}  // namespace

// The checks run from the most specific to the loosest and the first that fits wins. A single-dash
// long name is tried before splitting into short options, or "-progress" could be read as -p with
// a value stuck to it.
std::string options_hint(std::span<const OptionName> options, std::string_view arg, bool last) {
  // A known option that takes a value, standing last.
  if (const OptionName *o = named(options, arg); o && last && o->takes_value)
    return "Hint: " + std::string(arg) + " takes a value, which must follow it as the next argument";
  // -progress for --progress.
  if (arg.size() > 2 && arg[1] != '-')
    if (const OptionName *o = named(options, "-" + std::string(arg)))
      return "Hint: did you mean " + std::string(o->name) + "?";
  // --name=value
  if (const std::size_t eq = arg.find('='); eq != std::string_view::npos && eq > 1) {
    // For "--level=3" the name looked up is "--level", and if it takes a value the hint ends in
    // "--level 3".
    if (const OptionName *o = named(options, arg.substr(0, eq))) {
      if (!o->takes_value && !o->optional_value) return "Hint: " + std::string(o->name) + " takes no value";
      return "Hint: give the value as the next argument: " + joined(o->name, arg.substr(eq + 1));
    }
  }
  // -xyz: short options run together, or a value stuck to its option.
  if (arg.size() > 2 && arg[1] != '-') {
    // If -v and -q are known, "-vq" yields "-v -q". For "-j8" with no option -8, the rest is taken
    // as a value of -j.
    if (const OptionName *o = named(options, arg.substr(0, 2))) {
      std::string apart(arg.substr(0, 2));
      bool all_options = true;
      for (char ch : arg.substr(2)) {
        // Two characters without a terminator, hence the explicit length in the lookup.
        const char name[] = {'-', ch};
        all_options = all_options && named(options, std::string_view(name, 2)) != nullptr;
        apart += std::string(" -") + ch;
      }
      // Comes before the value reading, so a run made up wholly of known options is split even
      // when the first one takes a value.
      if (all_options) return "Hint: give short options one at a time: " + apart;
      if (o->takes_value || o->optional_value)
        return "Hint: give the value as the next argument: " + joined(o->name, arg.substr(2));
    }
  }
  // A near miss of one name only (--progres, -progress).
  const OptionName *nearest = nullptr;
  // Only distances below 3 are accepted. A name at exactly 3 may set tie while nearest is null,
  // which does no harm: a closer name clears it again.
  std::size_t best = 3;
  bool tie = false;
  // In shorter arguments two edits could change nearly everything: "-x" is one replacement away
  // from any other single-letter option.
  if (arg.size() >= 4) {
    for (const OptionName &o : options) {
      const std::size_t d = edit_distance(arg, o.name);
      if (d < best) {
        best = d;
        nearest = &o;
        tie = false;
      } else if (d == best) {
        tie = true;
      }
    }
  }
  if (nearest && !tie) return "Hint: did you mean " + std::string(nearest->name) + "?";
  return {};
}

}  // namespace tarnwell
