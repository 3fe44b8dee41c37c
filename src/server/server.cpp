#include "server.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "check.hpp"
#include "chunk.hpp"
#include "config.hpp"
#include "entry.hpp"
#include "extensions.hpp"
#include "file.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "multiprocessing.hpp"
#include "options.hpp"
#include "protocol.hpp"
#include "report.hpp"
#include "store.hpp"
#include "transport.hpp"
#include "transport_tcp.hpp"
#include "transport_tls.hpp"
#include "version.hpp"

namespace tarnwell {

namespace {

// The listening socket, for the signal handler: a plain integer is all it may
// safely touch.
volatile sig_atomic_t g_listen_fd = -1;

void cleanup(int) {
  const int fd = g_listen_fd;
  if (fd >= 0) ::close(fd);
  ::_exit(0);
}

struct ServerOptions {
  int port = 8080;
  bool tls = false;
  const char *cert = nullptr;
  const char *key = nullptr;
  const char *ca = nullptr;
  const char *bind_address = DEFAULT_BIND_ADDRESS;
  const char *root = nullptr;
  int timeout = DEFAULT_TIMEOUT;
  int max_connections = DEFAULT_MAX_CONNECTIONS;
  int max_per_address = -1;         // -1: a share of max_connections
  int min_rate = DEFAULT_MIN_RATE;  // bytes per second; 0 = none
  int min_rate_window = DEFAULT_MIN_RATE_WINDOW;
  bool stdio = false;                 // serve the standard streams, now
  bool client_cert_optional = false;  // with --ca: a client may present no certificate
  // Each TLS client writes beneath root/<its certificate's common name>.
  bool area_by_certificate = false;
  bool refuse_delete = false;
  std::uint64_t max_file_size = 0;         // 0: no limit
  std::uint64_t max_connection_bytes = 0;  // 0: no limit
};

// A connection must finish its handshake within this many seconds, or
// within its idle deadline when that is shorter.
constexpr int HANDSHAKE_SECONDS = 30;
int handshake_bound(int timeout) { return timeout > 0 && timeout < HANDSHAKE_SECONDS ? timeout : HANDSHAKE_SECONDS; }
// A client refused because the server is full is told so if its handshake
// comes within this many seconds; the slot it takes meanwhile is not one
// of the connections'.
constexpr int REFUSAL_SECONDS = 5;
constexpr const char *FULL_REASON = "the server is at its connection limit";

ParseStep show_help(ServerOptions &, const OptionValue &, OptionCursor &) {
  print_server_usage();
  return ParseStep::Stop;
}

// Arguments after --stdio are not looked at.
ParseStep start_stdio(ServerOptions &o, const OptionValue &, OptionCursor &) {
  o.stdio = true;
  return ParseStep::Stop;
}

ParseStep verbose(ServerOptions &, const OptionValue &, OptionCursor &) {
  set_log_level(LOG_LEVEL_DEBUG);
  return ParseStep::GoOn;
}

ParseStep set_bind(ServerOptions &o, const OptionValue &v, OptionCursor &) {
  if (!address_is_numeric(v.text)) {
    std::fprintf(stderr, "Error: invalid bind address '%s'\n", v.text);
    return ParseStep::Fail;
  }
  o.bind_address = v.text;
  return ParseStep::GoOn;
}

ParseStep set_root(ServerOptions &o, const OptionValue &v, OptionCursor &) {
  struct stat st;
  if (*v.text == '\0' || ::stat(v.text, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "Error: invalid root '%s' (must be a directory)\n", v.text);
    return ParseStep::Fail;
  }
  o.root = v.text;
  return ParseStep::GoOn;
}

using Row = OptionRow<ServerOptions>;

// Every option of the command line. One that takes a value but stands last
// is an unknown option; a word that is no option is unexpected.
constexpr Row OPTIONS[] = {
    {.names = {"--help"}, .handler = show_help},
    {.names = {"--version"},
     .handler =
         [](ServerOptions &, const OptionValue &, OptionCursor &) {
           version_print("tarnwell-server", "accepted");
           return ParseStep::Stop;
         }},
    {.names = {"--stdio"}, .handler = start_stdio},
    {.names = {"-v", "--verbose"}, .handler = verbose},
    {.names = {"--tls"}, .flag = &ServerOptions::tls},
    {.names = {"--cert"}, .kind = OptionKind::Text, .argument = &ServerOptions::cert},
    {.names = {"--key"}, .kind = OptionKind::Text, .argument = &ServerOptions::key},
    {.names = {"--ca"}, .kind = OptionKind::Text, .argument = &ServerOptions::ca},
    {.names = {"--optional-client-cert"}, .flag = &ServerOptions::client_cert_optional},
    {.names = {"-p"}, .kind = OptionKind::Port, .label = "port", .integer = &ServerOptions::port},
    {.names = {"--bind"}, .kind = OptionKind::Custom, .handler = set_bind},
    {.names = {"--root"}, .kind = OptionKind::Custom, .handler = set_root},
    {.names = {"--timeout"}, .kind = OptionKind::Integer, .min = 0, .max = 86400, .integer = &ServerOptions::timeout},
    {.names = {"--max-connections"},
     .kind = OptionKind::Integer,
     .min = 1,
     .max = 65536,
     .integer = &ServerOptions::max_connections},
    {.names = {"--area-by-certificate"}, .flag = &ServerOptions::area_by_certificate},
    {.names = {"--refuse-delete"}, .flag = &ServerOptions::refuse_delete},
    {.names = {"--max-file-size"}, .kind = OptionKind::Size, .size = &ServerOptions::max_file_size},
    {.names = {"--max-connection-bytes"}, .kind = OptionKind::Size, .size = &ServerOptions::max_connection_bytes},
    {.names = {"--max-per-address"},
     .kind = OptionKind::Integer,
     .min = 0,
     .max = 65536,
     .integer = &ServerOptions::max_per_address},
    {.names = {"--min-rate"},
     .kind = OptionKind::Integer,
     .min = 0,
     .max = 1 << 30,
     .integer = &ServerOptions::min_rate},
    {.names = {"--min-rate-window"},
     .kind = OptionKind::Integer,
     .min = 1,
     .max = 86400,
     .integer = &ServerOptions::min_rate_window},
};
constexpr OptionTable<ServerOptions> TABLE{OPTIONS, print_server_usage, 0};

// Serves a transfer that asked for the threaded receive pipeline. The
// connection's own thread runs the one status loop, with its descriptors as
// they are, while a write thread puts each received file in place: the
// costly part of a small file is its placing, which then overlaps with
// receiving the next. Without that thread the loop places files itself.
int receive_files_threaded(const Config &config, int fd, Store &store, ReceiveSummary *summary) {
  store.set_committer(ReceiverPipeline::start());
  return receive_files(config, fd, store, summary);
}

// The line a listening server starts with: where it listens, where
// destinations are taken from, and whether connections are TLS.
std::string listening_line(const Server &server, const ServerOptions &o) {
  std::string line =
      "Listening on " + address_text(reinterpret_cast<const sockaddr *>(&server.address), server.address_length);
  char dir[PATH_MAX];
  if (o.root) {
    line += ", root ";
    line += ::realpath(o.root, dir) ? dir : o.root;
  } else if (::getcwd(dir, sizeof dir)) {
    line += ", working directory " + std::string(dir) + " (no --root)";
  } else {
    line += ", working directory unknown (" + errno_text(errno) + ", no --root)";
  }
  line += !o.tls                           ? ", TLS off"
          : o.ca && o.client_cert_optional ? ", TLS on, client certificates verified when given"
          : o.ca                           ? ", TLS on, client certificates required"
                                           : ", TLS on";
  if (o.area_by_certificate) line += ", an area per certificate";
  return line;
}

// Sends the answer that ends a transfer, out of the gather buffer too;
// false, logged, when the client cannot have had it.
bool send_last_answer(int fd, Status status) {
  if (send_status(fd, status) && io_flush(fd)) return true;
  log_message(LOG_LEVEL_ERROR, "Could not send the last answer to the client");
  return false;
}

// The files not written that the report does not hold: failed where no
// store was involved, and named in the log only.
std::uint64_t unnamed_failures(const Report &report, std::size_t not_written) {
  const std::uint64_t named = report.not_written_count();
  return not_written > named ? not_written - named : 0;
}

// The last answer: the status alone, or under the report extension the
// report that carries it (report null without). With nothing to tell, the
// status alone under the extension too.
bool send_answer(int fd, Status status, const Report *report, std::size_t not_written) {
  if (!report || (report->empty() && unnamed_failures(*report, not_written) == 0)) return send_last_answer(fd, status);
  if (report_send(fd, status, *report, unnamed_failures(*report, not_written))) return true;
  log_message(LOG_LEVEL_ERROR, "Could not send the last answer to the client");
  return false;
}

// Answers the status that ends a transfer: OK after FINISHED when every
// file was written and every extra deleted, ERROR otherwise. 0 once OK was
// sent.
int finish_transfer(int fd, Status status, std::size_t not_written, std::size_t not_deleted, const Report *report) {
  if (status != STATUS_FINISHED) {
    log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
    send_answer(fd, STATUS_ERROR, report, not_written);
    return -1;
  }
  if (not_written > 0 || not_deleted > 0) {
    if (not_written > 0) log_message(LOG_LEVEL_ERROR, "%zu received file(s) could not be written", not_written);
    if (not_deleted > 0)
      log_message(LOG_LEVEL_ERROR, "%zu file(s) not in the manifest could not be deleted", not_deleted);
    send_answer(fd, STATUS_ERROR, report, not_written);
    return -1;
  }
  return send_answer(fd, STATUS_OK, report, not_written) ? 0 : -1;
}

// How long a server that stopped early goes on reading what the client
// still sends, for the client to see its answer rather than a reset.
constexpr int DISCARD_SECONDS = 10;

// Reads and drops whatever arrives until the client closes, or for
// DISCARD_SECONDS at most.
void discard_until_closed(int fd) {
  connection_set_activity(fd, nullptr);
  connection_set_deadline(fd, DISCARD_SECONDS);
  std::uint8_t buf[16384];
  while (connection_read(fd, buf, sizeof buf)) {
  }
  connection_set_deadline(fd, 0);
}

// Who is at the other end of fd: its address, or in stdio mode the ssh
// client's, as sshd tells it.
std::string peer_of(int fd) {
  std::string peer = peer_text(fd);
  if (!peer.empty()) return peer;
  if (const char *ssh = std::getenv("SSH_CONNECTION")) {
    const std::string_view v(ssh);
    const std::size_t host_end = v.find(' ');
    const std::size_t port_end = v.find(' ', host_end == std::string_view::npos ? v.size() : host_end + 1);
    if (host_end != std::string_view::npos)
      return escape_name(v.substr(0, host_end)) + ":" + escape_name(v.substr(host_end + 1, port_end - host_end - 1)) +
             " (ssh)";
  }
  return "standard input";
}

// A line for whoever runs the server; in stdio mode, where an ssh client's
// terminal shows this process's standard error, only with -v.
void log_operator(bool stdio, const std::string &line) {
  if (stdio) {
    log_message(LOG_LEVEL_INFO, "%s", line.c_str());
  } else {
    log_notice("%s", line.c_str());
  }
}

// The one line a connection leaves at its end.
void log_connection_end(bool stdio, const std::string &client, const std::string *destination, const Store *store,
                        std::size_t not_written, bool complete, std::chrono::steady_clock::time_point start) {
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  char tail[64];
  std::snprintf(tail, sizeof tail, "%.2f s%s", seconds, complete ? "" : ", ended with an error");
  std::string line = "Connection from " + client;
  if (!destination) {
    line += ": no transfer, the handshake failed, " + std::string(tail);
  } else {
    const std::uint64_t files = store ? store->files_placed() : 0;
    const std::uint64_t bytes = store ? store->bytes_placed() : 0;
    line += ", destination '" + *destination + "': " + std::to_string(files) + (files == 1 ? " file (" : " files (") +
            std::to_string(bytes) + " bytes) written, " + std::to_string(not_written) + " not written, " + tail;
  }
  log_operator(stdio, line);
}

// The longest area name taken from a certificate, as long as a common name
// may be.
constexpr std::size_t AREA_NAME_MAX = 64;

// Whether a certificate's common name can be an area: one directory name
// that no path can turn into another place, and nothing a terminal acts on.
bool area_name_safe(std::string_view name) {
  if (name.empty() || name.size() > AREA_NAME_MAX || name == "." || name == "..") return false;
  for (const char c : name) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '/' || u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

// The area of a client whose certificate is peer, into *area; otherwise the
// reason it is turned away.
std::string area_of(const std::optional<PeerCertificate> &peer, std::string *area) {
  if (!peer) return "this server takes only clients with a certificate";
  if (!peer->common_name) return "the client certificate must hold one common name";
  if (!area_name_safe(*peer->common_name))
    // Escaped where it is shown, in the log and by the client.
    return "the client certificate's common name '" + *peer->common_name +
           "' cannot name a directory (one name, no '/', not '.' or '..', no control characters, at most 64 bytes)";
  *area = *peer->common_name;
  return "";
}

// Serves one connection read from read_fd and written to write_fd through
// backend, known to the primitives as fd; options give the root (or null),
// the idle deadline and whether these are the standard streams. 0 when the
// transfer ended with FINISHED answered OK, 1 otherwise.
// Reads the handshake of a client the listener had no room for, only to
// tell it why (or, a client of the older protocol, STATUS_ERROR).
void refuse_full(int fd, const ConnectionBackend &backend) {
  ConnectionOptions attach;
  attach.deadline = REFUSAL_SECONDS;
  attach.backend = backend;
  if (!connection_attach(fd, attach)) return;
  config_receive(fd, [](const Config &) { return std::string(FULL_REASON); });
  io_buffer_detach(fd);
}

int serve(int fd, const ConnectionBackend &backend, int read_fd, int write_fd, const ServerOptions &options) {
  const auto start = std::chrono::steady_clock::now();
  std::string client;
  try {
    client = peer_of(read_fd);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate the name of the client");
  }
  // A peer that never completes its handshake would hold a child forever.
  ConnectionOptions attach;
  attach.timeout = options.timeout;
  attach.deadline = handshake_bound(options.timeout);
  attach.min_rate = static_cast<std::uint64_t>(options.min_rate);
  attach.min_rate_window = options.min_rate_window;
  attach.backend = backend;
  attach.read_fd = read_fd;
  attach.write_fd = write_fd;
  const bool attached = connection_attach(fd, attach);
  int result = -1;
  // Who the certificate says the client is, and where it may write.
  std::string area;
  std::string area_refusal;
  try {
    const std::optional<PeerCertificate> peer = tls_peer_certificate(backend);
    if (peer && !peer->subject.empty()) client += " (certificate " + peer->subject + ")";
    if (options.area_by_certificate) area_refusal = area_of(peer, &area);
  } catch (const std::bad_alloc &) {
    // Without its area's name the client has nowhere to write.
    if (options.area_by_certificate) area_refusal = "the server is out of memory";
  }
  bool refused = false;  // the gate's refusal has been logged already
  const ConfigGate gate = [&](const Config &c) -> std::string {
    std::string reason = area_refusal;
    // A 1.3.0 client cannot be told why: its manifest is refused instead.
    if (reason.empty() && options.refuse_delete && c.use_delete && c.offer_extensions)
      reason = "this server does not allow deletion";
    refused = !reason.empty();
    return reason;
  };
  std::unique_ptr<Config> config = attached ? config_receive(fd, gate) : nullptr;
  connection_set_deadline(fd, 0);
  if (!config) {
    if (!refused) log_message(LOG_LEVEL_ERROR, "Failed to receive config");
    io_buffer_detach(fd);
    try {
      log_connection_end(options.stdio, client, nullptr, nullptr, 0, false, start);
    } catch (const std::bad_alloc &) {
      log_message(LOG_LEVEL_ERROR, "Could not allocate the connection's last line");
    }
    return 1;
  }
  std::string destination;
  try {
    destination = escape_name(config->receive_root_directory.value_or(""));
    // Every warning and error from here on names the client and where it writes.
    if (!options.stdio) log_set_connection("client " + client + ", destination '" + destination + "'");
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate the name of the connection");
  }
  ReceiveSummary summary;
  StoreLimits limits;
  std::unique_ptr<Store> store;
  try {
    limits.area = area;
    limits.max_file_size = options.max_file_size;
    limits.max_connection_bytes = options.max_connection_bytes;
    limits.refuse_delete = options.refuse_delete;
    store = Store::open(options.root ? options.root : "", config->receive_root_directory.value_or(""), {},
                        std::move(limits));
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate the receiver's store");
  }
  if (store) {
    // A mirror with deletion lets a file or a link take the place of a
    // directory the source no longer has; a dry run changes nothing.
    if (config->use_delete && config->agreed.has(Capability::Tree) && !config->agreed.has(Capability::DryRun))
      store->replace_directories_in_the_way();
    if (config->use_multithreading) {
      result = receive_files_threaded(*config, fd, *store, &summary);
    } else {
      result = receive_files(*config, fd, *store, &summary);
    }
    // What a loop that gave up left with the write thread.
    summary.not_written += store->settle();
    // A transfer that asked for deletion and ended before its manifest
    // deleted nothing; its operator is told so.
    if (summary.deletion_missed) log_operator(options.stdio, "Nothing deleted: the transfer ended before its manifest");
  } else {
    // The store has said why; the client learns it at its next read.
    send_last_answer(fd, STATUS_ERROR);
  }
  // Whatever detaching still has to say comes before the connection's line.
  io_buffer_detach(fd);
  try {
    log_connection_end(options.stdio, client, &destination, store.get(), summary.not_written, result == 0, start);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate the connection's last line");
  }
  return result == 0 ? 0 : 1;
}

}  // namespace

void print_server_usage() {
  std::fputs(
      "Tarnwell Server\n"
      "Usage: tarnwell-server [options]\n"
      "\n"
      "Options:\n"
      "  --stdio             Run in stdio mode (SSH transport)\n"
      "  -p <port>           TCP port (default: 8080, range: 1-65535)\n"
      "  --bind <ipv4>       Listen address (default: 127.0.0.1)\n"
      "  --root <dir>        Receive only beneath this directory\n"
      "  --timeout <sec>     Drop a connection idle this long (default: 120, 0: never)\n"
      "  --max-connections N Serve at most N connections at once (default: 64)\n"
      "  --area-by-certificate  Keep each TLS client beneath root/<its certificate's CN>\n"
      "  --refuse-delete     Refuse clients that ask for --delete\n"
      "  --max-file-size <n> Refuse a received file larger than n bytes\n"
      "  --max-connection-bytes <n>  Let one connection write at most n bytes\n"
      "  --max-per-address N Serve at most N of them from one address (default: a quarter, 0: any)\n"
      "  --min-rate <B/s>    Drop a connection that moves fewer bytes a second (default: 1024, 0: never)\n"
      "  --min-rate-window <sec>\n"
      "                      Measure that rate over this long (default: 30)\n"
      "  --tls               Enable TLS encryption\n"
      "  --cert <path>       TLS certificate file (PEM)\n"
      "  --key <path>        TLS private key file (PEM)\n"
      "  --ca <path>         TLS CA certificate file (PEM)\n"
      "  --optional-client-cert  With --ca, also serve clients that show no certificate\n"
      "  -v, --verbose       Enable debug logging\n"
      "  --help              Show this help\n"
      "  --version           Show the version, the protocol and the libraries\n"
      "\n"
      "Sizes are bytes, or with K, M or G (powers of 1024); 0 is no limit.\n",
      stdout);
}

namespace {

// Options that only work together; false, said on standard error, when
// they do not.
bool options_fit(const ServerOptions &o) {
  if (o.client_cert_optional && (o.stdio || !o.tls || !o.ca)) {
    std::fputs("Error: --optional-client-cert needs --tls and --ca, whose certificates it makes optional\n", stderr);
    return false;
  }
  if (!o.area_by_certificate) return true;
  if (o.stdio || !o.tls || !o.ca) {
    std::fputs("Error: --area-by-certificate needs --tls and --ca, so that every client shows a certificate\n", stderr);
    return false;
  }
  if (!o.root) {
    std::fputs("Error: --area-by-certificate needs --root, beneath which each area is made\n", stderr);
    return false;
  }
  return true;
}

// One accepted connection, in its own process.
void handle(int fd, const ConnectionBackend &backend, const ServerOptions &options) {
  // In a connection's process the listening socket is already closed and its
  // number may be reused; the signal handler must not close it.
  g_listen_fd = -1;
  if (accepted_to_refuse()) {
    refuse_full(fd, backend);
  } else {
    serve(fd, backend, fd, fd, options);
  }
  ::close(fd);
}

}  // namespace

int receive_files(const Config &config, int fd, Store &store, ReceiveSummary *summary) {
  // Files that could not be written do not stop the transfer, but its final
  // answer must not claim success.
  std::size_t not_written = 0;
  std::size_t not_deleted = 0;
  bool manifest_seen = false;
  const Report *report = config.agreed.has(Capability::Report) ? &store.report() : nullptr;
  const auto done = [&](int result) {
    if (summary) {
      summary->not_written = not_written;
      summary->deletion_missed = config.use_delete && !manifest_seen;
    }
    return result;
  };
  // No answer goes out before every file handed to the store's write
  // thread is in place: the client may look at the tree once it has one.
  const auto fail = [&] {
    not_written += store.settle();
    send_last_answer(fd, STATUS_ERROR);
    return done(-1);
  };
  const auto finish = [&](Status last) {
    not_written += store.settle();
    // Once every file is in place, nothing more changes a directory's time.
    not_written += store.finish_directories();
    return done(finish_transfer(fd, last, not_written, not_deleted, report));
  };
  // Once nothing more can be written (a full disk, a quota, a read-only
  // file system), nothing more is tried: the client has the report at once,
  // before FINISHED, and what it still sends is dropped.
  const auto stop_early = [&] {
    not_written += store.settle();
    log_message(LOG_LEVEL_ERROR, "Stopped receiving: nothing more can be written here; the client is told why");
    if (send_answer(fd, STATUS_ERROR, report, not_written)) discard_until_closed(fd);
    return done(-1);
  };
  if (config.agreed.has(Capability::HardLinks)) store.track_hard_link_sources();
  // A dry run takes checks and the manifest, and nothing that would write.
  const bool dry_run = config.agreed.has(Capability::DryRun);
  if (dry_run) log_notice("Dry run: nothing is written or deleted");
  Status status;
  if (!receive_status(fd, &status)) return done(-1);
  for (;;) {
    if (dry_run && status != STATUS_CHECK_BATCH && status != STATUS_MANIFEST && status != STATUS_FINISHED) {
      log_message(LOG_LEVEL_ERROR, "Refusing status %d in a dry run", static_cast<int>(status));
      return fail();
    }
    switch (status) {
      case STATUS_NEXT: {
        const Receipt r = file_receive_to_store(config, fd, store);
        if (r == Receipt::Failed) {
          log_message(LOG_LEVEL_ERROR, "Failed to receive file");
          return fail();
        }
        if (r == Receipt::NotWritten) ++not_written;
        break;
      }
      case STATUS_CHUNK:
        if (!receive_chunk_to_store(fd, config, store, &not_written)) return fail();
        break;
      case STATUS_CHECK: {
        // The check has sent its own error answer.
        const Receipt r = receive_incremental_check(fd, config, store);
        if (r == Receipt::Failed) return done(-1);
        if (r == Receipt::NotWritten) ++not_written;
        break;
      }
      case STATUS_CHECK_BATCH:
        // Only a transfer whose handshake accepted the batch may send one.
        if (!config.agreed.has(Capability::CheckBatch)) return finish(status);
        if (!receive_check_batch(fd, config, store, &not_written)) return fail();
        break;
      case STATUS_ENTRY: {
        // Without the tree extension it is a status like any unknown one.
        if (!config.agreed.has(Capability::Tree)) return finish(status);
        const Receipt r = entry_receive_to_store(fd, config, store);
        if (r == Receipt::Failed) return fail();
        if (r == Receipt::NotWritten) ++not_written;
        break;
      }
      case STATUS_MANIFEST:
        manifest_seen = true;
        if (receive_manifest(fd, config, store, &status, &not_deleted) != 0) return done(-1);
        if (store.deletion_refused()) return fail();
        // Only the end of the transfer may follow the manifest.
        return finish(status);
      default:
        return finish(status);
    }
    if (report && report->stopped()) return stop_early();
    if (!receive_status(fd, &status)) return fail();
  }
}

int server_main(int argc, char **argv) {
  // Before anything else: a write to a closed connection must fail, not kill.
  ::signal(SIGPIPE, SIG_IGN);

  ServerOptions options;
  std::vector<const char *> none;
  switch (options_parse(TABLE, argc, argv, options, &none)) {
    case ParseStep::GoOn:
      break;
    case ParseStep::Fail:
      return 1;
    case ParseStep::Stop:
      if (!options.stdio) return 0;  // --help
      if (!options_fit(options)) return 1;
      return serve(STDIN_FILENO, {}, STDIN_FILENO, STDOUT_FILENO, options);
  }

  if (!options_fit(options)) return 1;
  if (options.ca && !options.tls) log_message(LOG_LEVEL_WARNING, "--ca has no effect without --tls");

  struct sigaction sa {};
  sa.sa_handler = cleanup;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);

