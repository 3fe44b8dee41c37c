// Deletion beneath the receiver's root: everything a manifest does not
// name goes, however deep the tree, and every entry that cannot go is
// logged and counted.
#pragma once

#include <cstddef>
#include <string_view>

#include "filter.hpp"
#include "manifest_index.hpp"

namespace tarnwell {

class Report;

// What the sender's filters leave out, which a deletion keeps: the filter,
// and the path beneath the root at which the source's paths begin ("" for
// the root itself). Entries outside that path are not the filter's.
struct DeleteSpared {
  const Filter &filter;
  std::string_view base;
};

// Removes beneath root (a directory descriptor from store_resolve) every
// file, link or other entry that index does not name, and every directory
// left empty that no entry lies under, printing "  Deleted: %s\n" (the name
// escaped) for each non-directory removed. A regular file for which
// in_flight says true is a temporary of a file being written, and stays.
// Never follows a link, never enters a directory swapped for one, and
// holds a bounded number of descriptors and no recursion whatever the
// depth. How many entries could not be removed or looked at, each logged;
// 0 when the walk did all it had to. With spared, an entry its filter
// excludes stays (a file by its path and, when regular, its size), and a
// directory it prunes stays whole, unentered. The store's directory of
// partial files at the root (PARTIAL_DIR) is never entered. With report,
// each removal and each failure is also recorded there. With dry_run
// nothing is removed: what would go is printed ("  Would delete: %s\n")
// and recorded as deleted, and a directory that would be left empty counts
// as gone. Never throws.
std::size_t store_delete_walk(int root, const ManifestIndex &index, bool (*in_flight)(std::string_view name),
                              const DeleteSpared *spared = nullptr, Report *report = nullptr, bool dry_run = false);

}  // namespace tarnwell
