/*
 * Decides by patterns and size limits what a transfer leaves out, and carries those rules between
 * peers. add turns a pattern's outer slashes into flags and stores the bare text in the exclude or
 * include list; matches applies one such rule to a path, with filter_glob_match doing the
 * comparison. keeps_file rests on keeps_path, which also asks prunes_directory about the
 * directories above a file. to_wire writes the stored rules and limits, and from_wire rebuilds
 * them through add, so both sides derive the same rules.
 */
#include "filter.hpp"

#include <algorithm>
#include <new>

#include "data.hpp"

namespace tarnwell {

bool filter_glob_match(std::string_view p, std::string_view s) {
  // reach[j]: the first i pattern characters can match the first j of s.
  std::vector<char> reach(s.size() + 1, 0), next(s.size() + 1, 0);
  // The empty pattern matches the empty text. For "*.c" against "a.c", the star sets entries 0 to
  // 3, '.' leaves entry 2, and 'c' leaves entry 3, the whole text, so it matches.
  reach[0] = 1;
  std::size_t i = 0;
  while (i < p.size()) {
    std::fill(next.begin(), next.end(), 0);
    if (p[i] == '*') {
      const bool cross = i + 1 < p.size() && p[i + 1] == '*';
      // A star takes any run, stopping at '/' unless doubled.
      bool open = false;
      for (std::size_t j = 0; j <= s.size(); ++j) {
        if (reach[j]) open = true;
        if (open) next[j] = 1;
        if (j < s.size() && s[j] == '/' && !cross) open = false;
      }
      i += cross ? 2 : 1;
    } else {
      for (std::size_t j = 0; j < s.size(); ++j)
        if (reach[j] && (p[i] == '?' ? s[j] != '/' : p[i] == s[j])) next[j + 1] = 1;
      ++i;
    }
    reach.swap(next);
  }
  return reach[s.size()] != 0;
}

namespace {

std::string_view last_name(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace

bool Filter::add(FilterKind kind, std::string_view pattern, std::string *error) {
  // The slashes come off as flags before the text is stored: "/build/" becomes "build",
  // directory_only and anchored. A pattern of slashes alone ends up empty and is refused.
  Rule rule;
  if (!pattern.empty() && pattern.back() == '/') {
    rule.directory_only = true;
    while (!pattern.empty() && pattern.back() == '/') pattern.remove_suffix(1);
  }
  if (!pattern.empty() && pattern.front() == '/') {
    rule.anchored = true;
    while (!pattern.empty() && pattern.front() == '/') pattern.remove_prefix(1);
  }
  if (pattern.empty()) {
    *error = "it can match no name";
    return false;
  }
  // Without a '/' a pattern keeps its old meaning, a name's, even with
  // '**' (a name holds no '/' for it to cross).
  rule.by_path = rule.anchored || pattern.find('/') != std::string_view::npos;
  try {
    rule.pattern = std::string(pattern);
    (kind == FilterKind::Exclude ? excludes_ : includes_).push_back(std::move(rule));
  } catch (const std::bad_alloc &) {
    *error = "out of memory";
    return false;
  }
  return true;
}

std::vector<std::pair<std::size_t, std::string_view>> filter_lines(std::string_view text) {
  // The views point into text, which must outlive the result. Skipped lines still count, so "# x",
  // a blank line and "*.o" give the single pair 3 and "*.o".
  std::vector<std::pair<std::size_t, std::string_view>> out;
  std::size_t number = 0;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    ++number;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    out.emplace_back(number, line);
  }
  return out;
}

bool Filter::add_lines(FilterKind kind, std::string_view text, std::string *error) {
  try {
    for (const auto &[number, line] : filter_lines(text)) {
      // Rules from the lines before a bad one stay in the filter when this fails.
      if (!add(kind, line, error)) {
        *error = "line " + std::to_string(number) + ": " + *error;
        return false;
      }
    }
  } catch (const std::bad_alloc &) {
    *error = "out of memory";
    return false;
  }
  return true;
}

void Filter::set_size_limits(std::uint64_t min_size, std::uint64_t max_size) {
  min_size_ = min_size;
  max_size_ = max_size;
}

bool Filter::matches(const Rule &rule, std::string_view path, bool is_directory) {
  // path is the full relative path of the thing asked about; is_directory says what it is, since
  // the text carries no trailing '/'.
  if (rule.directory_only && !is_directory) return false;
  // A name pattern keeps its old meaning: files only, by their name.
  if (!rule.by_path)
    return (is_directory ? rule.directory_only : true) && filter_glob_match(rule.pattern, last_name(path));
  if (rule.anchored) return filter_glob_match(rule.pattern, path);
  // Unanchored: the end of the path, starting at a name.
  for (std::size_t start = 0;;) {
    if (filter_glob_match(rule.pattern, path.substr(start))) return true;
    const std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) return false;
    start = slash + 1;
  }
}

bool Filter::prunes_directory(std::string_view path) const {
  for (const Rule &r : excludes_)
    if (matches(r, path, true)) return true;
  return false;
}

bool Filter::excluded_by_directory(std::string_view path) const {
  // Walks the directories above path from the top down: for "a/b/c" it asks about "a" and "a/b",
  // not about the last name itself.
  for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
    if (prunes_directory(path.substr(0, slash))) return true;
  return false;
}

bool Filter::keeps_path(std::string_view path) const {
  for (const Rule &r : excludes_)
    if (matches(r, path, false)) return false;
  if (excluded_by_directory(path)) return false;
  if (includes_.empty()) return true;
  for (const Rule &r : includes_) {
    if (matches(r, path, false)) return true;
    // A directory include keeps what lies below it.
    if (!r.directory_only && !r.by_path) continue;
    // An include "src/" keeps "src/x/y.c" here, because the prefix "src" matches it as a
    // directory.
    for (std::size_t slash = path.find('/'); slash != std::string_view::npos; slash = path.find('/', slash + 1))
      if (matches(r, path.substr(0, slash), true)) return true;
  }
  return false;
}

bool Filter::keeps_file(std::string_view path, std::uint64_t size) const {
  if (!keeps_path(path)) return false;
  // Both limits are inclusive, and 0 switches one off.
  if (max_size_ != 0 && size > max_size_) return false;
  if (min_size_ != 0 && size < min_size_) return false;
  return true;
}

bool Filter::excludes_anything() const {
  return !excludes_.empty() || !includes_.empty() || min_size_ != 0 || max_size_ != 0;
}

namespace {

constexpr std::uint8_t WIRE_DIRECTORY_ONLY = 1;
constexpr std::uint8_t WIRE_ANCHORED = 2;

}  // namespace

bool Filter::to_wire(std::string *out) const {
  const std::size_t rules = excludes_.size() + includes_.size();
  if (rules > FILTER_WIRE_MAX_RULES) return false;
  // The rule count takes 4 bytes and the two limits 16; each rule adds a kind byte, a flags byte,
  // a 4-byte length and its text. A filter with the one pattern "*.o" takes 20 + 6 + 3 = 29 bytes.
  // This sum must change along with the writes below, or the final check fails.
  std::size_t size = 4 + 16;
  for (const auto *list : {&excludes_, &includes_})
    for (const Rule &r : *list) size += 6 + r.pattern.size();
  if (size > FILTER_WIRE_MAX) return false;
  try {
    out->assign(size, '\0');
  } catch (const std::bad_alloc &) {
    return false;
  }
  ByteWriter w(reinterpret_cast<std::uint8_t *>(out->data()), out->size());
  w.u32(static_cast<std::uint32_t>(rules));
  for (const auto *list : {&excludes_, &includes_}) {
    for (const Rule &r : *list) {
      w.u8(list == &excludes_ ? 0 : 1);
      w.u8(static_cast<std::uint8_t>((r.directory_only ? WIRE_DIRECTORY_ONLY : 0) | (r.anchored ? WIRE_ANCHORED : 0)));
      w.u32(static_cast<std::uint32_t>(r.pattern.size()));
      w.bytes(r.pattern.data(), r.pattern.size());
    }
  }
  w.u64(min_size_);
  w.u64(max_size_);
  return w.ok() && w.written() == size;
}

bool Filter::from_wire(std::string_view bytes) {
  if (bytes.size() > FILTER_WIRE_MAX) return false;
  ByteReader r(reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
  std::uint32_t count = 0;
  if (!r.u32(&count) || count > FILTER_WIRE_MAX_RULES) return false;
  // Rules gather in a separate filter that replaces this one after the last check, so a form
  // refused half way leaves this filter as it was.
  Filter parsed;
  std::string error;
  std::string text;
  try {
    for (std::uint32_t i = 0; i < count; ++i) {
      std::uint8_t kind = 0, flags = 0;
      std::uint32_t length = 0;
      if (!r.u8(&kind) || !r.u8(&flags) || !r.u32(&length) || kind > 1 ||
          (flags & ~(WIRE_DIRECTORY_ONLY | WIRE_ANCHORED)) != 0 || length > r.remaining())
        return false;
      const std::uint8_t *p = r.take(length);
      if (!p) return false;
      const std::string_view pattern(reinterpret_cast<const char *>(p), length);
      // Its '/' at either end would read as the flags the sender did not set.
      if (pattern.empty() || pattern.front() == '/' || pattern.back() == '/') return false;
      // The outer slashes are put back so that add derives the flags and by_path as it did for the
      // sender: "build" with both flags becomes "/build/" again. by_path itself does not travel.
      text.clear();
      if (flags & WIRE_ANCHORED) text.push_back('/');
      text.append(pattern);
      if (flags & WIRE_DIRECTORY_ONLY) text.push_back('/');
      if (!parsed.add(kind == 0 ? FilterKind::Exclude : FilterKind::Include, text, &error)) return false;
    }
  } catch (const std::bad_alloc &) {
    return false;
  }
  std::uint64_t min_size = 0, max_size = 0;
  // Bytes left over after the limits make the form malformed.
  if (!r.u64(&min_size) || !r.u64(&max_size) || !r.at_end()) return false;
  parsed.set_size_limits(min_size, max_size);
  *this = std::move(parsed);
  return true;
}

}  // namespace tarnwell