  std::unique_ptr<Server> server = server_create(options.port, options.bind_address);
  if (!server) {
    log_message(LOG_LEVEL_ERROR, "Failed to create server");
    return 1;
  }
  g_listen_fd = server->file_descriptor;
  server->max_per_address = options.max_per_address >= 0 ? options.max_per_address
                                                         : std::max(1, options.max_connections / MAX_PER_ADDRESS_SHARE);
  server->answer_refusals = true;
  try {
    server->on_listening = [line = listening_line(*server, options)] { log_notice("%s", line.c_str()); };
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate the line that says where the server listens");
  }

  const auto warn_unconfined = [&] {
    if (!options.root)
      log_message(LOG_LEVEL_WARNING, "No --root given: clients may write and read anywhere this user can");
  };
  if (!options.tls) {
    warn_unconfined();
    server_listen(
        *server, [&options](int fd, const ConnectionBackend &backend) { handle(fd, backend, options); },
        options.max_connections);
    return 0;
  }
  if (!options.cert || !options.key) {
    std::fprintf(stderr, "Error: --tls requires --cert and --key\n");
    g_listen_fd = -1;
    server_delete(server);
    return 1;
  }
  tls_global_init();
  if (!server_create_tls(*server, options.cert, options.key, options.ca, !options.client_cert_optional)) {
    log_message(LOG_LEVEL_ERROR, "Failed to set up TLS");
    g_listen_fd = -1;
    server_delete(server);
    return 1;
  }
  warn_unconfined();
  server_listen_tls(
      *server, [&options](int fd, const ConnectionBackend &backend) { handle(fd, backend, options); },
      options.max_connections, handshake_bound(options.timeout));
  return 0;
}

}  // namespace tarnwell
