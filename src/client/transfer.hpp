// The parts every client driver is built from: open_transfer makes the
// connection and the handshake, prepare_chunk settles where each file's
// contents wait, send_chunk (chunk_send) puts a chunk on the wire,
// TransferStats counts what became of it, and finish_transfer ends the run.
// send_files composes them in sequence; a threaded pipeline composes the
// same parts.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "config.hpp"
#include "file.hpp"
#include "record_writer.hpp"
#include "transport.hpp"

namespace tarnwell {

// How a whole run ended; only the client's main turns it into an exit status.
// The formatter reads an attributed enum as a braced list.
// clang-format off
enum class [[nodiscard]] TransferResult {
  Ok,           // everything was sent and the server answered OK (or a dry run listed the whole tree)
  SetupFailed,  // the run could not begin: no connection, no handshake, no room for the pipeline
  Failed,       // something was left out or cut short, or the server did not answer OK
};
// clang-format on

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

  // What the server's report told at the end of the run.
  struct Told {
    std::uint64_t deleted = 0;
    std::uint64_t not_deleted = 0;
    std::uint64_t not_written = 0;
  };

  Client &client() { return *client_; }
  const Told &told() const { return told_; }
  Told &told() { return told_; }
  int fd() const { return client_->file_descriptor; }
  // Ends the connection now, with nothing more written: after a record cut
  // short the stream is out of step, and any further byte would be read as
  // part of that record. The peer learns of it at once, even one that has
  // stopped reading.
  void abandon();

 private:
  std::unique_ptr<Client> client_;
  Told told_;
};

// The connection with the handshake done, or null after the line that says
// why (the run then ends with status 1). Features not in this build are
// refused before anything is tried.
// *unserved (when given) is set when the server lacked an extension the
// options need: a refusal of the run as asked, not a failed connection.
std::unique_ptr<Transfer> open_transfer(const Config &config, bool *unserved = nullptr);

// Settles once where each file's contents wait (Contents): loaded now when
// they are small enough; left OnDisk above LOAD_LIMIT or under -f; loaded
// after the server's answer under --incremental. A file that cannot be
// loaded, or that grew while it was, is reported, naming it, and dropped
// from its chunk (slot null).
// Returns how many were dropped.
[[nodiscard]] std::size_t prepare_chunk(Chunk &chunk, const Config &config);
// Compresses, on a few worker threads, the frames of the chunk's files that
// are in memory, for send_chunk to take; files it cannot do are left to be
// compressed as they are sent. The frames take at most the memory of the
// contents they stand for. It decides, for both drivers, whether frames are
// made ahead at all: only with compression, and only when every loaded file
// goes out as a record of its own (neither --incremental, where a file may be
// found unchanged, nor -s, whose batch is compressed whole).
void compress_chunk_ahead(Chunk &chunk, const Config &config);
// The bytes prepare_chunk would load into memory for chunk now.
std::uint64_t chunk_load_bytes(const Chunk &chunk, const Config &config);

// The stages whose busy time --stats reports. Work done while bytes stream
// to the connection (a large file read or compressed in pieces as it goes)
// counts as Send; so do connecting and the end of the transfer.
enum class Stage { Scan, Load, Compress, Delta, Send };
inline constexpr std::size_t STAGE_COUNT = 5;
inline constexpr unsigned stage_bit(Stage s) { return 1u << static_cast<unsigned>(s); }
inline constexpr unsigned ALL_STAGES = (1u << STAGE_COUNT) - 1;

// Seconds one thread spent in each stage.
struct StageTimes {
  std::array<double, STAGE_COUNT> seconds{};
  double &operator[](Stage s) { return seconds[static_cast<std::size_t>(s)]; }
  double operator[](Stage s) const { return seconds[static_cast<std::size_t>(s)]; }
  StageTimes &operator+=(const StageTimes &other);
};

// Adds the time from its making to its end to one stage of times.
class StageTimer {
 public:
  StageTimer(StageTimes &times, Stage stage) : slot_(times[stage]) {}
  ~StageTimer() { slot_ += std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count(); }
  StageTimer(const StageTimer &) = delete;
  StageTimer &operator=(const StageTimer &) = delete;

