// The sequential send driver: dry run, connection and handshake, the chunk
// loop, the client side of the CHECK exchange, and the end of the transfer.
//
// Files above LOAD_LIMIT never enter memory whole. They are copied by the
// kernel, or read from disk in fixed pieces and passed through the framing
// layer or a streaming compressor, so the client's memory stays near one
// chunk's budget however large the files are.

#include "client_send.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "compression.hpp"
#include "config.hpp"
#include "data.hpp"
#include "delta.hpp"
#include "file.hpp"
#include "log.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "scanner.hpp"
#include "transport_tcp.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

// Piece size for contents read from disk while streaming a large file.
constexpr std::size_t PIECE_SIZE = 1u << 20;
constexpr double MEGABYTE = 1048576.0;

// Reads the first `size` bytes of path in pieces and hands each to sink
// (a callable taking pointer and length, returning false to stop). A file
// that ends before `size` fails: the receiver was promised that many bytes.
template <class Sink>
bool for_each_piece(const std::string &path, std::uint64_t size, Sink &&sink) {
  if (size == 0) return true;
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::perror("Could not open the file!");
    return false;
  }
  const std::size_t cap = size < PIECE_SIZE ? static_cast<std::size_t>(size) : PIECE_SIZE;
  Bytes buf = bytes_alloc(cap);
  if (!buf) {
    std::perror("Could not allocate memory for file data");
    return false;
  }
  std::uint64_t left = size;
  while (left > 0) {
    const std::size_t want = left < cap ? static_cast<std::size_t>(left) : cap;
    std::size_t got = 0;
    while (got < want) {
      const ssize_t r = ::read(in.get(), buf.get() + got, want - got);
      if (r < 0) {
        if (errno == EINTR) continue;
        std::perror("Read unexpected number of bytes from File!");
        return false;
      }
      if (r == 0) {
        log_message(LOG_LEVEL_ERROR, "File %s ended %llu bytes before its scanned size", path.c_str(),
                    static_cast<unsigned long long>(left - got));
        return false;
      }
      got += static_cast<std::size_t>(r);
    }
    if (!sink(static_cast<const void *>(buf.get()), got)) return false;
    left -= got;
  }
  return true;
}

// Contents of a file in the stream case, uncompressed, after the path and
// metadata: the kernel copies them unless a TLS layer or the bandwidth
// limiter must see every byte, in which case they go through the framing
// layer in pieces. Same bytes either way.
bool send_record_from_disk(const File &file, int fd, bool use_metadata, bool send_path) {
  if (connection_kernel_copy_allowed(fd)) return file_send_sendfile(file, fd, use_metadata, 0, send_path);
  if (send_path && !send_str(fd, file.path)) return false;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return false;
  if (!send_u64(fd, file.data->size)) return false;
  return for_each_piece(file.path, file.data->size,
                        [fd](const void *p, std::size_t n) { return send_n_data(fd, p, n); });
}

// A compressed record of a file in the stream case. The frame is built in an
// unlinked temporary file first, so a failure sends nothing (lead_next
// included) and memory stays bounded.
bool send_record_spooled(const File &file, int fd, bool use_metadata, int level, bool lead_next,
                         bool send_path) {
  std::unique_ptr<CompressedSpool> spool = CompressedSpool::create(level, file.data->size);
  if (!spool) {
    log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
    return false;
  }
  const bool filled = for_each_piece(file.path, file.data->size, [&spool](const void *p, std::size_t n) {
    return spool->write(p, n);
  });
  if (!filled || !spool->finish()) {
    log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
    return false;
  }
  if (lead_next && !send_status(fd, STATUS_NEXT)) return false;
  if (send_path && !send_str(fd, file.path)) return false;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return false;
  return spool->send(fd);
}

