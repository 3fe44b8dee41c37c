#include "server.hpp"

#include <arpa/inet.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "chunk.hpp"
#include "config.hpp"
#include "file.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "transport_tcp.hpp"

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
};

// Settings of every connection, set once before any connection is served:
// the directory destinations are confined to (or null), and the idle
// deadline in seconds (0 = none).
const char *g_root = nullptr;
int g_timeout = DEFAULT_TIMEOUT;

// A connection must finish its handshake within this many seconds.
constexpr int HANDSHAKE_SECONDS = 30;

enum class Next { Continue, Help, Stdio, Fail };

Next set_port(ServerOptions &o, const char *value) {
  errno = 0;
  char *end = nullptr;
  long port = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno == ERANGE || port < 1 || port > 65535) {
    std::fprintf(stderr, "Error: invalid port '%s' (must be 1-65535)\n", value);
    return Next::Fail;
  }
  o.port = static_cast<int>(port);
  return Next::Continue;
}

Next set_bind(ServerOptions &o, const char *value) {
  in_addr probe{};
  if (::inet_pton(AF_INET, value, &probe) != 1) {
    std::fprintf(stderr, "Error: invalid bind address '%s'\n", value);
    return Next::Fail;
  }
  o.bind_address = value;
  return Next::Continue;
}

// A whole base-10 number in [low, high], or false after an error line.
bool parse_number(const char *option, const char *value, long low, long high, long *out) {
  errno = 0;
  char *end = nullptr;
  long v = std::strtol(value, &end, 10);
  if (end == value || *end != '\0' || errno == ERANGE || v < low || v > high) {
    std::fprintf(stderr, "Error: invalid %s '%s' (must be %ld-%ld)\n", option, value, low, high);
    return false;
  }
  *out = v;
  return true;
}

Next set_timeout(ServerOptions &o, const char *value) {
  long v = 0;
  if (!parse_number("--timeout", value, 0, 86400, &v)) return Next::Fail;
  o.timeout = static_cast<int>(v);
  return Next::Continue;
}

Next set_max_connections(ServerOptions &o, const char *value) {
  long v = 0;
  if (!parse_number("--max-connections", value, 1, 65536, &v)) return Next::Fail;
  o.max_connections = static_cast<int>(v);
  return Next::Continue;
}

Next set_root(ServerOptions &o, const char *value) {
  struct stat st;
  if (*value == '\0' || ::stat(value, &st) != 0 || !S_ISDIR(st.st_mode)) {
    std::fprintf(stderr, "Error: invalid root '%s' (must be a directory)\n", value);
    return Next::Fail;
  }
  o.root = value;
  return Next::Continue;
}

struct OptionSpec {
  const char *name;
  bool takes_value;
  Next (*apply)(ServerOptions &, const char *value);
};

// Every option of the command line. One that takes a value but stands last is
// an unknown option.
constexpr OptionSpec OPTIONS[] = {
    {"--help", false, [](ServerOptions &, const char *) { return Next::Help; }},
    {"--stdio", false, [](ServerOptions &, const char *) { return Next::Stdio; }},
    {"-v", false, [](ServerOptions &, const char *) { set_log_level(LOG_LEVEL_DEBUG); return Next::Continue; }},
    {"--verbose", false, [](ServerOptions &, const char *) { set_log_level(LOG_LEVEL_DEBUG); return Next::Continue; }},
    {"--tls", false, [](ServerOptions &o, const char *) { o.tls = true; return Next::Continue; }},
    {"--cert", true, [](ServerOptions &o, const char *v) { o.cert = v; return Next::Continue; }},
    {"--key", true, [](ServerOptions &o, const char *v) { o.key = v; return Next::Continue; }},
    {"--ca", true, [](ServerOptions &o, const char *v) { o.ca = v; return Next::Continue; }},
    {"-p", true, set_port},
    {"--bind", true, set_bind},
    {"--root", true, set_root},
    {"--timeout", true, set_timeout},
    {"--max-connections", true, set_max_connections},
};

const OptionSpec *find_option(const char *arg, bool value_follows) {
  for (const OptionSpec &option : OPTIONS)
    if (std::strcmp(arg, option.name) == 0 && (!option.takes_value || value_follows)) return &option;
  return nullptr;
}

// Serves a transfer that asked for the threaded receive pipeline. The wire is
// the same as for the single-threaded loop, which serves it until the
// pipeline exists.
int receive_files_threaded(const Config &config, int fd, Store &store) { return receive_files(config, fd, store); }

// Answers the status that ends a transfer: OK after FINISHED when every
// file was written, ERROR otherwise. 0 after OK.
int finish_transfer(int fd, Status status, std::size_t not_written) {
  if (status != STATUS_FINISHED) {
    log_message(LOG_LEVEL_ERROR, "Did not receive FINISHED Status");
    send_status(fd, STATUS_ERROR);
    return -1;
  }
  if (not_written > 0) {
    log_message(LOG_LEVEL_ERROR, "%zu received file(s) could not be written", not_written);
    send_status(fd, STATUS_ERROR);
    return -1;
  }
  send_status(fd, STATUS_OK);
  return 0;
}

