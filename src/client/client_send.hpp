// The sequential send driver and the per-chunk sender it shares with the
// threaded pipeline.
#pragma once

#include "chunk.hpp"
#include "config.hpp"
#include "transport_tcp.hpp"

namespace tarnwell {

// One whole transfer: 0 success (or dry run), 1 set-up failure, -1 a failed
// transfer (something did not arrive, or the server did not answer OK).
int send_files(Config &config);

// Puts one chunk on the wire; 0 when every file was handled, -1 at the first
// failure (the stream may then stand inside a message). Files in the stream
// case are read from disk in pieces. Logs nothing itself.
int send_chunk(Client &client, Chunk &chunk, const Config &config);

}  // namespace tarnwell
