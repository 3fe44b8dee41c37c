// The chunk sender both drivers share: a chunk, as prepare_chunk left it,
// goes out as whole records, through the CHECK exchange (one file at a
// time, or checked in batches), or as one CHUNK batch.
//
// Files above LOAD_LIMIT never enter memory whole. They are copied by the
// kernel, or read from disk in fixed pieces and passed through the framing
// layer or a streaming compressor, so the client's memory stays near one
// chunk's budget however large the files are.
//
// A file is opened, and its payload made ready, before any byte of its
// record goes out: one that cannot be read is left out whole and the run
// goes on. Once a record has begun, a file that can no longer give what was
// announced cuts it, and the transfer ends there.

#include "chunk_send.hpp"

#include <setjmp.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "check.hpp"
#include "chunk.hpp"
#include "compression.hpp"
#include "config.hpp"
#include "data.hpp"
#include "delta.hpp"
#include "entry.hpp"
#include "file.hpp"
#include "log.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "transfer.hpp"
#include "transport.hpp"
#include "utils.hpp"

namespace tarnwell {
namespace {

// How often a chunk looks for the server's early answer: after records
// that together hold this many bytes, each counted with EARLY_LOOK_RECORD
// more, so that a run of small files is looked after too. One poll each.
constexpr std::uint64_t EARLY_LOOK_BYTES = 1u << 20;
constexpr std::uint64_t EARLY_LOOK_RECORD = 4096;

// What became of one file.
// The formatter reads an attributed enum as a braced list.
// clang-format off
enum class [[nodiscard]] Outcome { Sent, SentDelta, Unchanged, Skipped, Cut, Failed };
// clang-format on

// A file of a --delta run sent whole because it is above --delta-max: a
// line naming it, or, under --stats, a count for the end of the run.
void note_above_delta_max(const File &file, const Config &config, ChunkSent &sent) {
  ++sent.above_delta_max;
  if (config.show_stats) return;
  std::fprintf(stderr,
               "Note: %s (%llu bytes) went whole: it is above --delta-max (%llu bytes); a larger --delta-max lets "
               "it go as a delta\n",
               escape_name(file.path).c_str(), static_cast<unsigned long long>(file.data->size),
               static_cast<unsigned long long>(config.delta_max_file_size));
}

Outcome outcome_of(RecordResult r) {
  switch (r) {
    case RecordResult::Sent:
      return Outcome::Sent;
    case RecordResult::Skipped:
      return Outcome::Skipped;
    case RecordResult::Cut:
      return Outcome::Cut;
    case RecordResult::Failed:
      break;
  }
  return Outcome::Failed;
}

// The line for a file left out before its record began (its cause, if
// any, already printed).
Outcome skip(const File &file, const std::string &cause = {}) {
  const std::string name = escape_name(file.path);
  if (cause.empty())
    log_message(LOG_LEVEL_ERROR, "Failed to load file data: %s", name.c_str());
  else
    log_message(LOG_LEVEL_ERROR, "Failed to load file data: %s: %s", name.c_str(), cause.c_str());
  return Outcome::Skipped;
}

// The payload of the file's record, from memory or from the open file in,
// under the record's compression rule; in the chunk's shared stream, where
// the server takes one, for contents in memory.
std::optional<RecordPayload> ready_payload(const File &file, int in, int level, SharedStreamEncoder *stream,
                                           std::string *cause, StageTimes &busy) {
  // In a shared stream every payload is coded, whatever its name: copies of
  // an already-compressed file still match each other there.
  const bool exempt = compression_should_skip(file.path);
  switch (file.contents) {
    case Contents::InMemory: {
      // Contents in memory are compressed here, unless a frame was made ahead.
      std::optional<StageTimer> timer;
      if (level > 0) timer.emplace(busy, Stage::Compress);
      if (stream) return RecordPayload::shared(file, *stream, level, cause);
      return RecordPayload::memory(file, level, cause);
    }
    case Contents::OnDisk:
      if (stream) {
        std::optional<RecordPayload> p = exempt
                                             ? RecordPayload::raw_frame(in, file.data->size)
                                             : RecordPayload::compressed_from_disk(in, file.data->size, level, cause);
        if (p) return std::move(*p).with_own_frame_head(file.data->size);
        return p;
      }
      if (level > 0 && !exempt) return RecordPayload::compressed_from_disk(in, file.data->size, level, cause);
      return RecordPayload::disk(in, file.data->size);
    case Contents::LoadAfterCheck:
      break;
  }
  *cause = "its contents were not read";
  return std::nullopt;
}

// Whether the contents are still to be read from the file itself.
bool read_from_disk(const File &file) { return file.contents != Contents::InMemory; }

// Reads contents left for after the server's answer.
bool read_contents(File &file, int in, std::string *cause, StageTimes &busy) {
  StageTimer timer(busy, Stage::Load);
  return file_read_contents(file, in, cause) && !file_grew(in, file.data->size, cause);
}

// STATUS_NEXT and one whole record with its path.
Outcome send_whole(int fd, File &file, const Config &config, int level, SharedStreamEncoder *stream, StageTimes &busy) {
  UniqueFd in;
  if (read_from_disk(file)) {
    in = file_open_contents(file);
    if (in.get() < 0) return skip(file);
  }
  std::string cause;
  if (file.contents == Contents::LoadAfterCheck && !read_contents(file, in.get(), &cause, busy))
    return skip(file, cause);
  std::optional<RecordPayload> payload = ready_payload(file, in.get(), level, stream, &cause, busy);
  if (!payload) return skip(file, cause);
  if (!send_status(fd, STATUS_NEXT)) return Outcome::Failed;
  return outcome_of(file_send_record(fd, file, config.use_metadata, true, *payload));
}

// The client's reply to a signature.
// The formatter reads an attributed enum as a braced list.
// clang-format off
enum class [[nodiscard]] DeltaReply {
  Sent,      // the delta (and metadata) went out: the file is done
  Declined,  // STATUS_NEXT went out: the whole record follows
  Failed,
};
// clang-format on

// A compressed delta up to this size is made in memory; a larger one goes
// through a spool, so that memory never holds a second copy of it. The
// spool compresses on this thread alone: the file being sent is already in
// memory, and the workers' buffers would add half as much again.
constexpr std::uint64_t DELTA_SPOOL_SIZE = PAYLOAD_PIECE;

// The serialized delta written as it is made: straight into the
// connection, or with compression into a spool first, since its frame's
// length goes before it.
bool send_delta_payload(int fd, const Delta &delta, const Config &config, StageTimes &busy, int source) {
  const std::uint64_t size = delta_wire_size(delta);
  if (!config.use_compression) {
    return send_status(fd, STATUS_DELTA_DATA) && send_u64(fd, size) &&
           delta_write(
               delta, [fd](const std::uint8_t *p, std::size_t n) { return send_n_data(fd, p, n); }, source);
  }
  if (size <= DELTA_SPOOL_SIZE) {
    std::unique_ptr<Data> payload = delta_serialize(delta);
    if (!payload) return false;
    {
      StageTimer timer(busy, Stage::Compress);
      payload = data_compress(*payload, config.compression_level);
    }
    return payload && send_status(fd, STATUS_DELTA_DATA) && send_data(fd, *payload);
  }
  std::unique_ptr<CompressedSpool> spool = CompressedSpool::create(config.compression_level, size, false);
  if (!spool) return false;
  {
    StageTimer timer(busy, Stage::Compress);
    if (!delta_write(
            delta, [&spool](const std::uint8_t *p, std::size_t n) { return spool->write(p, n); }, source) ||
        !spool->finish())
      return false;
  }
  return send_status(fd, STATUS_DELTA_DATA) && spool->send(fd);
}

// Sends a computed delta (or declines it when it is not worth sending).
// Its literal bytes may be borrowed from the file's contents, or read from
// source, the open file. With hashed (the partial extension) the file's
// hash (whole_hash) follows, for the receiver to check what it rebuilt.
DeltaReply send_computed_delta(int fd, const File &file, std::unique_ptr<Delta> delta, std::uint32_t bs,
                               const Config &config, StageTimes &busy, bool hashed, const std::uint8_t *whole_hash,
                               int source = -1) {
  const std::uint64_t size = file.data->size;
  if (delta) delta_join_matches(*delta, bs);
  if (!delta || !delta_is_worthwhile(delta.get(), size) || (hashed && !whole_hash))
    return send_status(fd, STATUS_NEXT) ? DeltaReply::Declined : DeltaReply::Failed;
  if (!send_delta_payload(fd, *delta, config, busy, source)) return DeltaReply::Failed;
  delta.reset();
  if (config.use_metadata && !metadata_send(fd, file.metadata.get())) return DeltaReply::Failed;
  if (hashed && !send_buffer(fd, whole_hash, DELTA_FILE_HASH_SIZE)) return DeltaReply::Failed;
  return DeltaReply::Sent;
}

DeltaReply send_delta(int fd, const File &file, const DeltaSignature &sig, const Config &config, StageTimes &busy,
                      bool hash_file) {
  std::unique_ptr<Delta> delta;
  std::uint8_t whole[DELTA_FILE_HASH_SIZE];
  bool hashed = false;
  {
    // The literals point into the contents, which outlive the delta.
    StageTimer timer(busy, Stage::Delta);
    delta = delta_compute(file.data->bytes(), file.data->size, sig, sig.block_size, nullptr, DeltaLiterals::Borrowed);
    if (hash_file) {
      DeltaFileHash hash;
      hashed = hash.update(file.data->bytes(), file.data->size) && hash.finish(whole);
    }
  }
  return send_computed_delta(fd, file, std::move(delta), sig.block_size, config, busy, hash_file,
                             hashed ? whole : nullptr);
}

// A file on disk is mapped a segment at a time, so memory holds one
// segment and the literal bytes, never the whole file. A match cannot
// straddle two segments: at most a block per segment goes as literal.
constexpr std::uint64_t DELTA_SEGMENT = 16u << 20;
// Past this many literal bytes held, the literals of a delta of a file on
// disk are read from the file again as they are sent, so that the literals
// and a segment together stay within the load limit, as a file in memory
// does.
constexpr std::uint64_t DELTA_LITERAL_LIMIT = LOAD_LIMIT - DELTA_SEGMENT;

// The segment being searched, for the handler of SIGBUS: a file cut short
// under its mapping faults there instead of reading.
thread_local sigjmp_buf *mapped_read_guard = nullptr;

void on_sigbus(int sig, siginfo_t *, void *) {
  if (sigjmp_buf *guard = mapped_read_guard) siglongjmp(*guard, 1);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
}

bool guard_mapped_reads() {
  static const bool installed = [] {
    struct sigaction sa {};
    sa.sa_sigaction = on_sigbus;
    sa.sa_flags = SA_SIGINFO | SA_NODEFER;
    sigemptyset(&sa.sa_mask);
    return ::sigaction(SIGBUS, &sa, nullptr) == 0;
  }();
  return installed;
}

// The delta of one mapped segment; *cut when the file shrank under it.
std::unique_ptr<Delta> segment_delta(const std::uint8_t *p, std::uint64_t n, const DeltaSignature &sig,
                                     std::uint32_t bs, bool *cut) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 1) != 0) {
    mapped_read_guard = nullptr;
    *cut = true;
    return nullptr;
  }
  mapped_read_guard = &guard;
  std::unique_ptr<Delta> d = delta_compute(p, n, sig, bs);
  mapped_read_guard = nullptr;
  return d;
}