// The whole-file record of a file in the stream case, in the form the
// transfer prescribes: a zstd frame under compression (unless the extension
// is exempt), the plain contents otherwise.
bool send_stream_record(const File &file, int fd, bool use_metadata, int level, bool lead_next, bool send_path) {
  if (level > 0 && !compression_should_skip(file.path))
    return send_record_spooled(file, fd, use_metadata, level, lead_next, send_path);
  if (lead_next && !send_status(fd, STATUS_NEXT)) return false;
  return send_record_from_disk(file, fd, use_metadata, send_path);
}

bool send_file_direct(const File &file, int fd, bool use_metadata, int compression_level) {
  return send_status(fd, STATUS_NEXT) && file_send_single_calls(file, fd, use_metadata, compression_level, true);
}

bool send_file_direct_sendfile(const File &file, int fd, bool use_metadata) {
  return send_status(fd, STATUS_NEXT) && send_record_from_disk(file, fd, use_metadata, true);
}

// Items 1 to 6 of the CHECK exchange: 1 unchanged, 0 whole file wanted,
// 2 signature received (in *out_sig), -1 failure.
int incremental_check(Client &client, const File &file, std::unique_ptr<DeltaSignature> *out_sig) {
  out_sig->reset();
  const int fd = client.file_descriptor;
  const std::int64_t mtime = file.metadata ? file.metadata->mtime_sec : 0;
  if (!send_status(fd, STATUS_CHECK) || !send_str(fd, file.path) || !send_u64(fd, file.data->size) ||
      !send_i64(fd, mtime))
    return -1;
  Status answer;
  if (!receive_status(fd, &answer)) return -1;
  switch (answer) {
    case STATUS_OK:
      return 1;
    case STATUS_NEXT:
      return 0;
    case STATUS_DELTA_SIGNATURE: {
      std::unique_ptr<Data> raw = receive_data(fd);
      if (!raw) return -1;
      std::unique_ptr<DeltaSignature> sig = delta_signature_deserialize(*raw);
      if (!sig) return -1;
      *out_sig = std::move(sig);
      return 2;
    }
    case STATUS_ERROR:
      log_message(LOG_LEVEL_ERROR, "Server reported error for file");
      return -1;
    default:
      log_message(LOG_LEVEL_ERROR, "Unexpected server status");
      return -1;
  }
}

// Answers a signature with a delta (0), or declines with STATUS_NEXT so the
// whole file follows (1); -1 on failure.
int send_delta(Client &client, const File &file, const DeltaSignature &sig, const Config &config) {
  const int fd = client.file_descriptor;
  const std::uint64_t size = file.data->size;
  std::unique_ptr<Delta> delta = delta_compute(file.data->bytes(), size, sig, config.delta_block_size);
  if (!delta || !delta_is_worthwhile(delta.get(), size)) return send_status(fd, STATUS_NEXT) ? 1 : -1;
  std::unique_ptr<Data> payload = delta_serialize(*delta);
  delta.reset();
  if (!payload) return -1;
  if (config.use_compression) {
    payload = data_compress(*payload, config.compression_level);
    if (!payload) return -1;
  }
  if (!send_status(fd, STATUS_DELTA_DATA) || !send_data(fd, *payload)) return -1;
  if (config.use_metadata && !metadata_send(fd, file.metadata.get())) return -1;
  return 0;
}

// The CHECK exchange for one file and whatever follows it. Contents that
// go out from memory are read only once the server asks for them, so an
// unchanged file costs no read.
int send_incremental(Client &client, File &file, const Config &config, bool use_sendfile, int level) {
  const int fd = client.file_descriptor;
  std::unique_ptr<DeltaSignature> sig;
  const int checked = incremental_check(client, file, &sig);
  if (checked < 0) return -1;
  if (checked == 1) return 0;

  if (use_sendfile) {
    // Contents on disk: a delta needs them in memory, so any signature is declined.
    sig.reset();
    if (checked == 2 && !send_status(fd, STATUS_NEXT)) return -1;
    const bool ok = file.is_stream() ? send_stream_record(file, fd, config.use_metadata, level, false, false)
                                     : send_record_from_disk(file, fd, config.use_metadata, false);
    return ok ? 0 : -1;
  }

  if (!file.data->data && file.data->size > 0 && !file_load_data(file)) {
    // The server now waits for this file's contents; nothing true can follow.
    log_message(LOG_LEVEL_ERROR, "Failed to load file data");
    return -1;
  }
  if (checked == 2) {
    if (config.use_delta) {
      const int sent = send_delta(client, file, *sig, config);
      if (sent <= 0) return sent;
    } else if (!send_status(fd, STATUS_NEXT)) {
      return -1;
    }
  }
  sig.reset();
  return file_send_single_calls(file, fd, config.use_metadata, level, false) ? 0 : -1;
}

