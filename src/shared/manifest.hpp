// The manifest of a transfer with deletion: every path the sender scanned,
// and the index the receiver keeps them in to decide what to delete.
#pragma once

#include <cstddef>
#include <functional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config.hpp"
#include "protocol.hpp"

namespace tarnwell {

class Store;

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

// Server side of the MANIFEST exchange, after STATUS_MANIFEST was read:
// reads the entries, deletes through store what they do not name, then
// reads the status that follows into *next_status. 0 when all of that
// worked; -1 (nothing deleted when the entries could not be read) otherwise.
int receive_manifest(int fd, const Config &config, Store &store, Status *next_status);

}  // namespace tarnwell