// Hashes a mapped segment; *cut when the file shrank under it.
void segment_hash(const std::uint8_t *p, std::uint64_t n, DeltaFileHash &hash, bool *cut) {
  sigjmp_buf guard;
  if (sigsetjmp(guard, 1) != 0) {
    mapped_read_guard = nullptr;
    *cut = true;
    return;
  }
  mapped_read_guard = &guard;
  hash.update(p, static_cast<std::size_t>(n));
  mapped_read_guard = nullptr;
}

enum class DiskDelta { Made, NotWorth, Cut };

// The delta of size bytes of the open file in, built from mapped segments.
// With hash, the file's bytes are hashed too, from the same segments.
DiskDelta delta_from_disk(int in, std::uint64_t size, const DeltaSignature &sig, std::uint32_t bs,
                          std::unique_ptr<Delta> *out, std::string *cause, DeltaFileHash *hash) {
  struct stat before;
  if (!guard_mapped_reads() || ::fstat(in, &before) != 0 || static_cast<std::uint64_t>(before.st_size) != size)
    return DiskDelta::NotWorth;
  auto whole = std::make_unique<Delta>();
  whole->new_file_size = size;
  std::uint64_t literal = 0;
  for (std::uint64_t at = 0; at < size; at += DELTA_SEGMENT) {
    const std::uint64_t n = std::min(DELTA_SEGMENT, size - at);
    void *map = ::mmap(nullptr, n, PROT_READ, MAP_PRIVATE, in, static_cast<off_t>(at));
    if (map == MAP_FAILED) return DiskDelta::NotWorth;
    ::madvise(map, n, MADV_SEQUENTIAL);
    bool cut = false;
    std::unique_ptr<Delta> part = segment_delta(static_cast<const std::uint8_t *>(map), n, sig, bs, &cut);
    if (!cut && part && hash) segment_hash(static_cast<const std::uint8_t *>(map), n, *hash, &cut);
    ::munmap(map, n);
    if (cut) {
      *cause = "it was cut short while it was read";
      return DiskDelta::Cut;
    }
    if (!part) return DiskDelta::NotWorth;
    std::uint64_t pos = at;
    for (DeltaInstruction &instr : part->instructions) {
      if (instr.type == DELTA_INSTR_LITERAL) {
        literal += instr.length;
        if (literal > DELTA_LITERAL_LIMIT) {
          instr.data.reset();
          instr.borrowed = nullptr;
          instr.source_offset = pos;
        }
      }
      pos += instr.length;
      whole->instructions.push_back(std::move(instr));
    }
    whole->delta_size += part->delta_size;
  }
  whole->instruction_count = static_cast<std::uint32_t>(whole->instructions.size());
  struct stat after;
  if (::fstat(in, &after) != 0 || after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
      after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
    *cause = "it changed while it was read";
    return DiskDelta::Cut;
  }
  *out = std::move(whole);
  return DiskDelta::Made;
}

