// The paths a transfer with deletion keeps, in the form the receiver writes
// them at, and the index the deletion walk asks. Below the store: it knows
// neither the wire nor the file system.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>

namespace tarnwell {

// One path in the form the receiver writes it at: relative, names joined
// by single '/', without "." components, without a leading or trailing
// '/'. "" when nothing names a file (the root itself, or a path with a ".."
// component, which no receiver writes).
std::string manifest_entry(std::string_view path);

// The entries in order: a directory is kept when an entry is it or lies
// under it, and the entries under one directory sit side by side, so both
// questions are one search and the index holds nothing but the entries.
class ManifestIndex {
 public:
  // Entries are brought to manifest_entry form first; "" entries name nothing.
  void add(std::string_view entry);
  // A file is kept when its relative path is an entry.
  bool has_file(std::string_view rel) const { return entries_.find(rel) != entries_.end(); }
  // A directory is kept when an entry is it or lies under it.
  bool has_dir(std::string_view rel) const;
  std::size_t size() const { return entries_.size(); }

 private:
  std::set<std::string, std::less<>> entries_;
};

}  // namespace tarnwell