int send_single_file(Client &client, File &file, const Config &config, bool use_incremental,
                     bool use_sendfile) {
  const int level = config.use_compression ? config.compression_level : 0;
  const int fd = client.file_descriptor;
  if (use_incremental) return send_incremental(client, file, config, use_sendfile, level);
  bool ok;
  if (file.is_stream())
    ok = send_stream_record(file, fd, config.use_metadata, level, true, true);
  else if (use_sendfile)
    ok = send_file_direct_sendfile(file, fd, config.use_metadata);
  else
    ok = send_file_direct(file, fd, config.use_metadata, level);
  return ok ? 0 : -1;
}

// One entry of a batch (header, then contents) handed to sink in pieces; the
// bytes are those chunk_serialize writes for the same file.
template <class Sink>
bool write_batch_entry(const File &file, bool use_metadata, Sink &&sink) {
  const std::size_t header_size =
      8 + file.path.size() + (use_metadata ? metadata_buf_size(file.metadata.get()) : 0) + 8;
  Bytes header = bytes_alloc(header_size);
  if (!header) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate memory for chunk serialization");
    return false;
  }
  ByteWriter w(header.get(), header_size);
  w.u64(file.path.size());
  w.bytes(file.path.data(), file.path.size());
  if (use_metadata) metadata_to_buf(w, file.metadata.get());
  w.u64(file.data->size);
  if (!w.ok() || !sink(static_cast<const void *>(header.get()), w.written())) return false;
  if (file.is_stream()) return for_each_piece(file.path, file.data->size, sink);
  return file.data->size == 0 || sink(static_cast<const void *>(file.data->bytes()), file.data->size);
}

// A batch that holds files in the stream case, which chunk_serialize cannot
// take: uncompressed it goes out entry by entry behind its computed length;
// compressed it is built in a spool first.
int send_streamed_batch(Client &client, const Chunk &chunk, const Config &config) {
  const int fd = client.file_descriptor;
  std::uint64_t total = 0;
  for (const auto &f : chunk.items)
    if (f) total += chunk_entry_size(*f, config.use_metadata);
  if (!config.use_compression) {
    if (!send_status(fd, STATUS_CHUNK) || !send_u64(fd, total)) return -1;
    auto to_wire = [fd](const void *p, std::size_t n) { return send_n_data(fd, p, n); };
    for (const auto &f : chunk.items)
      if (f && !write_batch_entry(*f, config.use_metadata, to_wire)) return -1;
    return 0;
  }
  std::unique_ptr<CompressedSpool> spool = CompressedSpool::create(config.compression_level, total);
  if (!spool) return -1;
  auto to_spool = [&spool](const void *p, std::size_t n) { return spool->write(p, n); };
  for (const auto &f : chunk.items)
    if (f && !write_batch_entry(*f, config.use_metadata, to_spool)) return -1;
  if (!spool->finish()) return -1;
  return send_status(fd, STATUS_CHUNK) && spool->send(fd) ? 0 : -1;
}

int send_chunk_batch(Client &client, const Chunk &chunk, const Config &config) {
  for (const auto &f : chunk.items)
    if (f && f->is_stream()) return send_streamed_batch(client, chunk, config);
  const int fd = client.file_descriptor;
  if (!send_status(fd, STATUS_CHUNK)) return -1;
  std::unique_ptr<Data> batch = config.use_compression
                                    ? chunk_compress(chunk, config.compression_level, config.use_metadata)
                                    : chunk_serialize(chunk, config.use_metadata);
  if (!batch) return -1;
  return send_data(fd, *batch) ? 0 : -1;
}

