// Breadth-first walk of the source tree into chunks of File records (paths,
// sizes and metadata; no contents).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "config.hpp"
#include "filter.hpp"

namespace tarnwell {

class DirectoryScanner;
struct DirectoryScannerDeleter {
  void operator()(DirectoryScanner *s) const;
};
// Owns a scanner; releasing it closes the open directory, chunks already
// returned stay valid.
using DirectoryScannerPtr = std::unique_ptr<DirectoryScanner, DirectoryScannerDeleter>;

// What a walk takes, the same for both scanners and their workers.
struct ScanOptions {
  bool use_metadata = false;     // each File gets its metadata from the walk's stat
  std::uint64_t chunk_size = 0;  // a chunk's budget in bytes; 0 becomes the default
  // Patterns in the forms of Filter::add, matched against the path below
  // the source directory: files excluded, directories pruned, and, when
  // there are includes, only the files they match taken.
  std::vector<std::string> exclude_patterns{};
  std::vector<std::string> include_patterns{};
  std::uint64_t max_size = 0;  // 0: no limit
  std::uint64_t min_size = 0;  // 0: no limit
  // Tree mode: nothing is followed. Each directory is an entry of its own
  // (FileKind::Directory) before its contents, and is opened, like every
  // file read later, beneath the open root without following a link on
  // the way. A link is an entry (Symlink, its text verbatim) with links,
  // else left out and counted as skipped.
  bool tree = false;
  bool links = false;
  // With hard_links, each further name of a file with more than one name
  // becomes a HardLink naming the first one handed out.
  bool hard_links = false;
  // With sparse, a regular file with fewer blocks than its size is Sparse
  // (in any mode): it goes as its data extents.
  bool sparse = false;
  // With xattrs, each regular file and (in tree mode) directory gets its
  // extended attributes from the walk, in the namespaces this process may
  // read.
  bool xattrs = false;
};

// The one filter of a walk's patterns and size limits, which the deletion
// on the receiver is also given. Null when it cannot be allocated.
std::shared_ptr<const Filter> scan_filter(const ScanOptions &options);

// The walk a transfer's Config asks for.
ScanOptions scan_options(const Config &config);

// The options are copied. Nothing is opened until the first next().
// Links are followed, so a directory reached under two names is walked
// under both; only a link back to a directory on the path from the root to
// it is not entered (tree mode follows nothing, see ScanOptions). Only
// regular files are taken (FIFOs, sockets and devices are skipped); their
// contents are left OnDisk. Each File's path is
// the root joined with the names below it, in the one normal form of
// path_normalize (what goes on the wire and into the manifest). Null when
// the record cannot be allocated.
DirectoryScannerPtr directory_scanner_create(const std::string &root_directory, const ScanOptions &options);

// Next chunk, closed by the file that pushes its total strictly past the
// budget; null when the walk is over (and forever after).
std::unique_ptr<Chunk> directory_scanner_next(DirectoryScanner &scanner);

// Directories and entries of the tree that were reported, one line each
// naming the path, and left out: unreadable directories (the root
// included), directories whose reading failed part way, entries gone
// before they were listed, paths too long, and the rest of a walk cut
// short for lack of memory. Links that lead nowhere (dangling or looping) do
// not count; a link whose target cannot be looked at does. Above 0, what
// was returned is not the whole tree.
std::size_t directory_scanner_left_out(const DirectoryScanner &scanner);

// Entries left out by rule rather than by failure, not counted in
// left_out: FIFOs, sockets and devices in every mode; links that lead
// nowhere in the default mode; links in tree mode without links.
std::size_t directory_scanner_skipped(const DirectoryScanner &scanner);

// The same kind of chunk stream, walked by worker threads: the root is read
// by the caller of create, its files batched at once, and its subdirectories
// dealt out in contiguous runs to the workers, each walking one
// subdirectory at a time with its own DirectoryScanner. Links, cycles,
// special files, filters and what counts as left out follow exactly the
// rules of the DirectoryScanner: the walk below each subdirectory knows the
// root as its ancestor.
class ParallelScanner;
struct ParallelScannerDeleter {
  void operator()(ParallelScanner *s) const;
};
// Owns a scanner. Releasing it, at any point of the walk, stops and joins
// every worker (also one waiting for room in the result queue) and drops
// the chunks not yet handed out; chunks already returned stay valid.
using ParallelScannerPtr = std::unique_ptr<ParallelScanner, ParallelScannerDeleter>;

// Reads the root, makes the root chunks (each closed by the file that brings
// its total to at least the budget) and starts up to num_threads workers
// (4 when 0 or less), then returns while they run. The options are
// copied. A worker that cannot be
// started ("Could not start a scanner thread" with perror) leaves its
// directories and those of the later workers unwalked, counted as left
// out. Null, after the perror line "Could not open root directory for
// parallel scan", when the root cannot be opened, or when the scanner
// cannot be allocated: the tree was not read, which is not the same as an
// empty tree.
ParallelScannerPtr parallel_scanner_create(const std::string &root_directory, const ScanOptions &options,
                                           int num_threads);

// Next chunk: the root's chunks first, in order, then the workers' chunks as
// they arrive (those of different workers interleave, and no chunk mixes
// two top-level subdirectories). Blocks while workers run and nothing is
// waiting; null once every started worker has finished and everything was
// handed out, and forever after. One consumer thread; create, next,
// left_out and the release belong to that thread.
std::unique_ptr<Chunk> parallel_scanner_next(ParallelScanner &scanner);

// What directory_scanner_left_out counts, summed over the root's read and
// every worker's walks, plus one for each subdirectory that no worker
// walked and one for each worker's walk cut short for lack of memory.
// Complete once next() has returned null; above 0, the chunks were not the
// whole tree.
std::size_t parallel_scanner_left_out(const ParallelScanner &scanner);
// What directory_scanner_skipped counts, summed the same way.
std::size_t parallel_scanner_skipped(const ParallelScanner &scanner);

// Run lengths of the split of dirs subdirectories over threads workers (4
// when 0 or less), in order: one run per worker that starts, none for 0
// directories, never more runs than directories; the first dirs % runs
// runs are one longer. 10 over 4 gives 3, 3, 2, 2.
std::vector<std::size_t> parallel_scanner_runs(std::size_t dirs, int threads);

}  // namespace tarnwell
