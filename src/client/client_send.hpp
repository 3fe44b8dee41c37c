// The sequential send driver and the per-chunk sender it shares with the
// threaded pipeline.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunk.hpp"
#include "config.hpp"
#include "file.hpp"
#include "transport_tcp.hpp"

namespace tarnwell {

// One whole transfer: 0 success (or dry run), 1 set-up failure, -1 a failed
// transfer (something was left out or cut short, or the server did not
// answer OK).
int send_files(Config &config);

// What became of one chunk.
struct [[nodiscard]] ChunkSent {
  std::uint64_t bytes = 0;  // sizes of the files that went out, not of those found unchanged
  std::size_t skipped = 0;  // files left out before any of their record went out (reported)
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
