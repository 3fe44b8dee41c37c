// The chunk sender both client drivers share: one chunk, as prepare_chunk
// left it, put on the wire.
#pragma once

#include <cstddef>
#include <cstdint>

#include "chunk.hpp"
#include "config.hpp"
#include "file.hpp"
#include "record_writer.hpp"
#include "transfer.hpp"
#include "transport_tcp.hpp"

namespace tarnwell {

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
