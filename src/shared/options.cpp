#include "options.hpp"

#include <cerrno>
#include <cstdio>
#include <cstdlib>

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
  if (!all_digits(s[0] == '-' ? s + 1 : s)) return false;
  errno = 0;
  long long v = std::strtoll(s, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

bool whole_size(const char *s, std::uint64_t *out) {
  if (!all_digits(s)) return false;
  errno = 0;
  unsigned long long v = std::strtoull(s, nullptr, 10);
  if (errno == ERANGE) return false;
  *out = v;
  return true;
}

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
      return in_range(label, value, MIN_PORT, MAX_PORT, &out->number);
    case OptionKind::Size:
      if (whole_size(value, &out->size)) return true;
      std::fprintf(stderr, "Error: invalid %s '%s' (must be a whole number)\n", label, value);
      return false;
    case OptionKind::Flag:
    case OptionKind::Text:
    case OptionKind::Custom:
      return true;
  }
  return true;
}

ParseStep options_refuse(const char *format, const char *arg, void (*usage)()) {
  std::fprintf(stderr, format, arg);
  if (usage) usage();
  return ParseStep::Fail;
}

}  // namespace tarnwell