// The reply to a check answered "metadata only": the file's contents are
// the server's already, so they are neither read nor counted.
Outcome send_metadata_only(int fd, const File &file) {
  return entry_send_metadata_only(fd, file) ? Outcome::Unchanged : Outcome::Failed;
}

// Files left out once the server waits for them: STATUS_OK says so where
// the exchange allows it (a pipelined batch), else the file is cut.
Outcome leave_or_cut(int fd, const File &file, const std::string &cause, bool may_leave) {
  if (!may_leave) {
    file_report_cut(file.path, cause);
    return Outcome::Cut;
  }
  (void)skip(file, cause);
  return send_status(fd, STATUS_OK) ? Outcome::Skipped : Outcome::Failed;
}

// How a file goes once the server waits for it.
struct ReplyWay {
  int level = 0;
  SharedStreamEncoder *stream = nullptr;  // the shared payload stream, under -c
  bool hash_file = false;                 // a delta carries the file's hash (the partial extension)
  int control_level = 0;                  // > 0: a pipelined batch's items go compressed at it
};

// What follows once the server waits for the file: a delta against sig
// when there is one and it is worth it, else the whole record without its
// path (behind STATUS_NEXT when announce, or when a delta was declined).
// The search runs with the signature's own block size.
Outcome reply_to_check(int fd, File &file, int in, std::unique_ptr<DeltaSignature> sig, const Config &config,
                       const ReplyWay &way, bool announce, bool may_leave, StageTimes &busy) {
  std::string cause;
  if (file.contents == Contents::LoadAfterCheck && !read_contents(file, in, &cause, busy))
    return leave_or_cut(fd, file, cause, may_leave);
  if (sig) {
    // Contents in memory are searched there; a file left on disk is
    // searched through a mapping, up to the delta size limit.
    DeltaReply reply = DeltaReply::Declined;
    if (config.use_delta && file.contents == Contents::InMemory) {
      reply = send_delta(fd, file, *sig, config, busy, way.hash_file);
    } else if (config.use_delta && (file.data->size <= config.delta_max_file_size || way.hash_file)) {
      // Above --delta-max a server signs only a partial it keeps.
      std::unique_ptr<Delta> delta;
      DiskDelta made;
      std::optional<DeltaFileHash> hash;
      if (way.hash_file) hash.emplace();
      std::uint8_t whole[DELTA_FILE_HASH_SIZE];
      {
        StageTimer timer(busy, Stage::Delta);
        made = delta_from_disk(in, file.data->size, *sig, sig->block_size, &delta, &cause, hash ? &*hash : nullptr);
      }
      switch (made) {
        case DiskDelta::Cut:
          return leave_or_cut(fd, file, cause, may_leave);
        case DiskDelta::NotWorth:
        case DiskDelta::Made:
          break;
      }
      const bool hashed = hash && made == DiskDelta::Made && hash->finish(whole);
      reply = send_computed_delta(fd, file, std::move(delta), sig->block_size, config, busy, way.hash_file,
                                  hashed ? whole : nullptr, in);
    } else if (!send_status(fd, STATUS_NEXT)) {
      return Outcome::Failed;
    }
    switch (reply) {
      case DeltaReply::Sent:
        return Outcome::SentDelta;
      case DeltaReply::Failed:
        return Outcome::Failed;
      case DeltaReply::Declined:
        break;
    }
    sig.reset();
  } else if (announce) {
    std::optional<RecordPayload> payload = ready_payload(file, in, way.level, way.stream, &cause, busy);
    if (!payload) return leave_or_cut(fd, file, cause, may_leave);
    if (!send_status(fd, STATUS_NEXT)) return Outcome::Failed;
    return outcome_of(file_send_record(fd, file, config.use_metadata, false, *payload));
  }
  std::optional<RecordPayload> payload = ready_payload(file, in, way.level, way.stream, &cause, busy);
  if (!payload) {
    file_report_cut(file.path, cause);
    return Outcome::Cut;
  }
  return outcome_of(file_send_record(fd, file, config.use_metadata, false, *payload));
}

