#include "transfer.hpp"

#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <exception>
#include <new>
#include <thread>
#include <vector>

#include "client_send.hpp"
#include "compression.hpp"
#include "control_frame.hpp"
#include "file.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "report.hpp"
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

// The MANIFEST exchange; with control_level (> 0) the entries go as one
// compressed frame, each path after the one before it.
bool send_manifest(int fd, const std::vector<std::string> &manifest, int control_level) {
  if (!send_status(fd, STATUS_MANIFEST) || !send_int(fd, static_cast<int>(manifest.size()))) return false;
  if (control_level > 0) {
    std::unique_ptr<ControlWriter> w = ControlWriter::create(control_level);
    if (!w) return false;
    const std::string none;
    for (std::size_t i = 0; i < manifest.size(); ++i)
      if (!w->put_path_after(manifest[i], i > 0 ? manifest[i - 1] : none)) return false;
    return w->send(fd);
  }
  for (const auto &entry : manifest)
    if (!send_str(fd, entry)) return false;
  return true;
}

// The connected client as a Transfer, with the handshake done.
std::unique_ptr<Transfer> start_transfer(std::unique_ptr<Client> client, const Config &config, bool *unserved) {
  std::unique_ptr<Transfer> transfer(new (std::nothrow) Transfer(std::move(client)));
  if (!transfer) {
    client_disconnect(*client);  // a failed allocation never took it
    return refuse("Error: memory allocation failed\n");
  }
  ConnectionOptions options;
  options.timeout = config.timeout;
  options.bwlimit = config.bwlimit;
  if (!client_attach(transfer->client(), options)) return nullptr;
  // A refusal or a silent server has been logged by the handshake and the
  // framing layer.
  bool refused = false;
  if (!config_send(transfer->fd(), config, &transfer->client().capabilities, &refused)) {
    if (!refused) client_explain_failed_handshake(transfer->client());
    return nullptr;
  }
  // What the options need and the server lacks is refused here, before any
  // file goes out, and never done some other way instead.
  const Capabilities agreed = transfer->client().capabilities;
  // Every tree option asks for Tree too: the line names the one given
  // (--links, --hard-links), and Tree only when nothing else is missing.
  Capabilities missing;
  for (std::uint32_t bit = 0; bit < 64; ++bit) {
    const auto c = static_cast<Capability>(bit);
    if (config.wanted.has(c) && !agreed.has(c)) missing.add(c);
  }
  Capabilities tree_only;
  tree_only.add(Capability::Tree);
  if (!tree_only.covers(missing)) missing.remove(Capability::Tree);
  for (std::uint32_t bit = 0; bit < 64; ++bit) {
    const auto c = static_cast<Capability>(bit);
    if (!missing.has(c)) continue;
    if (c == Capability::Filters)
      std::fprintf(stderr,
                   "Error: %s needs a server that takes the extensions of this version, or it would delete what "
                   "the filters leave out, and this one does not; add --delete-excluded to delete that as well; "
                   "nothing was sent\n",
                   capability_option(c));
    else
      std::fprintf(stderr,
                   "Error: %s needs a server that takes the extensions of this version, and this one does not; "
                   "nothing was sent\n",
                   capability_option(c));
    if (unserved) *unserved = true;
    return nullptr;
  }
  return transfer;
}

// The line after a failed connection to a server when the destination's
// form may be the cause: user@host with the colon forgotten is a directory
// on the server, not an SSH destination.
const char *destination_hint(const Config &config) {
  const std::string dest = config.receive_root_directory.value_or("");
  if (dest.find('@') != std::string::npos && dest.find('/') == std::string::npos)
    return "Hint: a destination without ':' is a directory on the server (--server-host); for SSH write "
           "user@host:/path\n";
  return nullptr;
}

void print_hint(const char *hint) {
  if (hint) std::fputs(hint, stderr);
}

