// The parts every client driver is built from: open_transfer makes the
// connection and the handshake, prepare_chunk settles where each file's
// contents wait, send_chunk (client_send) puts a chunk on the wire, and
// finish_transfer ends the run. send_files composes them in sequence; a
// threaded pipeline composes the same parts.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "config.hpp"
#include "transport_tcp.hpp"

namespace tarnwell {

// One connection to a server, handshake done. Used by one thread at a time;
// destroying it detaches and closes the connection in order.
class Transfer {
 public:
  explicit Transfer(std::unique_ptr<Client> client) : client_(std::move(client)) {}
  ~Transfer() {
    if (client_) client_disconnect(*client_);
  }
  Transfer(const Transfer &) = delete;
  Transfer &operator=(const Transfer &) = delete;

  Client &client() { return *client_; }
  int fd() const { return client_->file_descriptor; }
  // Ends the connection now, with nothing more written: after a record cut
  // short the stream is out of step, and any further byte would be read as
  // part of that record. The peer learns of it at once, even one that has
  // stopped reading.
  void abandon();

 private:
  std::unique_ptr<Client> client_;
};

// The connection with the handshake done, or null after the line that says
// why (the run then ends with status 1). Features not in this build are
// refused before anything is tried.
std::unique_ptr<Transfer> open_transfer(const Config &config);

// Settles once where each file's contents wait (Contents): loaded now when
// they are small enough; left OnDisk above LOAD_LIMIT or under -f; loaded
// after the server's answer under --incremental. A file that cannot be
// loaded is reported, naming it, and dropped from its chunk (slot null).
// Returns how many were dropped.
[[nodiscard]] std::size_t prepare_chunk(Chunk &chunk, const Config &config);
// Compresses, on a few worker threads, the frames of the chunk's files that
// are in memory, for send_chunk to take; files it cannot do are left to be
// compressed as they are sent. The frames take at most the memory of the
// contents they stand for.
void compress_chunk_ahead(Chunk &chunk, const Config &config);
// The bytes prepare_chunk would load into memory for chunk now.
std::uint64_t chunk_load_bytes(const Chunk &chunk, const Config &config);

// The progress line on standard error: at most one a second, each written
// over the last.
class Progress {
 public:
  explicit Progress(bool shown) : shown_(shown) {}
  // Bytes of files that went out (not those found unchanged).
  void sent(std::uint64_t bytes);
  // The last line; "Done." only after a run that succeeded.
  void finish(bool succeeded);

 private:
  double rate(std::chrono::steady_clock::time_point now) const;  // MB/s over fractional seconds

  bool shown_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::time_t last_line_ = 0;
  std::uint64_t total_ = 0;
};

// Ends the run: the manifest (when given), FINISHED and the server's answer,
// then the last progress line. complete says nothing was left out on this
// side. 0 when complete and the server answered OK; -1 otherwise, with the
// line that says why when the server answered ERROR.
[[nodiscard]] int finish_transfer(Transfer &transfer, const std::vector<std::string> *manifest, bool complete,
                                  Progress &progress);

}  // namespace tarnwell
