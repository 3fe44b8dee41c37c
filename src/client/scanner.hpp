// Breadth-first walk of the source tree into chunks of File records (paths,
// sizes and metadata; no contents).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunk.hpp"

namespace tarnwell {

class DirectoryScanner;
struct DirectoryScannerDeleter {
  void operator()(DirectoryScanner *s) const;
};
// Owns a scanner; releasing it closes the open directory, chunks already
// returned stay valid.
using DirectoryScannerPtr = std::unique_ptr<DirectoryScanner, DirectoryScannerDeleter>;

// The pattern vectors are borrowed and must outlive the scanner. A chunk_size
// of 0 becomes the default. Nothing is opened until the first next().
// Links are followed, so a directory reached under two names is walked
// under both; only a link back to a directory on the path from the root to
// it is not entered. Only regular files are taken (FIFOs, sockets and
// devices are skipped); their contents are left OnDisk. Null when the record
// cannot be allocated.
DirectoryScannerPtr directory_scanner_create(
    const std::string &root_directory, bool use_metadata, std::uint64_t chunk_size,
    const std::vector<std::string> &exclude_patterns, const std::vector<std::string> &include_patterns,
    std::uint64_t max_size, std::uint64_t min_size);

// Next chunk, closed by the file that pushes its total strictly past the
// budget; null when the walk is over (and forever after).
std::unique_ptr<Chunk> directory_scanner_next(DirectoryScanner &scanner);

// Directories and entries of the tree that were reported, one line each
// naming the path, and left out: unreadable directories (the root
// included), entries gone before they were listed, paths too long, and the
// rest of a walk cut short for lack of memory. Links that lead nowhere do
// not count. Above 0, what was returned is not the whole tree.
std::size_t directory_scanner_left_out(const DirectoryScanner &scanner);

}  // namespace tarnwell
