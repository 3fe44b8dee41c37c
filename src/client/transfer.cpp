#include "transfer.hpp"

#include <sys/socket.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "compression.hpp"
#include "file.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "transport_ssh.hpp"
#include "transport_tls.hpp"

namespace tarnwell {

namespace {

constexpr double MEGABYTE = 1048576.0;
// Threads that compress a chunk's files ahead of the send, the caller's
// one included.
constexpr std::size_t COMPRESSION_AHEAD_WORKERS = 4;

std::unique_ptr<Transfer> refuse(const char *message) {
  std::fputs(message, stderr);
  return nullptr;
}

// The MANIFEST exchange.
bool send_manifest(int fd, const std::vector<std::string> &manifest) {
  if (!send_status(fd, STATUS_MANIFEST) || !send_int(fd, static_cast<int>(manifest.size()))) return false;
  for (const auto &entry : manifest)
    if (!send_str(fd, entry)) return false;
  return true;
}

// The connected client as a Transfer, with the handshake done.
std::unique_ptr<Transfer> start_transfer(std::unique_ptr<Client> client, const Config &config) {
  std::unique_ptr<Transfer> transfer(new (std::nothrow) Transfer(std::move(client)));
  if (!transfer) {
    client_disconnect(*client);  // a failed allocation never took it
    return refuse("Error: memory allocation failed\n");
  }
  // The TLS connect has attached the connection with its session.
  if (!connection_tls(transfer->fd())) io_buffer_attach(transfer->fd());
  // A refusal or a silent server has been logged by the handshake and the
  // framing layer.
  if (!config_send(transfer->fd(), config, &transfer->client().check_batch)) return nullptr;
  return transfer;
}

}  // namespace

void Transfer::abandon() {
  if (!client_ || client_->file_descriptor < 0) return;
  // A reset rather than an orderly end: bytes still queued for a peer that
  // does not read would hold an end of stream back behind them for good.
  const linger reset{1, 0};
  ::setsockopt(client_->file_descriptor, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
  client_disconnect(*client_);
}

std::unique_ptr<Transfer> open_transfer(const Config &config) {
  switch (config.transport) {
    case TRANSPORT_SSH:
      if (config.use_sendfile) return refuse("Error: -f/--sendfile is not supported with SSH transport\n");
      if (std::unique_ptr<Client> client =
              client_connect_ssh(config.ssh_destination.value_or("").c_str(), config.ssh_port))
        return start_transfer(std::move(client), config);
      return nullptr;  // the transport has said why
    case TRANSPORT_TCP:
      break;
  }
  if (config.use_tls) {
    const auto path = [](const std::optional<std::string> &p) { return p ? p->c_str() : nullptr; };
    std::unique_ptr<Client> client = client_create();
    if (!client || !client_connect_tls(*client, config.server_host.c_str(), config.server_port,
                                       path(config.tls_cert), path(config.tls_key), path(config.tls_ca))) {
      if (client) client_disconnect(*client);
      return refuse("Error: could not connect to server via TLS\n");
    }
    return start_transfer(std::move(client), config);
  }

  std::unique_ptr<Client> client = client_create();
  if (!client || !client_connect(*client, config.server_host.c_str(), config.server_port)) {
    if (client) client_disconnect(*client);
    return refuse("Error: could not connect to server\n");
  }
  return start_transfer(std::move(client), config);
}

namespace {

// Whether prepare_chunk reads a file of this size now.
bool loads_now(std::uint64_t size, const Config &config) {
  return !config.use_sendfile && size <= LOAD_LIMIT && !config.use_incremental;
}

}  // namespace

void compress_chunk_ahead(Chunk &chunk, const Config &config) {
  if (!config.use_compression || config.compression_level <= 0) return;
  std::vector<File *> files;
  for (const auto &slot : chunk.items)
    if (slot && slot->contents == Contents::InMemory && slot->data->size > 0 && !compression_should_skip(slot->path) &&
        !(slot->compressed && slot->compressed_level == config.compression_level))
      files.push_back(slot.get());
  if (files.size() < 2) return;
  const unsigned cores = std::thread::hardware_concurrency();
  const std::size_t workers = std::min<std::size_t>({files.size(), cores < 2 ? 1 : cores, COMPRESSION_AHEAD_WORKERS});
  std::atomic<std::size_t> next{0};
  const int level = config.compression_level;
  auto work = [&] {
    for (std::size_t i; (i = next++) < files.size();) {
      File &f = *files[i];
      // A failure here is met again, and reported, when the file is sent.
      f.compressed = data_compress(*f.data, level);
      f.compressed_level = level;
    }
  };
  std::vector<std::thread> threads;
  try {
    for (std::size_t i = 1; i < workers; ++i) threads.emplace_back(work);
  } catch (const std::system_error &) {
    // Fewer workers; this thread still does its share.
  }
  work();
  for (std::thread &t : threads) t.join();
}

std::uint64_t chunk_load_bytes(const Chunk &chunk, const Config &config) {
  std::uint64_t bytes = 0;
  for (const auto &slot : chunk.items)
    if (slot && loads_now(slot->data->size, config)) bytes += slot->data->size;
  return bytes;
}

std::size_t prepare_chunk(Chunk &chunk, const Config &config) {
  std::size_t dropped = 0;
  for (auto &slot : chunk.items) {
    if (!slot) continue;
    File &file = *slot;
    const std::uint64_t size = file.data->size;
    if (loads_now(size, config)) {
      if (!file_load_data(file)) {
        log_message(LOG_LEVEL_ERROR, "Failed to load file data: %s", file.path.c_str());
        slot.reset();
        ++dropped;
      }
    } else if (config.use_sendfile || size > LOAD_LIMIT) {
      file.contents = Contents::OnDisk;
    } else {
      // An unchanged file then costs no read; an empty one has nothing to read.
      file.contents = size == 0 ? Contents::InMemory : Contents::LoadAfterCheck;
    }
  }
  return dropped;
}

double Progress::rate(std::chrono::steady_clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  return seconds > 0 ? static_cast<double>(total_) / (seconds * MEGABYTE) : 0.0;
}

void Progress::sent(std::uint64_t bytes) {
  total_ += bytes;
  if (!shown_) return;
  const std::time_t now = std::time(nullptr);
  if (now <= last_line_) return;
  std::fprintf(stderr, "\rSent %.1f MB  (%.1f MB/s)  ", static_cast<double>(total_) / MEGABYTE,
               rate(std::chrono::steady_clock::now()));
  std::fflush(stderr);
  last_line_ = now;
}

void Progress::finish(bool succeeded) {
  if (!shown_) return;
  std::fprintf(stderr, "\rSent %.1f MB  (%.1f MB/s)  %s\n", static_cast<double>(total_) / MEGABYTE,
               rate(std::chrono::steady_clock::now()), succeeded ? "Done." : "");
  std::fflush(stderr);
}

int finish_transfer(Transfer &transfer, const std::vector<std::string> *manifest, bool complete,
                    Progress &progress) {
  const int fd = transfer.fd();
  Status answer = STATUS_ERROR;
  const bool answered =
      (!manifest || send_manifest(fd, *manifest)) && send_status(fd, STATUS_FINISHED) && receive_status(fd, &answer);
  const bool ok = answered && answer == STATUS_OK;
  // The last progress line ends before any line about the answer.
  progress.finish(ok && complete);
  if (answered && answer == STATUS_ERROR)
    std::fputs("Error: the server could not write some files; its log names them\n", stderr);
  else if (answered && !ok)
    log_message(LOG_LEVEL_ERROR, "Unexpected server status %d at the end of the transfer", static_cast<int>(answer));
  return ok && complete ? 0 : -1;
}

}  // namespace tarnwell
