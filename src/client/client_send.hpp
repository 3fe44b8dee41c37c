// The sequential send driver and the per-chunk sender it shares with the
// threaded pipeline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "config.hpp"
#include "file.hpp"
#include "record_writer.hpp"
#include "transfer.hpp"
#include "transport_tcp.hpp"

namespace tarnwell {

// The directory to scan for a source as given. Paths are sent as scanned,
// and no receiver writes a path with a ".." component, so a source that
// climbs ("../x") is taken by its real, absolute name.
std::string scan_root(const std::string &source);

// The dry-run listing on standard output, from a sequential walk; 0.
int dry_run(const Config &config);

// The manifest to end the transfer with: none without --delete, and none,
// with the line that says why, when unread parts of the source were left
// out, since the receiver would then delete what still exists here.
const std::vector<std::string> *manifest_to_send(const Config &config, const std::vector<std::string> &manifest,
                                                 std::size_t unread);

// After the walk could not read the source root: the line that says what to
// do when the source is no directory at all.
void hint_unreadable_source(const Config &config);

// One whole transfer: 0 success (or dry run), 1 set-up failure, -1 a failed
// transfer (something was left out or cut short, or the server did not
// answer OK). With stats, also what --stats reports.
int send_files(Config &config, TransferStats *stats = nullptr);

// What became of one chunk.
struct [[nodiscard]] ChunkSent {
  std::uint64_t bytes = 0;  // sizes of the files that went out, not of those found unchanged
  std::size_t skipped = 0;  // files left out before any of their record went out (reported)
  std::size_t whole = 0;    // files sent as whole records
  std::size_t delta = 0;    // files sent as deltas
  std::size_t unchanged = 0;
  StageTimes busy;  // the time the call took, by stage
  // Sent: the stream is in step. Cut (reported) or Failed (not logged here):
  // it is not, and the connection must end without another byte.
  RecordResult end = RecordResult::Sent;
};

// Puts one chunk, as prepare_chunk left it, on the wire: as one batch with
// -s, else file by file (through the CHECK exchange with --incremental).
// Slots that are null are passed over; files skipped are reported and
// their slots cleared. Stops at the first cut or failure.
ChunkSent send_chunk(Client &client, Chunk &chunk, const Config &config);

}  // namespace tarnwell
