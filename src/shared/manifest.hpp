// The manifest of a transfer with deletion: every path the sender scanned,
// and the index the receiver keeps them in to decide what to delete.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <unordered_set>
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

// The entries, and every directory they lie under, by hash: the same
// answers as comparing each entry in turn, in constant time.
class ManifestIndex {
 public:
  // Entries are brought to manifest_entry form first; "" entries name nothing.
  void add(std::string_view entry);
  // A file is kept when its relative path is an entry.
  bool has_file(std::string_view rel) const { return files_.count(std::string(rel)) != 0; }
  // A directory is kept when an entry is it or lies under it.
  bool has_dir(std::string_view rel) const { return dirs_.count(std::string(rel)) != 0; }
  std::size_t size() const { return files_.size(); }

 private:
  std::unordered_set<std::string> files_;
  std::unordered_set<std::string> dirs_;
};

// Server side of the MANIFEST exchange, after STATUS_MANIFEST was read:
// reads the entries, deletes through store what they do not name, then
// reads the status that follows into *next_status. 0 when all of that
// worked; -1 (nothing deleted when the entries could not be read) otherwise.
int receive_manifest(int fd, const Config &config, Store &store, Status *next_status);

}  // namespace tarnwell