// Whether deletions are listed: -v, -i, or a dry run, whose listing they are.
bool lists_deletions(const Config &config) {
  return config.itemize_changes || config.dry_run || log_enabled(LOG_LEVEL_DEBUG);
}

// Prints a server's report: failures on standard error, deletions on
// standard output when asked for, and counts them into the transfer.
void print_report(const ReportBody &r, const Config &config, Transfer::Told *told) {
  const bool listed = lists_deletions(config);
  for (const ReportEntry &e : r.entries) {
    const std::string path = escape_name(e.path);
    switch (e.kind) {
      case ReportKind::Deleted:
        ++told->deleted;
        if (listed) std::fprintf(stdout, "deleting %s\n", path.c_str());
        break;
      case ReportKind::NotWritten:
        ++told->not_written;
        std::fprintf(stderr, "Error: not written: %s: %s\n", path.c_str(), escape_name(e.cause).c_str());
        break;
      case ReportKind::NotDeleted:
        ++told->not_deleted;
        std::fprintf(stderr, "Error: not deleted: %s: %s\n", path.c_str(), escape_name(e.cause).c_str());
        break;
    }
  }
  told->deleted += r.unnamed_deletions;
  if (listed && r.unnamed_deletions > 0)
    std::fprintf(stdout, "deleting %llu more, not listed\n", static_cast<unsigned long long>(r.unnamed_deletions));
  if (r.unnamed_failures > 0)
    std::fprintf(stderr, "Error: %llu more not written or not deleted, not listed\n",
                 static_cast<unsigned long long>(r.unnamed_failures));
  std::fflush(stdout);
  std::fflush(stderr);
}

// What the server's last answer says, after the last progress line: its
// report, if any, then the line and the hint of an ERROR.
void tell_answer(Transfer &transfer, Status answer, const ReportBody *report, const Config &config) {
  if (report) print_report(*report, config, &transfer.told());
  if (answer != STATUS_ERROR) return;
  std::fputs("Error: the server could not write some files; its log names them\n", stderr);
  hint_destination_refused(config);
}

// Reads the report that follows STATUS_REPORT into *report and its status
// into *answer; false, logged, when it cannot be read.
bool read_report(int fd, ReportBody *report, Status *answer) {
  if (!report_receive(fd, report)) {
    log_message(LOG_LEVEL_ERROR, "The server's report could not be read");
    return false;
  }
  *answer = report->answer;
  return true;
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

std::unique_ptr<Transfer> open_transfer(const Config &config, bool *unserved) {
  switch (config.transport) {
    case TRANSPORT_SSH:
      if (config.use_sendfile) return refuse("Error: -f/--sendfile is not supported with SSH transport\n");
      {
        SshLaunch launch;
        std::string error;
        if (config.ssh_command) {
          std::optional<std::vector<std::string>> words = ssh_split_command(*config.ssh_command, &error);
          if (words) launch.command = std::move(*words);
        }
        launch.server_program = config.server_program.value_or("");
        if (std::unique_ptr<Client> client =
                client_connect_ssh(config.ssh_destination.value_or("").c_str(), config.ssh_port, launch))
          return start_transfer(std::move(client), config, unserved);
        return nullptr;  // the transport has said why
      }
    case TRANSPORT_TCP:
      break;
  }
  if (config.use_tls) {
    const auto path = [](const std::optional<std::string> &p) { return p ? p->c_str() : nullptr; };
    std::unique_ptr<Client> client = client_create();
    if (!client || !client_connect_tls(*client, config.server_host.c_str(), config.server_port, path(config.tls_cert),
                                       path(config.tls_key), path(config.tls_ca), config.timeout)) {
      if (client) client_disconnect(*client);
      refuse("Error: could not connect to server via TLS\n");
      print_hint(destination_hint(config));
      return nullptr;
    }
    return start_transfer(std::move(client), config, unserved);
  }

  std::unique_ptr<Client> client = client_create();
  if (!client || !client_connect(*client, config.server_host.c_str(), config.server_port)) {
    if (client) client_disconnect(*client);
    refuse("Error: could not connect to server\n");
    print_hint(destination_hint(config));
    return nullptr;
  }
  return start_transfer(std::move(client), config, unserved);
}

namespace {

// Whether prepare_chunk reads a file of this size now.
bool loads_now(std::uint64_t size, const Config &config) {
  return !config.use_sendfile && size <= LOAD_LIMIT && !config.use_incremental;
}

}  // namespace

void compress_chunk_ahead(Chunk &chunk, const Config &config) {
  if (!config.use_compression || config.compression_level <= 0 || config.use_incremental ||
      config.use_chunk_serialization)
    return;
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
  } catch (const std::exception &) {
    // No thread, or no room for one: fewer workers; this thread still does its share.
  }
  work();
  for (std::thread &t : threads) t.join();
}

