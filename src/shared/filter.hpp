// What a transfer leaves out: name, path and directory patterns, the order
// in which includes and excludes are decided, and the size limits. The walk
// that sends and the walk that deletes ask the same rules.
//
// A pattern is one of:
//   name       no '/' but a trailing one: matches a file's name, as patterns
//              always have ('*' and '?' never match '/').
//   dir/       a trailing '/': matches directories only, and prunes them:
//              nothing below one is scanned, sent or deleted.
//   a/b, /a/b  an inner '/': matches the path relative to the source
//              directory; a leading '/' anchors it there, otherwise it may
//              match at any depth (the end of the path, at a '/').
//   '**' matches across '/' in any of them.
//
// The decision for a file: excluded when an exclude pattern matches it or
// a pruned directory holds it; otherwise, when there are include patterns,
// kept only when one of them matches it (a directory include keeps what
// lies below it); then the size limits. Directories are pruned by exclude
// patterns alone. The order of the options does not change the result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarnwell {

enum class FilterKind { Exclude, Include };

// Bounds of the wire form: what a receiver allocates for it before it
// parses, and how many rules it takes.
inline constexpr std::size_t FILTER_WIRE_MAX = std::size_t{4} << 20;
inline constexpr std::uint32_t FILTER_WIRE_MAX_RULES = 65536;

// The patterns of a pattern file, one a line: '#' starts a comment line,
// blank lines are skipped, a trailing CR is dropped. Each comes with its
// line number. Throws std::bad_alloc.
std::vector<std::pair<std::size_t, std::string_view>> filter_lines(std::string_view text);

class Filter {
 public:
  // One pattern as the user gave it. False, with *error, for one that can
  // match nothing (empty, or nothing but '/').
  bool add(FilterKind kind, std::string_view pattern, std::string *error);
  // One pattern per line of text; '#' starts a comment line, blank lines
  // are skipped, a trailing CR is dropped. False with *error naming the line.
  bool add_lines(FilterKind kind, std::string_view text, std::string *error);
  // Sizes outside [min_size, max_size] are left out; 0 = no limit.
  void set_size_limits(std::uint64_t min_size, std::uint64_t max_size);

  // Whether a directory at this relative path (its name last) is pruned.
  bool prunes_directory(std::string_view path) const;
  // Whether a file at this relative path passes the patterns, its
  // directories included. Sizes are not asked.
  bool keeps_path(std::string_view path) const;
  // keeps_path, then the size limits.
  bool keeps_file(std::string_view path, std::uint64_t size) const;
  // Whether anything at all is left out by this filter.
  bool excludes_anything() const;

  // The wire form, little-endian: u32 rule count; per rule u8 kind (0
  // exclude, 1 include), u8 flags (1 directories only, 2 anchored), u32
  // length and the pattern's bytes; then u64 min_size and u64 max_size.
  // False when it cannot be held or passes the bounds above.
  bool to_wire(std::string *out) const;
  // Parses a wire form into this (empty) filter. False, with nothing
  // added, for anything malformed, out of bounds or trailing.
  bool from_wire(std::string_view bytes);

 private:
  struct Rule {
    std::string pattern;  // without its leading or trailing '/'
    bool directory_only = false;
    bool anchored = false;
    bool by_path = false;  // an inner or leading '/': matched against the path
  };
  static bool matches(const Rule &rule, std::string_view path, bool is_directory);
  bool excluded_by_directory(std::string_view path) const;

  std::vector<Rule> excludes_;
  std::vector<Rule> includes_;
  std::uint64_t min_size_ = 0;
  std::uint64_t max_size_ = 0;
};

// Whole-string match where '*' and '?' stop at '/' and '**' crosses it. Costs
// at most the pattern's length times the text's.
bool filter_glob_match(std::string_view pattern, std::string_view text);

}  // namespace tarnwell
