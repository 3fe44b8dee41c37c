// The chunk sender both client drivers share: one chunk, as prepare_chunk
// left it, put on the wire.
#pragma once

#include "chunk.hpp"
#include "config.hpp"
#include "file.hpp"
#include "record_writer.hpp"
#include "transfer.hpp"
#include "transport.hpp"

namespace tarnwell {

// Puts one chunk, as prepare_chunk left it (and compress_chunk_ahead, when
// it made frames), on the wire. Its entries (tree mode) go as ENTRY items:
// directories and symbolic links first, in scan order, hard links last;
// they leave the chunk, which keeps its regular files. Those go as one
// batch with -s, else file by file (through the CHECK exchange with
// --incremental, checked in batches when the server took the offer, with
// the signatures in the batch answers and every reply sent at once when it
// pipelines them). Slots that are null are passed over; files skipped are
// reported and their slots cleared. Stops at the first cut or failure. The
// thread that owns the connection calls it.
ChunkSent send_chunk(Client &client, Chunk &chunk, const Config &config);

}  // namespace tarnwell