// Serves one connection read from read_fd and written to write_fd, known
// to the primitives as fd. 0 when the transfer ended with FINISHED answered
// OK, 1 otherwise.
int serve(int fd, int read_fd, int write_fd) {
  io_buffer_attach(fd, read_fd, write_fd);
  connection_set_timeout(fd, g_timeout);
  // A peer that never completes its handshake would hold a child forever.
  connection_set_deadline(fd, g_timeout > 0 && g_timeout < HANDSHAKE_SECONDS ? g_timeout : HANDSHAKE_SECONDS);
  int result = -1;
  std::unique_ptr<Config> config = config_receive(fd);
  connection_set_deadline(fd, 0);
  if (!config) {
    log_message(LOG_LEVEL_ERROR, "Failed to receive config");
  } else if (std::unique_ptr<Store> store =
                 Store::open(g_root ? g_root : "", config->receive_root_directory.value_or(""))) {
    if (config->use_multithreading) {
      result = receive_files_threaded(*config, fd, *store);
    } else {
      result = receive_files(*config, fd, *store);
    }
  } else {
    // The store has said why; the client learns it at its next read.
    send_status(fd, STATUS_ERROR);
  }
  io_buffer_detach(fd);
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
      "  --tls               Enable TLS encryption\n"
      "  --cert <path>       TLS certificate file (PEM)\n"
      "  --key <path>        TLS private key file (PEM)\n"
      "  --ca <path>         TLS CA certificate file (PEM)\n"
      "  -v, --verbose       Enable debug logging\n"
      "  --help              Show this help\n",
      stdout);
}

void handler(int fd) {
  // In a connection's process the listening socket is already closed and its
  // number may be reused; the signal handler must not close it.
  g_listen_fd = -1;
  serve(fd, fd, fd);
  ::close(fd);
}

int receive_files(const Config &config, int fd, Store &store) {
  // Files that could not be written do not stop the transfer, but its final
  // answer must not claim success.
  std::size_t not_written = 0;
  Status status;
  if (!receive_status(fd, &status)) return -1;
  for (;;) {
    switch (status) {
      case STATUS_NEXT:
        switch (file_receive_to_store(config, fd, store)) {
          case Receipt::FAILED:
            log_message(LOG_LEVEL_ERROR, "Failed to receive file");
            send_status(fd, STATUS_ERROR);
            return -1;
          case Receipt::NOT_WRITTEN:
            ++not_written;
            break;
          default:
            break;
        }
        break;
      case STATUS_CHUNK:
        if (!receive_chunk_to_store(fd, config, store, &not_written)) {
          send_status(fd, STATUS_ERROR);
          return -1;
        }
        break;
      case STATUS_CHECK:
        switch (receive_incremental_check(fd, config, store)) {
          case Receipt::FAILED:
            return -1;
          case Receipt::NOT_WRITTEN:
            ++not_written;
            break;
          default:
            break;
        }
        break;
      case STATUS_MANIFEST:
        if (receive_manifest(fd, config, store, &status) != 0) return -1;
        // Only the end of the transfer may follow the manifest.
        return finish_transfer(fd, status, not_written);
      default:
        return finish_transfer(fd, status, not_written);
    }
    if (!receive_status(fd, &status)) {
      send_status(fd, STATUS_ERROR);
      return -1;
    }
  }
}

int server_main(int argc, char **argv) {
  // Before anything else: a write to a closed connection must fail, not kill.
  ::signal(SIGPIPE, SIG_IGN);

  ServerOptions options;
  for (int i = 1; i < argc; ++i) {
    const char *arg = argv[i];
    const OptionSpec *option = find_option(arg, i + 1 < argc);
    if (!option) {
      if (arg[0] == '-') {
        std::fprintf(stderr, "Unknown option: %s\n", arg);
        print_server_usage();
        return 1;
      }
      std::fprintf(stderr, "Unexpected argument: %s\n", arg);
      print_server_usage();
      return 1;
    }
    const char *value = option->takes_value ? argv[++i] : nullptr;
    switch (option->apply(options, value)) {
      case Next::Continue:
        break;
      case Next::Help:
        print_server_usage();
        return 0;
      case Next::Stdio:
        g_root = options.root;
  g_timeout = options.timeout;
        g_timeout = options.timeout;
        return serve(STDIN_FILENO, STDIN_FILENO, STDOUT_FILENO);
      case Next::Fail:
        return 1;
    }
  }

  if (options.ca && !options.tls) log_message(LOG_LEVEL_WARNING, "--ca has no effect without --tls");
  g_root = options.root;
  g_timeout = options.timeout;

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

  const auto warn_unconfined = [&] {
    if (!g_root) log_message(LOG_LEVEL_WARNING, "No --root given: clients may write and read anywhere this user can");
  };
  if (!options.tls) {
    warn_unconfined();
    server_listen(*server, handler, options.max_connections);
    return 0;
  }
  if (!options.cert || !options.key) {
    std::fprintf(stderr, "Error: --tls requires --cert and --key\n");
    g_listen_fd = -1;
    server_delete(server);
    return 1;
  }
  std::fputs("Error: TLS is not available in this build\n", stderr);
  g_listen_fd = -1;
  server_delete(server);
  return 1;
}

}  // namespace tarnwell