 private:
  double &slot_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

// What became of one chunk given to send_chunk.
struct [[nodiscard]] ChunkSent {
  std::uint64_t bytes = 0;  // sizes of the files that went out, not of those found unchanged
  std::size_t skipped = 0;  // files left out before any of their record went out (reported)
  std::size_t whole = 0;    // files sent as whole records
  std::size_t delta = 0;    // files sent as deltas
  std::size_t unchanged = 0;
  std::size_t entries = 0;          // directories and links sent as entries
  std::size_t above_delta_max = 0;  // of whole, files a --delta run sent whole for their size
  StageTimes busy;                  // the time the call took, by stage
  // The server answered before the chunk's end (end is then Failed, with
  // the stream in step): transfer_fail_chunk reads why.
  bool answered_early = false;
  // Sent: the stream is in step. Cut (reported) or Failed (not logged here):
  // it is not, and the connection must end without another byte.
  RecordResult end = RecordResult::Sent;
};

// What --stats reports at the end of a run.
struct TransferStats {
  bool ran = false;  // a connection was made: there is something to report
  std::uint64_t scanned = 0;
  std::uint64_t sent_whole = 0;  // files sent as whole records (batches included)
  std::uint64_t sent_delta = 0;
  std::uint64_t unchanged = 0;
  std::uint64_t left_out = 0;    // files, and parts of the tree the walk could not read, reported and not sent
  std::uint64_t bytes_read = 0;  // contents of the files sent, read from the source
  std::uint64_t wire_sent = 0;   // bytes the connection moved each way
  std::uint64_t wire_received = 0;
  std::uint64_t above_delta_max = 0;  // files a --delta run sent whole for their size
  // From the server's report, when it sent one (deletions_told).
  bool deletions_told = false;
  std::uint64_t deleted = 0;
  std::uint64_t not_deleted = 0;
  double elapsed = 0;  // seconds, from the start of the run to its end
  struct Thread {
    const char *name;  // null for the one thread of the sequential driver
    unsigned stages;   // stage_bit()s of the stages this thread runs
    StageTimes busy;
  };
  std::vector<Thread> threads;

  // Counts one chunk's files (its busy time is the driver's to place).
  // False when the chunk did not go out in step: the run must then end
  // through transfer_fail_chunk.
  [[nodiscard]] bool add(const ChunkSent &sent);
};

// The summary, in a fixed form (README, usage):
//   Stats:
//     files:    <n> scanned, <n> sent whole, <n> sent as delta, <n> unchanged, <n> left out
//     bytes:    <n> read, <n> sent, <n> received, ratio <x.xx> (read/sent)
//     deleted:  <n> deleted, <n> not deleted   (under --delete, from a server that reports them)
//     elapsed:  <s.sss> s
//     busy:     scan <s.sss> s, load ..., compress ..., delta ..., send ...
// With several threads, one busy line each: "busy:     <name> thread: <stage> <s.sss> s, ...".
void stats_print(std::FILE *out, const TransferStats &stats);

// The progress line: after a chunk that went out, at most one a wall-clock
// second, each written over the last with a leading carriage return (the
// same in a pipe). Only the thread that sends calls it.
class Progress {
 public:
  explicit Progress(bool shown, std::FILE *out = stderr) : shown_(shown), out_(out) {}
  // After a chunk that went out: bytes of its files that went out (not those
  // found unchanged). now is the second by the wall clock.
  void sent(std::uint64_t bytes, std::time_t now = std::time(nullptr));
  // The last line; "Done." only after a run that succeeded.
  void finish(bool succeeded);

 private:
  double rate(std::chrono::steady_clock::time_point now) const;  // MB/s over fractional seconds

  bool shown_;
  std::FILE *out_;
  std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
  std::time_t last_line_ = 0;
  std::uint64_t total_ = 0;
};

// After the server failed the transfer or ended the connection: the line
// that says what to do when the destination's form is the likely cause
// (none for an SSH destination, whose server has no --root).
void hint_destination_refused(const Config &config);

// At the end of a run whose walk skipped entries by rule (the scanner's
// skipped count): the one line that says how many, naming --links and
// --mirror where they would have taken links. Nothing when skipped is 0.
void report_skipped_entries(std::size_t skipped, const Config &config);

// Under --delete, after a run that ended before its manifest could be sent:
// the line that says nothing was deleted on the receiver.
void report_deletion_skipped(const Config &config);

// Ends a run after a chunk that did not go out in step: the one line that
// says so (a cut has already been named with its file), the hint, the line
// that says deletion was skipped; then the connection is abandoned and the
// last progress line written.
void transfer_fail_chunk(Transfer &transfer, const ChunkSent &sent, Progress &progress, const Config &config);

// Under the report extension: whether the server has answered before
// FINISHED, which it does once nothing more can be written. One poll of the
// connection, cheap enough between chunks; false without the extension.
bool transfer_answered_early(Transfer &transfer);
// Ends a run whose server answered early: reads its report and prints it,
// then the last progress line. Always Failed.
TransferResult transfer_finish_early(Transfer &transfer, Progress &progress, const Config &config);
// Copies what the server's report told into stats.
void transfer_add_told(Transfer &transfer, const Config &config, TransferStats *stats);

// Ends the run: the manifest (when given), FINISHED and the server's answer,
// then the last progress line. complete says nothing was left out on this
// side. Ok when complete and the server answered OK; Failed otherwise, with
// the line that says why when the server answered ERROR. A report with the
// answer is printed: each file not written or not deleted on standard error,
// each deletion on standard output under -v or -i ("deleting PATH").
TransferResult finish_transfer(Transfer &transfer, const std::vector<std::string> *manifest, bool complete,
                               Progress &progress, const Config &config);

}  // namespace tarnwell