// The CHECK exchange for one file and whatever follows it. The file is
// opened first, so one that cannot be read is left out before the server
// hears of it (or, with may_leave, said to be left); its contents are read
// only once the server asks for them.
Outcome send_incremental(int fd, File &file, const Config &config, bool with_metadata, const ReplyWay &way,
                         bool may_leave, StageTimes &busy) {
  UniqueFd in;
  if (read_from_disk(file)) {
    in = file_open_contents(file);
    if (in.get() < 0) return may_leave ? leave_or_cut(fd, file, {}, true) : skip(file);
  }
  std::unique_ptr<DeltaSignature> sig;
  switch (incremental_check(fd, file, with_metadata, &sig)) {
    case CheckAnswer::Failed:
      return Outcome::Failed;
    case CheckAnswer::Unchanged:
      return Outcome::Unchanged;
    case CheckAnswer::MetadataOnly:
      return send_metadata_only(fd, file);
    case CheckAnswer::WantWhole:
    case CheckAnswer::Signature:
      break;
  }
  // The server now waits for this file: whatever goes wrong from here on
  // cuts it.
  return reply_to_check(fd, file, in.get(), std::move(sig), config, way, false, false, busy);
}

// The reply to one answer of a pipelined batch other than Unchanged; the
// server waits for one for every such item, in item order.
Outcome send_batch_reply(int fd, File &file, BatchAnswer answer, std::unique_ptr<DeltaSignature> sig,
                         const Config &config, bool with_metadata, const ReplyWay &way, StageTimes &busy) {
  switch (answer) {
    case BatchAnswer::Unchanged:
      return Outcome::Unchanged;
    case BatchAnswer::MetadataOnly:
      return send_metadata_only(fd, file);
    case BatchAnswer::WantCheck:
      return send_incremental(fd, file, config, with_metadata, way, true, busy);
    case BatchAnswer::WantWhole:
    case BatchAnswer::Signature:
      break;
  }
  UniqueFd in;
  if (read_from_disk(file)) {
    in = file_open_contents(file);
    if (in.get() < 0) return leave_or_cut(fd, file, {}, true);
  }
  return reply_to_check(fd, file, in.get(), std::move(sig), config, way, true, true, busy);
}

