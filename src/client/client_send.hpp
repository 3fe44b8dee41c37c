// The sequential send driver, and the pieces of a run the threaded pipeline
// shares with it (scan root, dry run, manifest, hints).
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "config.hpp"
#include "transfer.hpp"

namespace tarnwell {

// The directory to scan for a source as given. Paths are sent as scanned,
// and no receiver writes a path with a ".." component, so a source that
// climbs ("../x") is taken by its real, absolute name.
std::string scan_root(const std::string &source);

// The dry-run listing on standard output, from a sequential walk, each name
// escaped for the terminal. Failed when the listing is not the whole tree.
// Under --incremental or --delete (Capability::DryRun wanted) it asks the
// server: the batched check of every file and the manifest, which the
// server answers without writing or deleting anything; then it lists what
// would be sent (whole, as a delta, metadata only) and what would be
// deleted, with -i one line each with its change code:
//   send PATH | delta PATH | meta PATH | deleting PATH
// SetupFailed when no connection or handshake was made.
TransferResult dry_run(const Config &config);

// The manifest to end the transfer with: none without --delete, and none,
// with the line that says why, when unread parts of the source were left
// out, since the receiver would then delete what still exists here.
const std::vector<std::string> *manifest_to_send(const Config &config, const std::vector<std::string> &manifest,
                                                 std::size_t unread);

// Under Capability::Filters, after the manifest's entries: the path at
// which the source's entries begin and the filters in their wire form
// (see receive_manifest). False when they cannot be made or sent.
bool send_manifest_rules(int fd, const Config &config);

// After the walk could not read a source's root: the line that says what
// to do when the source is neither a directory nor a regular file.
void hint_unreadable_source(const std::string &source);

// The sources a run walks, in order, on its one connection: those given
// (Config::sources), else the one of send_directory. Each is rebuilt
// beneath the destination as it would be alone.
std::vector<std::string> run_sources(const Config &config);

// One whole transfer (or the dry run). SetupFailed when no connection or
// handshake was made. With stats, also what --stats reports.
TransferResult send_files(Config &config, TransferStats *stats = nullptr);

}  // namespace tarnwell