std::uint64_t chunk_load_bytes(const Chunk &chunk, const Config &config) {
  std::uint64_t bytes = 0;
  for (const auto &slot : chunk.items)
    if (slot && !slot->is_entry() && loads_now(slot->data->size, config)) bytes += slot->data->size;
  return bytes;
}

namespace {

// A file read whole that holds more by now changed after the scan: what was
// read is not the file, so it is left out like one that cannot be read.
bool grew_after_load(const File &file) {
  struct stat st;
  if (::stat(file.path.c_str(), &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= file.data->size) return false;
  log_message(LOG_LEVEL_ERROR, "Failed to load file data: %s: it grew while it was read",
              escape_name(file.path).c_str());
  return true;
}

}  // namespace

std::size_t prepare_chunk(Chunk &chunk, const Config &config) {
  std::size_t dropped = 0;
  for (auto &slot : chunk.items) {
    // An entry has no contents to read.
    if (!slot || slot->is_entry()) continue;
    File &file = *slot;
    const std::uint64_t size = file.data->size;
    if (loads_now(size, config)) {
      if (!file_load_data(file)) {
        log_message(LOG_LEVEL_ERROR, "Failed to load file data: %s", escape_name(file.path).c_str());
        slot.reset();
        ++dropped;
      } else if (grew_after_load(file)) {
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

bool TransferStats::add(const ChunkSent &sent) {
  sent_whole += sent.whole + sent.entries;
  sent_delta += sent.delta;
  unchanged += sent.unchanged;
  bytes_read += sent.bytes;
  left_out += sent.skipped;
  above_delta_max += sent.above_delta_max;
  return sent.end == RecordResult::Sent;
}

StageTimes &StageTimes::operator+=(const StageTimes &other) {
  for (std::size_t i = 0; i < STAGE_COUNT; ++i) seconds[i] += other.seconds[i];
  return *this;
}

void stats_print(std::FILE *out, const TransferStats &s) {
  static const char *const names[STAGE_COUNT] = {"scan", "load", "compress", "delta", "send"};
  const double ratio = s.wire_sent > 0 ? static_cast<double>(s.bytes_read) / static_cast<double>(s.wire_sent) : 0.0;
  std::fprintf(out, "Stats:\n");
  std::fprintf(out, "  files:    %llu scanned, %llu sent whole, %llu sent as delta, %llu unchanged, %llu left out\n",
               static_cast<unsigned long long>(s.scanned), static_cast<unsigned long long>(s.sent_whole),
               static_cast<unsigned long long>(s.sent_delta), static_cast<unsigned long long>(s.unchanged),
               static_cast<unsigned long long>(s.left_out));
  std::fprintf(out, "  bytes:    %llu read, %llu sent, %llu received, ratio %.2f (read/sent)\n",
               static_cast<unsigned long long>(s.bytes_read), static_cast<unsigned long long>(s.wire_sent),
               static_cast<unsigned long long>(s.wire_received), ratio);
  if (s.deletions_told)
    std::fprintf(out, "  deleted:  %llu deleted, %llu not deleted\n", static_cast<unsigned long long>(s.deleted),
                 static_cast<unsigned long long>(s.not_deleted));
  std::fprintf(out, "  elapsed:  %.3f s\n", s.elapsed);
  for (const TransferStats::Thread &t : s.threads) {
    std::fprintf(out, "  busy:     ");
    if (t.name) std::fprintf(out, "%s thread: ", t.name);
    const char *sep = "";
    for (std::size_t i = 0; i < STAGE_COUNT; ++i) {
      if (!(t.stages & (1u << i))) continue;
      std::fprintf(out, "%s%s %.3f s", sep, names[i], t.busy.seconds[i]);
      sep = ", ";
    }
    std::fprintf(out, "\n");
  }
  std::fflush(out);
}

double Progress::rate(std::chrono::steady_clock::time_point now) const {
  const double seconds = std::chrono::duration<double>(now - start_).count();
  return seconds > 0 ? static_cast<double>(total_) / (seconds * MEGABYTE) : 0.0;
}

void Progress::sent(std::uint64_t bytes, std::time_t now) {
  total_ += bytes;
  if (!shown_ || now <= last_line_) return;
  std::fprintf(out_, "\rSent %.1f MB  (%.1f MB/s)  ", static_cast<double>(total_) / MEGABYTE,
               rate(std::chrono::steady_clock::now()));
  std::fflush(out_);
  last_line_ = now;
}

void Progress::finish(bool succeeded) {
  if (!shown_) return;
  std::fprintf(out_, "\rSent %.1f MB  (%.1f MB/s)  %s\n", static_cast<double>(total_) / MEGABYTE,
               rate(std::chrono::steady_clock::now()), succeeded ? "Done." : "");
  std::fflush(out_);
}

namespace {

// Whether a path has a ".." component.
bool climbs_out(const std::string &path) {
  for (std::size_t at = 0; at <= path.size();) {
    std::size_t end = path.find('/', at);
    if (end == std::string::npos) end = path.size();
    if (path.compare(at, end - at, "..") == 0) return true;
    at = end + 1;
  }
  return false;
}

}  // namespace

void hint_destination_refused(const Config &config) {
  // A server started by ssh (--stdio) has no --root to lead out of: its
  // refusal has another cause, which its own lines give.
  if (config.transport == TRANSPORT_SSH) return;
  if (climbs_out(config.receive_root_directory.value_or("")))
    std::fputs(
        "Hint: a server started with --root refuses a destination that leads out with \"..\"; name one "
        "inside its root\n",
        stderr);
}

void report_skipped_entries(std::size_t skipped, const Config &config) {
  if (skipped == 0) return;
  const char *counted = skipped == 1 ? "entry was" : "entries were";
  if (config.use_links)
    std::fprintf(stderr, "Note: %zu %s skipped (special files: FIFOs, sockets, devices)\n", skipped, counted);
  else
    std::fprintf(stderr, "Note: %zu %s skipped (%s, special files); --links or --mirror sends links as links\n",
                 skipped, counted, config.use_tree ? "links" : "links that lead nowhere");
}

void report_deletion_skipped(const Config &config) {
  if (config.use_delete) std::fputs("Deletion skipped: some files were not sent\n", stderr);
}

void transfer_fail_chunk(Transfer &transfer, const ChunkSent &sent, Progress &progress, const Config &config) {
  // The server answered early, seen between records or by a check that met
  // its report and gave the status back: that answer says why.
  std::uint8_t held[4];
  const bool report_held = transfer.client().capabilities.has(Capability::Report) &&
                           connection_peek(transfer.fd(), held, sizeof held) && load_le32(held) == STATUS_REPORT;
  if (sent.end == RecordResult::Failed && (sent.answered_early || report_held)) {
    (void)transfer_finish_early(transfer, progress, config);
    return;
  }
  if (sent.end == RecordResult::Failed) {
    log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
    hint_destination_refused(config);
  }
  report_deletion_skipped(config);
  transfer.abandon();
  progress.finish(false);
}

bool transfer_answered_early(Transfer &transfer) {
  return transfer.client().capabilities.has(Capability::Report) && connection_readable(transfer.fd());
}

TransferResult transfer_finish_early(Transfer &transfer, Progress &progress, const Config &config) {
  const int fd = transfer.fd();
  Status answer = STATUS_ERROR;
  ReportBody report;
  bool answered = receive_status(fd, &answer);
  const bool reported = answered && answer == STATUS_REPORT;
  if (reported) answered = read_report(fd, &report, &answer);
  // The last progress line ends before any line about the answer.
  progress.finish(false);
  if (answered) {
    if (reported) std::fputs("Error: the server stopped the transfer: nothing more can be written there\n", stderr);
    tell_answer(transfer, answer, reported ? &report : nullptr, config);
  }
  report_deletion_skipped(config);
  // The server drops what is still on its way; the stream is out of step.
  transfer.abandon();
  return TransferResult::Failed;
}

void transfer_add_told(Transfer &transfer, const Config &config, TransferStats *stats) {
  if (!stats || !config.use_delete || !transfer.client().capabilities.has(Capability::Report)) return;
  stats->deletions_told = true;
  stats->deleted = transfer.told().deleted;
  stats->not_deleted = transfer.told().not_deleted;
}

TransferResult finish_transfer(Transfer &transfer, const std::vector<std::string> *manifest, bool complete,
                               Progress &progress, const Config &config) {
  const int fd = transfer.fd();
  Status answer = STATUS_ERROR;
  if (manifest) connection_set_activity(fd, "sending the manifest");
  // Under Filters the rules follow the entries, for the receiver to keep
  // what they leave out.
  const bool rules = transfer.client().capabilities.has(Capability::Filters);
  const int control_level =
      control_compressed(transfer.client().capabilities, config.use_compression) ? config.compression_level : 0;
  bool sent =
      (!manifest || (send_manifest(fd, *manifest, control_level) && (!rules || send_manifest_rules(fd, config)))) &&
      send_status(fd, STATUS_FINISHED);
  // After a manifest the server walks its whole destination before it
  // answers, with nothing on the wire meanwhile. A failure from here on may
  // be that wait, or the manifest lost on its way after the kernel took it.
  const bool waits_for_deletion = sent && manifest;
  if (waits_for_deletion) {
    sent = io_flush(fd);
    connection_set_activity(fd, "sending the manifest or waiting while the server deletes what it does not name");
  }
  const auto waited_from = std::chrono::steady_clock::now();
  bool answered = sent && receive_status(fd, &answer);
  // Under the report extension the answer comes inside the report, which is
  // printed after the last progress line.
  ReportBody report;
  const bool reported = answered && answer == STATUS_REPORT && transfer.client().capabilities.has(Capability::Report);
  if (reported) answered = read_report(fd, &report, &answer);
  const bool ok = answered && answer == STATUS_OK;
  const int timeout = connection_timeout(fd);
  const bool wait_timed_out = waits_for_deletion && sent && !answered && timeout > 0 &&
                              std::chrono::steady_clock::now() - waited_from >= std::chrono::seconds(timeout);
  // The last progress line ends before any line about the answer.
  progress.finish(ok && complete);
  if (answered && (answer == STATUS_ERROR || reported)) {
    tell_answer(transfer, answer, reported ? &report : nullptr, config);
  } else if (!answered) {
    if (wait_timed_out)
      std::fputs(
          "Hint: the server answers once it has walked its whole destination, which takes a while when it "
          "is large; give it a longer --timeout (0: never)\n",
          stderr);
    hint_destination_refused(config);
  } else if (!ok) {
    log_message(LOG_LEVEL_ERROR, "Unexpected server status %d at the end of the transfer", static_cast<int>(answer));
  }
  return ok && complete ? TransferResult::Ok : TransferResult::Failed;
}

}  // namespace tarnwell