// A batch entry: its file and, for contents on disk, the open file.
struct BatchEntry {
  File *file;
  UniqueFd in;
};

// The entries of a batch, every file on disk opened; those that cannot be
// are left out of the batch.
std::vector<BatchEntry> open_entries(Chunk &chunk, ChunkSent *sent) {
  std::vector<BatchEntry> entries;
  for (auto &slot : chunk.items) {
    if (!slot) continue;
    BatchEntry e{slot.get(), UniqueFd()};
    if (read_from_disk(*slot)) {
      e.in = file_open_contents(*slot);
      if (e.in.get() < 0) {
        (void)skip(*slot);
        slot.reset();
        ++sent->skipped;
        continue;
      }
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

std::optional<RecordPayload> entry_payload(const BatchEntry &e, std::string *cause, StageTimes &busy) {
  return ready_payload(*e.file, e.in.get(), 0, nullptr, cause, busy);
}

// The bytes of an entry before its contents.
Bytes entry_head(const File &file, bool use_metadata, std::size_t *size) {
  *size = static_cast<std::size_t>(chunk_entry_head_size(file, use_metadata));
  Bytes head = bytes_alloc(*size);
  if (!head) return head;
  ByteWriter w(head.get(), *size);
  chunk_write_entry_head(w, file, use_metadata);
  return head;
}

// An uncompressed batch that holds files on disk goes out entry by entry
// behind its computed length: a file that fails then cuts the batch.
void send_streamed_batch(int fd, std::vector<BatchEntry> &entries, const Config &config, ChunkSent *sent) {
  std::uint64_t total = 0;
  for (const BatchEntry &e : entries) total += chunk_entry_size(*e.file, config.use_metadata);
  if (!send_status(fd, STATUS_CHUNK) || !send_u64(fd, total)) {
    sent->end = RecordResult::Failed;
    return;
  }
  for (const BatchEntry &e : entries) {
    std::size_t head_size = 0;
    Bytes head = entry_head(*e.file, config.use_metadata, &head_size);
    std::string cause;
    std::optional<RecordPayload> payload = head ? entry_payload(e, &cause, sent->busy) : std::nullopt;
    if (!payload) {
      file_report_cut(e.file->path, head ? cause : "out of memory");
      sent->end = RecordResult::Cut;
      return;
    }
    if (!send_n_data(fd, head.get(), head_size)) {
      sent->end = RecordResult::Failed;
      return;
    }
    sent->end = payload->send(fd, e.file->path);
    if (sent->end != RecordResult::Sent) return;
    sent->bytes += e.file->data->size;
    ++sent->whole;
  }
}

// A compressed batch that holds files on disk is built in a spool first, so
// a file that cannot be read whole is left out and the batch built again.
void send_spooled_batch(int fd, std::vector<BatchEntry> &entries, const Config &config, bool wide, ChunkSent *sent) {
  for (;;) {
    std::uint64_t total = 0;
    for (const BatchEntry &e : entries) total += chunk_entry_size(*e.file, config.use_metadata);
    std::unique_ptr<CompressedSpool> spool = CompressedSpool::create(config.compression_level, total, true, wide);
    if (!spool) {
      log_message(LOG_LEVEL_ERROR, "Failed to compress chunk");
      sent->skipped += entries.size();
      return;
    }
    std::size_t failed = entries.size();
    std::string cause;
    for (std::size_t i = 0; i < entries.size() && failed == entries.size(); ++i) {
      std::size_t head_size = 0;
      Bytes head = entry_head(*entries[i].file, config.use_metadata, &head_size);
      // The spool compresses what it is fed.
      StageTimer timer(sent->busy, Stage::Compress);
      std::optional<RecordPayload> payload = head ? entry_payload(entries[i], &cause, sent->busy) : std::nullopt;
      if (!payload || !spool->write(head.get(), head_size) || !payload->feed(*spool, &cause)) failed = i;
    }
    if (failed == entries.size() && spool->finish()) {
      if (!send_status(fd, STATUS_CHUNK) || !spool->send(fd)) {
        sent->end = RecordResult::Failed;
        return;
      }
      for (const BatchEntry &e : entries) sent->bytes += e.file->data->size;
      sent->whole += entries.size();
      return;
    }
    if (failed == entries.size()) {
      log_message(LOG_LEVEL_ERROR, "Failed to compress chunk");
      sent->skipped += entries.size();
      return;
    }
    (void)skip(*entries[failed].file, cause);
    entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(failed));
    ++sent->skipped;
  }
}

// One CHUNK batch: built whole in memory when every file is there, else
// streamed from the files. wide: its frame's window spans it.
void send_chunk_batch(int fd, Chunk &chunk, const Config &config, bool wide, ChunkSent *sent) {
  std::vector<BatchEntry> entries = open_entries(chunk, sent);
  bool in_memory = true;
  for (const BatchEntry &e : entries) in_memory = in_memory && !read_from_disk(*e.file);
  if (!in_memory) {
    if (config.use_compression)
      send_spooled_batch(fd, entries, config, wide, sent);
    else
      send_streamed_batch(fd, entries, config, sent);
    return;
  }
  std::unique_ptr<Data> batch;
  if (config.use_compression) {
    StageTimer timer(sent->busy, Stage::Compress);
    batch = chunk_compress(chunk, config.compression_level, config.use_metadata, wide);
  } else {
    batch = chunk_serialize(chunk, config.use_metadata);
  }
  if (!batch) {
    for (const BatchEntry &e : entries)
      log_message(LOG_LEVEL_ERROR, "Could not build the batch holding %s", escape_name(e.file->path).c_str());
    sent->skipped += entries.size();
    return;
  }
  if (!send_status(fd, STATUS_CHUNK) || !send_data(fd, *batch)) {
    sent->end = RecordResult::Failed;
    return;
  }
  for (const BatchEntry &e : entries) sent->bytes += e.file->data->size;
  sent->whole += entries.size();
}

// Under -i, the line of a file that went out, in the dry run's codes.
void itemize(const File &file, Outcome o, bool metadata_only) {
  const char *code = o == Outcome::Sent                         ? "send"
                     : o == Outcome::SentDelta                  ? "delta"
                     : metadata_only && o == Outcome::Unchanged ? "meta"
                                                                : nullptr;
  if (code) std::printf("%s %s\n", code, escape_name(file.path).c_str());
}

// What became of each file of a chunk, counted in sent, and the early
// answer of a server that can write nothing more: under the report
// extension it is looked for at a record's end, every so many bytes.
class OutcomeCounter {
 public:
  OutcomeCounter(int fd, const Config &config, bool watch, ChunkSent &sent)
      : fd_(fd), config_(config), watch_(watch), sent_(sent) {}

  // Counts what became of the file in slot; false when the chunk stops there.
  bool count(Outcome o, std::unique_ptr<File> &slot, std::uint64_t size, bool metadata_only) {
    if (config_.itemize_changes) itemize(*slot, o, metadata_only);
    switch (o) {
      case Outcome::Sent:
        sent_.bytes += size;
        ++sent_.whole;
        if (config_.use_delta && size > config_.delta_max_file_size) note_above_delta_max(*slot, config_, sent_);
        break;
      case Outcome::SentDelta:
        sent_.bytes += size;
        ++sent_.delta;
        break;
      case Outcome::Unchanged:
        ++sent_.unchanged;
        break;
      case Outcome::Skipped:
        slot.reset();
        ++sent_.skipped;
        break;
      case Outcome::Cut:
        sent_.end = RecordResult::Cut;
        return false;
      case Outcome::Failed:
        sent_.end = RecordResult::Failed;
        return false;
    }
    if (watch_ && (since_look_ += size + EARLY_LOOK_RECORD) >= EARLY_LOOK_BYTES) {
      since_look_ = 0;
      if (connection_readable(fd_)) {
        sent_.answered_early = true;
        sent_.end = RecordResult::Failed;
        return false;
      }
    }
    return true;
  }

 private:
  int fd_;
  const Config &config_;
  bool watch_;
  ChunkSent &sent_;
  std::uint64_t since_look_ = 0;
};

// Bytes of a check item on the wire, for the item window.
std::uint64_t item_bytes(const File &file) { return file.path.size() + 36; }

// The chunk's files checked in pipelined batches: each answer brings the
// signatures it needs, and the replies follow at once, with no exchange per
// file. A batch closes at MAX_CHECK_BATCH items or SYNC_ITEM_WINDOW bytes.
void send_pipelined(int fd, Chunk &chunk, const std::vector<std::size_t> &slots, const Config &config,
                    bool with_metadata, const ReplyWay &way, OutcomeCounter &counter, ChunkSent &sent) {
  // A size the user fixed holds for every file; else the server sizes them.
  const std::uint32_t block = config.delta_block_given ? config.delta_block_size : 0;
  std::vector<File *> group;
  std::vector<BatchAnswer> answers;
  std::vector<std::unique_ptr<DeltaSignature>> sigs;
  for (std::size_t start = 0; start < slots.size();) {
    group.clear();
    std::uint64_t bytes = 0;
    while (start + group.size() < slots.size() && group.size() < static_cast<std::size_t>(MAX_CHECK_BATCH)) {
      File *f = chunk.items[slots[start + group.size()]].get();
      if (!group.empty() && bytes + item_bytes(*f) > SYNC_ITEM_WINDOW) break;
      bytes += item_bytes(*f);
      group.push_back(f);
    }
    connection_set_activity(fd, "checking the batch holding", group[0]->path);
    if (!check_in_pipelined_batch(fd, group.data(), static_cast<int>(group.size()), with_metadata, block, &answers,
                                  &sigs, way.control_level)) {
      sent.end = RecordResult::Failed;
      return;
    }
    for (std::size_t k = 0; k < group.size(); ++k) {
      auto &slot = chunk.items[slots[start + k]];
      const std::uint64_t size = slot->data->size;
      Outcome o = Outcome::Unchanged;
      if (answers[k] != BatchAnswer::Unchanged) {
        connection_set_activity(fd, "sending", slot->path);
        o = send_batch_reply(fd, *slot, answers[k], std::move(sigs[k]), config, with_metadata, way, sent.busy);
      }
      if (!counter.count(o, slot, size, answers[k] == BatchAnswer::MetadataOnly)) return;
    }
    start += group.size();
  }
}

void send_chunk_files(Client &client, Chunk &chunk, const Config &config, ChunkSent &sent) {
  const int fd = client.file_descriptor;
  if (config.use_chunk_serialization) {
    for (const auto &f : chunk.items)
      if (f) {
        connection_set_activity(fd, "sending the batch holding", f->path);
        break;
      }
    send_chunk_batch(fd, chunk, config, client.capabilities.has(Capability::SharedContext), &sent);
    return;
  }
  ReplyWay way;
  way.level = config.use_compression ? config.compression_level : 0;
  way.hash_file = client.capabilities.has(Capability::Partial);
  if (control_compressed(client.capabilities, config.use_compression)) way.control_level = way.level;
  const bool batched = config.use_incremental && client.capabilities.has(Capability::CheckBatch);
  const bool with_metadata = check_carries_metadata(client.capabilities, config.use_metadata);
  // The payloads share one stream, begun anew once it has spanned its
  // window; a chunk goes whole into one stream's chunk where it fits.
  if (way.level > 0 && client.capabilities.has(Capability::SharedContext)) {
    if (!client.shared_stream) client.shared_stream = SharedStreamEncoder::create(way.level);
    if (!client.shared_stream) {
      sent.end = RecordResult::Failed;
      return;
    }
    std::uint64_t span = 0;
    for (const auto &f : chunk.items)
      if (f && f->contents != Contents::OnDisk && f->data->size < SHARED_OWN_FRAME_MIN) span += f->data->size;
    way.stream = client.shared_stream.get();
    way.stream->reserve(span);
  }
  OutcomeCounter counter(fd, config, client.capabilities.has(Capability::Report), sent);
  // With batched checks, a chunk's files are checked together first: only
  // those that changed cost an exchange of their own.
  std::vector<std::size_t> slots;
  for (std::size_t i = 0; i < chunk.items.size(); ++i)
    if (chunk.items[i]) slots.push_back(i);
  if (batched && client.capabilities.has(Capability::SyncPipeline)) {
    send_pipelined(fd, chunk, slots, config, with_metadata, way, counter, sent);
    return;
  }
  std::vector<File *> group;
  std::vector<BatchAnswer> answers;
  for (std::size_t start = 0; start < slots.size();) {
    const std::size_t n = batched ? std::min<std::size_t>(slots.size() - start, MAX_CHECK_BATCH) : 1;
    if (batched) {
      group.clear();
      for (std::size_t k = 0; k < n; ++k) group.push_back(chunk.items[slots[start + k]].get());
      connection_set_activity(fd, "checking the batch holding", group[0]->path);
      if (!check_in_batch(fd, group.data(), static_cast<int>(n), with_metadata, &answers)) {
        sent.end = RecordResult::Failed;
        return;
      }
    }
    for (std::size_t k = 0; k < n; ++k) {
      auto &slot = chunk.items[slots[start + k]];
      File &file = *slot;
      const std::uint64_t size = file.data->size;
      Outcome o = Outcome::Unchanged;
      if (!batched || answers[k] != BatchAnswer::Unchanged) {
        // Named until the next file: a failure may show only at a later read.
        connection_set_activity(fd, "sending", file.path);
        if (batched && answers[k] == BatchAnswer::MetadataOnly)
          o = send_metadata_only(fd, file);
        else if (config.use_incremental && (!batched || answers[k] != BatchAnswer::WantWhole))
          o = send_incremental(fd, file, config, with_metadata, way, false, sent.busy);
        else
          o = send_whole(fd, file, config, way.level, way.stream, sent.busy);
      }
      if (!counter.count(o, slot, size, batched && answers[k] == BatchAnswer::MetadataOnly)) return;
    }
    start += n;
  }
}

// The chunk's entries as ENTRY items, in scan order; false when the
// connection failed. They are small and never checked or compressed.
bool send_entries(int fd, std::vector<std::unique_ptr<File>> &entries, const Config &config, ChunkSent &sent) {
  for (auto &e : entries) {
    connection_set_activity(fd, "sending", e->path);
    if (e->kind == FileKind::Sparse) {
      const RecordResult r = entry_send_sparse(fd, *e, config.use_metadata);
      if (r == RecordResult::Skipped) {
        e.reset();
        ++sent.skipped;
        continue;
      }
      if (r != RecordResult::Sent) {
        sent.end = r;
        return false;
      }
      if (config.itemize_changes) itemize(*e, Outcome::Sent, false);
      sent.bytes += e->data->size;
      ++sent.whole;
      continue;
    }
    if (!entry_send(fd, *e, config.use_metadata)) {
      sent.end = RecordResult::Failed;
      return false;
    }
    ++sent.entries;
  }
  return true;
}

// The attributes of the chunk's files and directories that went out, after
// them all; false when the connection failed. An empty list goes too
// where the receiver may keep what is there, with attributes the source
// no longer has: for a directory, and for every file of a later pass.
bool send_xattrs(int fd, const std::vector<const std::vector<std::unique_ptr<File>> *> &lists, bool incremental,
                 ChunkSent &sent) {
  for (const auto *list : lists)
    for (const auto &f : *list) {
      if (!f || (f->xattrs.empty() && !incremental && f->kind != FileKind::Directory) ||
          (f->kind != FileKind::Regular && f->kind != FileKind::Sparse && f->kind != FileKind::Directory))
        continue;
      if (!entry_send_xattrs(fd, *f)) {
        sent.end = RecordResult::Failed;
        return false;
      }
    }
  return true;
}

// Sends the chunk's directories and symbolic links, then its regular files,
// then its hard links, whose first names have gone out by then, then the
// attributes of what went out.
void send_chunk_items(Client &client, Chunk &chunk, const Config &config, ChunkSent &sent) {
  std::vector<std::unique_ptr<File>> before, after;
  std::size_t kept = 0;
  for (auto &slot : chunk.items) {
    if (slot && slot->is_entry())
      (slot->kind == FileKind::HardLink ? after : before).push_back(std::move(slot));
    else
      chunk.items[kept++] = std::move(slot);
  }
  chunk.items.resize(kept);
  if (!send_entries(client.file_descriptor, before, config, sent)) return;
  if (!chunk.items.empty()) send_chunk_files(client, chunk, config, sent);
  if (sent.end == RecordResult::Sent && send_entries(client.file_descriptor, after, config, sent) &&
      client.capabilities.has(Capability::Xattrs))
    (void)send_xattrs(client.file_descriptor, {&before, &chunk.items}, config.use_incremental, sent);
}

}  // namespace

ChunkSent send_chunk(Client &client, Chunk &chunk, const Config &config) {
  ChunkSent sent;
  const auto began = std::chrono::steady_clock::now();
  send_chunk_items(client, chunk, config, sent);
  // What the call took beyond its other stages went on the wire.
  double others = 0;
  for (double s : sent.busy.seconds) others += s;
  const double all = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  sent.busy[Stage::Send] = std::max(0.0, all - others);
  return sent;
}

}  // namespace tarnwell