// Receiver-relative name of a scanned path: one leading '/' dropped.
std::string manifest_entry(const std::string &path) {
  return !path.empty() && path[0] == '/' ? path.substr(1) : path;
}

// The MANIFEST exchange. Only sent after a walk that is known complete: a
// partial list would make the receiver delete files that still exist here.
bool send_manifest(Client &client, const std::vector<std::string> &manifest) {
  const int fd = client.file_descriptor;
  if (!send_status(fd, STATUS_MANIFEST) || !send_int(fd, static_cast<int>(manifest.size()))) return false;
  for (const auto &entry : manifest)
    if (!send_str(fd, entry)) return false;
  return true;
}

DirectoryScannerPtr make_scanner(const Config &config) {
  return directory_scanner_create(config.send_directory.value_or(""), config.use_metadata, config.chunk_size,
                                  config.exclude_patterns, config.include_patterns, config.max_size,
                                  config.min_size);
}

int dry_run(const Config &config) {
  auto scanner = make_scanner(config);
  std::printf("Dry run: files to be transferred\n");
  int count = 0;
  std::uint64_t total = 0;
  if (scanner) {
    while (std::unique_ptr<Chunk> chunk = directory_scanner_next(*scanner)) {
      for (const auto &f : chunk->items) {
        if (!f) continue;
        std::printf("  %s (%zu bytes)\n", f->path.c_str(), f->data->size);
        ++count;
        total += f->data->size;
      }
    }
  }
  std::printf("Total: %d files, %.1f MB\n", count, static_cast<double>(total) / MEGABYTE);
  std::fflush(stdout);
  return 0;
}

double rate_mb(std::uint64_t bytes, double elapsed) {
  return elapsed > 0 ? static_cast<double>(bytes) / (elapsed * MEGABYTE) : 0.0;
}

// Closes the connection on every way out of the transfer.
class Connection {
 public:
  explicit Connection(std::unique_ptr<Client> c) : client_(std::move(c)) {}
  ~Connection() {
    if (client_) client_disconnect(*client_);
  }
  Connection(const Connection &) = delete;
  Connection &operator=(const Connection &) = delete;
  Client &operator*() { return *client_; }

 private:
  std::unique_ptr<Client> client_;
};

// Loads what goes out from memory; a file that cannot be loaded is dropped
// from its chunk. False when any was dropped.
bool load_chunk(Chunk &chunk) {
  bool all = true;
  for (auto &slot : chunk.items) {
    if (!slot || slot->data->size > LOAD_LIMIT) continue;
    if (!file_load_data(*slot)) {
      log_message(LOG_LEVEL_ERROR, "Failed to load file data");
      slot.reset();
      all = false;
    }
  }
  return all;
}

// Under --incremental the contents are read after the check; a file that
// cannot even be opened is dropped now, as loading would drop it, so that
// no check is made for a file whose contents could not follow.
bool probe_chunk(Chunk &chunk) {
  bool all = true;
  for (auto &slot : chunk.items) {
    if (!slot || slot->data->size == 0 || slot->data->size > LOAD_LIMIT) continue;
    UniqueFd in(::open(slot->path.c_str(), O_RDONLY | O_CLOEXEC));
    if (in.get() < 0) {
      std::perror("Could not open the file!");
      log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file");
      log_message(LOG_LEVEL_ERROR, "Failed to load file data");
      slot.reset();
      all = false;
    }
  }
  return all;
}

// A file within the load limit whose reading waits for the server's answer.
bool deferred(const File &file, const Config &config) {
  return config.use_incremental && !config.use_sendfile && file.is_stream() && file.data->size <= LOAD_LIMIT;
}

}  // namespace

