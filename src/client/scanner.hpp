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
// Links are followed; only regular files are taken (FIFOs, sockets and
// devices are skipped), and each directory is walked once, so a link back
// to a directory already on the walk is not entered again. Null when the
// record cannot be allocated.
DirectoryScannerPtr directory_scanner_create(
    const std::string &root_directory, bool use_metadata, std::uint64_t chunk_size,
    const std::vector<std::string> &exclude_patterns, const std::vector<std::string> &include_patterns,
    std::uint64_t max_size, std::uint64_t min_size);

// Next chunk, closed by the file that pushes its total strictly past the
// budget; null when the walk is over (and forever after).
std::unique_ptr<Chunk> directory_scanner_next(DirectoryScanner &scanner);

// True when the root directory itself could not be opened (or the walk had
// to stop early for lack of memory): what was returned is not the tree.
bool directory_scanner_root_failed(const DirectoryScanner &scanner);

}  // namespace tarnwell