int send_chunk(Client &client, Chunk &chunk, const Config &config) {
  if (config.use_chunk_serialization) return send_chunk_batch(client, chunk, config);
  for (int i = 0; i < chunk.element_count(); ++i) {
    File *file = chunk.items[static_cast<std::size_t>(i)].get();
    if (!file) continue;
    const bool stream = file->is_stream() && !deferred(*file, config);
    const bool use_sendfile = stream || (config.use_sendfile && !config.use_compression);
    if (send_single_file(client, *file, config, config.use_incremental, use_sendfile) < 0) return -1;
  }
  return 0;
}

int send_files(Config &config) {
  if (config.dry_run) return dry_run(config);

  // Deleting on the receiver is not built yet; refusing here keeps a
  // half-built deletion from ever running against a real tree.
  if (config.use_delete) {
    std::fprintf(stderr, "Error: --delete is not available in this build\n");
    return 1;
  }
  if (config.transport == TRANSPORT_SSH) {
    if (config.use_sendfile) {
      std::fprintf(stderr, "Error: -f/--sendfile is not supported with SSH transport\n");
      return 1;
    }
    std::fprintf(stderr, "Error: SSH transport is not available in this build\n");
    return 1;
  }
  if (config.use_tls) {
    std::fprintf(stderr, "Error: could not connect to server via TLS\n");
    return 1;
  }

  std::unique_ptr<Client> raw_client = client_create();
  if (!raw_client || !client_connect(*raw_client, config.server_host.c_str(), config.server_port)) {
    std::fprintf(stderr, "Error: could not connect to server\n");
    if (raw_client) client_disconnect(*raw_client);
    return 1;
  }
  Connection client(std::move(raw_client));
  io_buffer_attach((*client).file_descriptor);
  if (!config_send((*client).file_descriptor, config)) return 1;

  auto scanner = make_scanner(config);
  if (!scanner) return -1;
  const std::time_t start = std::time(nullptr);
  std::time_t last_progress = 0;
  std::uint64_t total_bytes = 0;
  std::vector<std::string> manifest;
  // Something that should have arrived did not; the run then fails even
  // when the server accepts the end of the transfer.
  bool incomplete = false;
  bool chunk_failed = false;

  while (std::unique_ptr<Chunk> chunk = directory_scanner_next(*scanner)) {
    std::uint64_t chunk_bytes = 0;
    for (const auto &f : chunk->items) {
      if (!f) continue;
      chunk_bytes += f->data->size;
      if (config.use_delete) manifest.push_back(manifest_entry(f->path));
    }
    if (config.use_incremental && !config.use_sendfile && !config.use_chunk_serialization) {
      if (!probe_chunk(*chunk)) incomplete = true;
    } else if (!config.use_sendfile && !load_chunk(*chunk)) {
      incomplete = true;
    }
    if (send_chunk(*client, *chunk, config) < 0) {
      log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
      chunk_failed = true;
      break;
    }
    if (config.show_progress) {
      total_bytes += chunk_bytes;
      const std::time_t now = std::time(nullptr);
      if (now > last_progress) {
        const double elapsed = std::difftime(now, start);
        std::fprintf(stderr, "\rSent %.1f MB  (%.1f MB/s)  ", static_cast<double>(total_bytes) / MEGABYTE,
                     rate_mb(total_bytes, elapsed));
        std::fflush(stderr);
        last_progress = now;
      }
    }
  }
  const bool root_failed = directory_scanner_root_failed(*scanner);
  if (chunk_failed || root_failed) incomplete = true;

  if (config.use_delete && !chunk_failed && !root_failed && !send_manifest(*client, manifest)) return -1;

  int result = -1;
  if (send_status((*client).file_descriptor, STATUS_FINISHED)) {
    Status answer;
    if (receive_status((*client).file_descriptor, &answer) && answer == STATUS_OK) result = 0;
    if (config.show_progress) {
      const double elapsed = std::difftime(std::time(nullptr), start);
      std::fprintf(stderr, "\rSent %.1f MB  (%.1f MB/s)  Done.\n", static_cast<double>(total_bytes) / MEGABYTE,
                   rate_mb(total_bytes, elapsed));
      std::fflush(stderr);
    }
  }
  return incomplete ? -1 : result;
}

}  // namespace tarnwell
