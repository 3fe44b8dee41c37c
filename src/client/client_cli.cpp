#include "client_cli.hpp"

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "client_send.hpp"
#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

namespace {

// Result of a step that lets the run go on; any other value is the exit status.
constexpr int kGoOn = -1;

constexpr int kDefaultCompressionLevel = 5;
constexpr int kMinCompressionLevel = 1;
constexpr int kMaxCompressionLevel = 22;
// Largest kilobyte figure whose product with 1024 still fits in 64 bits.
constexpr std::uint64_t kMaxBwlimitKb = 18014398509481983ULL;
constexpr std::uint64_t kMinDeltaBlock = 1024;
constexpr std::uint64_t kMaxDeltaBlock = 65536;
constexpr std::uint64_t kMinDeltaMax = 16384;

struct Parser {
  int argc;
  char **argv;
  int index;  // argument under examination
  Config &config;
  int positional_args[2];
  int positional_count;
};

// strtol into an int; out-of-range values saturate rather than wrap, so
// that a huge number never lands on a small valid one.
int to_int(const char *s, char **end) {
  long v = std::strtol(s, end, 10);
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

int to_int(const char *s) {
  char *end;
  return to_int(s, &end);
}

std::uint64_t to_u64(const char *s) { return std::strtoull(s, nullptr, 10); }

int apply_help(Parser &, const char *) {
  print_usage();
  return 0;
}

int apply_archive(Parser &p, const char *) {
  p.config.use_compression = true;
  p.config.use_multithreading = true;
  p.config.use_metadata = true;
  return kGoOn;
}

// -c/-z take the next argument as the level only when all of it converts;
// otherwise it is left for the loop.
int apply_compression_level(Parser &p, const char *) {
  if (p.index + 1 >= p.argc) return kGoOn;
  const char *next = p.argv[p.index + 1];
  char *end;
  int level = to_int(next, &end);
  if (*end != '\0') return kGoOn;
  p.config.compression_level = level;
  log_message(LOG_LEVEL_INFO, "Set Compression level to %d", level);
  ++p.index;
  return kGoOn;
}

int add_pattern(std::vector<std::string> &patterns, const char *value, const char *option) {
  try {
    patterns.emplace_back(value);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "Error: memory allocation failed for %s\n", option);
    return 1;
  }
  return kGoOn;
}

int apply_exclude(Parser &p, const char *v) { return add_pattern(p.config.exclude_patterns, v, "--exclude"); }
int apply_include(Parser &p, const char *v) { return add_pattern(p.config.include_patterns, v, "--include"); }

int apply_ssh_port(Parser &p, const char *v) {
  p.config.ssh_port = to_int(v);
  return kGoOn;
}
int apply_server_port(Parser &p, const char *v) {
  p.config.server_port = to_int(v);
  return kGoOn;
}
int apply_server_host(Parser &p, const char *v) {
  p.config.server_host = v;
  return kGoOn;
}
int apply_max_size(Parser &p, const char *v) {
  p.config.max_size = to_u64(v);
  return kGoOn;
}
int apply_min_size(Parser &p, const char *v) {
  p.config.min_size = to_u64(v);
  return kGoOn;
}

int apply_delta_block(Parser &p, const char *v) {
  unsigned long long n = std::strtoull(v, nullptr, 10);
  if (n >= kMinDeltaBlock && n <= kMaxDeltaBlock)
    p.config.delta_block_size = static_cast<std::uint32_t>(n);
  else
    std::fprintf(stderr, "Warning: --delta-block value %llu out of range, using default\n", n);
  return kGoOn;
}

int apply_delta_max(Parser &p, const char *v) {
  unsigned long long n = std::strtoull(v, nullptr, 10);
  if (n >= kMinDeltaMax)
    p.config.delta_max_file_size = n;
  else
    std::fprintf(stderr, "Warning: --delta-max value %llu too small, using default\n", n);
  return kGoOn;
}

int apply_chunk_size(Parser &p, const char *v) {
  std::uint64_t n = to_u64(v);
  if (n != 0) p.config.chunk_size = n;
  return kGoOn;
}

// The limit takes effect at once, so that it holds from the first byte.
int apply_bwlimit(Parser &, const char *v) {
  errno = 0;
  char *end;
  unsigned long long kb = std::strtoull(v, &end, 10);
  if (errno != 0 || *end != '\0' || kb == 0) {
    std::fputs("Error: --bwlimit must be a positive integer\n", stderr);
    return 1;
  }
  if (kb > kMaxBwlimitKb) {
    std::fputs("Error: --bwlimit value too large\n", stderr);
    return 1;
  }
  io_set_bwlimit(static_cast<std::uint64_t>(kb) * 1024);
  log_message(LOG_LEVEL_INFO, "Set bandwidth limit to %llu KB/s", kb);
  return kGoOn;
}

int apply_verbose(Parser &, const char *) {
  set_log_level(LOG_LEVEL_DEBUG);
  return kGoOn;
}

// One entry per option. An entry switches on its flag, copies its value
// into its text field, logs its INFO line, then runs its handler, in that
// order; any part may be absent.
struct Option {
  std::string_view names[2];
  bool takes_value = false;
  bool Config::*flag = nullptr;
  std::optional<std::string> Config::*text = nullptr;
  const char *info = nullptr;
  int (*apply)(Parser &, const char *value) = nullptr;
};

const Option kOptions[] = {
    {.names = {"--help"}, .apply = apply_help},
    {.names = {"-a", "--archive"}, .info = "Enabled archive mode (-c -m -M)", .apply = apply_archive},
    {.names = {"-n", "--dry-run"}, .flag = &Config::dry_run},
    {.names = {"-p"}, .takes_value = true, .apply = apply_ssh_port},
    {.names = {"--delete"}, .flag = &Config::use_delete},
    {.names = {"--exclude"}, .takes_value = true, .apply = apply_exclude},
    {.names = {"--include"}, .takes_value = true, .apply = apply_include},
    {.names = {"--max-size"}, .takes_value = true, .apply = apply_max_size},
    {.names = {"--min-size"}, .takes_value = true, .apply = apply_min_size},
    {.names = {"--incremental"}, .flag = &Config::use_incremental},
    {.names = {"--delta"}, .flag = &Config::use_delta},
    {.names = {"--delta-block"}, .takes_value = true, .apply = apply_delta_block},
    {.names = {"--delta-max"}, .takes_value = true, .apply = apply_delta_max},
    {.names = {"-c", "-z"},
     .flag = &Config::use_compression,
     .info = "Enabled Compression",
     .apply = apply_compression_level},
    {.names = {"--source-dir"}, .takes_value = true, .text = &Config::send_directory},
    {.names = {"--dest-dir"}, .takes_value = true, .text = &Config::receive_root_directory},
    {.names = {"--save-to-disk"}, .flag = &Config::save_to_disk},
    {.names = {"-M", "--preserve"}, .flag = &Config::use_metadata, .info = "Enabled metadata preservation"},
    {.names = {"-f", "--sendfile"}, .flag = &Config::use_sendfile, .info = "Enabled sendfile"},
    {.names = {"-m"}, .flag = &Config::use_multithreading, .info = "Enabled Multithreading"},
    {.names = {"-s"}, .flag = &Config::use_chunk_serialization, .info = "Enabled Chunk Serialization"},
    {.names = {"--server-host"}, .takes_value = true, .apply = apply_server_host},
    {.names = {"--server-port"}, .takes_value = true, .apply = apply_server_port},
    {.names = {"--bwlimit"}, .takes_value = true, .apply = apply_bwlimit},
    {.names = {"--progress"}, .flag = &Config::show_progress},
    {.names = {"--chunk-size"}, .takes_value = true, .apply = apply_chunk_size},
    {.names = {"--tls"}, .flag = &Config::use_tls},
    {.names = {"--cert"}, .takes_value = true, .text = &Config::tls_cert},
    {.names = {"--key"}, .takes_value = true, .text = &Config::tls_key},
    {.names = {"--ca"}, .takes_value = true, .text = &Config::tls_ca},
    {.names = {"-v", "--verbose"}, .apply = apply_verbose},
};

// The entry for arg; a value option standing last does not count as one.
const Option *find_option(const Parser &p, std::string_view arg) {
  for (const Option &o : kOptions) {
    if (arg != o.names[0] && (o.names[1].empty() || arg != o.names[1])) continue;
    if (o.takes_value && p.index + 1 >= p.argc) return nullptr;
    return &o;
  }
  return nullptr;
}

int apply_option(Parser &p, const Option &o) {
  const char *value = o.takes_value ? p.argv[++p.index] : nullptr;
  if (o.flag) p.config.*o.flag = true;
  if (o.text) p.config.*o.text = value;
  if (o.info) log_message(LOG_LEVEL_INFO, "%s", o.info);
  return o.apply ? o.apply(p, value) : kGoOn;
}

int usage_error(const char *format, const char *arg) {
  std::fprintf(stderr, format, arg);
  print_usage();
  return 1;
}

int parse_arguments(Parser &p) {
  for (; p.index < p.argc; ++p.index) {
    const char *arg = p.argv[p.index];
    if (const Option *o = find_option(p, arg)) {
      int status = apply_option(p, *o);
      if (status != kGoOn) return status;
    } else if (arg[0] == '-') {
      return usage_error("Unknown option: %s\n", arg);
    } else if (p.positional_count == 2) {
      return usage_error("Unexpected argument: %s\n", arg);
    } else {
      p.positional_args[p.positional_count++] = p.index;
    }
  }
  return kGoOn;
}

int settle_directories(Parser &p, const char *env_source, const char *env_dest) {
  Config &c = p.config;
  if (p.positional_count == 2) {
    c.send_directory = p.argv[p.positional_args[0]];
    c.receive_root_directory = p.argv[p.positional_args[1]];
    c.save_to_disk = true;
    config_parse_ssh_dest(c);
  } else if (p.positional_count == 1) {
    return usage_error("%s", "Error: missing destination argument\n");
  } else {
    if (!c.send_directory && env_source) c.send_directory = env_source;
    if (!c.receive_root_directory && env_dest) c.receive_root_directory = env_dest;
  }
  if (!c.send_directory || !c.receive_root_directory)
    return usage_error("%s", "Error: source and destination directories are required\n");
  return kGoOn;
}

int refuse(const char *message) {
  std::fputs(message, stderr);
  return 1;
}

// Combinations the transfer code cannot serve, checked in a fixed order:
// the first that fails decides the message.
int validate(Config &c) {
  if (c.use_sendfile && (c.use_compression || c.use_chunk_serialization))
    return refuse("Error: -f/--sendfile cannot be combined with -c (compression) or -s (chunk serialization)\n");
  if (c.use_sendfile && c.transport == TRANSPORT_SSH)
    return refuse("Error: -f/--sendfile is not supported with SSH transport\n");
  if (c.use_incremental) {
    if (c.use_chunk_serialization)
      return refuse("Error: --incremental is not supported with -s (chunk serialization)\n");
    if (!c.use_metadata) {
      log_message(LOG_LEVEL_INFO, "Enabling metadata preservation for --incremental");
      c.use_metadata = true;
    }
    if (c.use_delta && c.use_sendfile) return refuse("Error: --delta cannot be combined with -f (sendfile)\n");
  }
  if (!c.use_incremental && c.use_delta) return refuse("Error: --delta requires --incremental\n");
  if (c.use_tls && (!c.tls_cert || !c.tls_key)) return refuse("Error: --tls requires --cert and --key\n");
  // The sender treats a level below 1 as uncompressed while the receiver
  // expects compressed payloads, so compression needs a level the
  // compressor accepts.
  if (c.use_compression &&
      (c.compression_level < kMinCompressionLevel || c.compression_level > kMaxCompressionLevel)) {
    std::fprintf(stderr, "Error: compression level %d out of range (must be 1-22)\n", c.compression_level);
    return 1;
  }
  return kGoOn;
}

bool save_to_disk_from_env(const char *value) {
  return value && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

int parse(int argc, char **argv, std::unique_ptr<Config> *out) {
  const char *env_source = std::getenv("TARNWELL_SOURCE_DIR");
  const char *env_dest = std::getenv("TARNWELL_DEST_DIR");
  const char *env_save = std::getenv("TARNWELL_SAVE_TO_DISK");

  std::unique_ptr<Config> config =
      config_create(PROTOCOL_VERSION, std::nullopt, std::nullopt, save_to_disk_from_env(env_save), false, false,
                    false, false, kDefaultCompressionLevel, false, 0);
  if (!config) {
    std::fputs("Error: memory allocation failed\n", stderr);
    return 1;
  }

  Parser p{argc, argv, 1, *config, {0, 0}, 0};
  int status = parse_arguments(p);
  if (status == kGoOn) status = settle_directories(p, env_source, env_dest);
  if (status == kGoOn) status = validate(*config);
  if (status == kGoOn) *out = std::move(config);
  return status;
}

void tls_prepare() {}

// Runs the transfer the parsed Config describes and returns its result.
int run_transfer(std::unique_ptr<Config> config) {
  if (config->use_tls) tls_prepare();
  // The threaded pipeline takes over use_multithreading here once it
  // exists; it speaks the same wire, so the sequential driver serves -m
  // meanwhile.
  return send_files(*config);
}

}  // namespace

void print_usage() {
  std::fputs(
      "Usage:\n"
      "  tarnwell [options] <source> <destination>\n"
      "  tarnwell [options] --source-dir <src> --dest-dir <dst>\n"
      "\n"
      "Destination formats:\n"
      "  user@host:/path     SSH transport (rsync-style)\n"
      "  host:/path          SSH transport (current user)\n"
      "  /local/path         TCP transport (requires server on localhost:8080)\n"
      "\n"
      "Options:\n"
      "  -c [level]          Enable compression (level 1-22, default 5)\n"
      "  -z [level]          Alias for -c\n"
      "  -a, --archive       Archive mode (-c -m -M)\n"
      "  -n, --dry-run       Show what would be transferred\n"
      "  -p <port>           SSH port (default: 22)\n"
      "  --progress          Show transfer progress\n"
      "  --delete            Delete files on receiver not in source\n"
      "  --exclude <pattern> Exclude files matching pattern\n"
      "  --include <pattern> Only include files matching pattern\n"
      "  --max-size <n>      Skip files larger than n bytes\n"
      "  --min-size <n>      Skip files smaller than n bytes\n"
      "  --incremental       Skip files unchanged since last transfer\n"
      "  --delta             Delta transfer for changed files (requires --incremental)\n",
      stdout);
  std::printf("  --delta-block <n>   Delta block size in bytes (default: %d)\n",
              static_cast<int>(DEFAULT_DELTA_BLOCK_SIZE));
  std::printf("  --delta-max <n>     Max file size for delta transfer (default: %llu)\n",
              static_cast<unsigned long long>(DEFAULT_DELTA_MAX_FILE_SIZE));
  std::fputs(
      "  -m                  Enable multithreading\n"
      "  -s                  Enable chunk serialization\n"
      "  -f                  Enable sendfile (TCP only, not with -c or -s)\n"
      "  -v, --verbose       Enable debug logging\n"
      "  -M, --preserve      Preserve file metadata\n",
      stdout);
  std::printf("  --chunk-size <n>    Chunk size in bytes (default: %d)\n", static_cast<int>(DEFAULT_CHUNK_SIZE));
  std::fputs(
      "  --source-dir <path> Source directory\n"
      "  --dest-dir <path>   Destination directory\n"
      "  --save-to-disk      Write received files to disk\n"
      "  --server-host <ip>  Server IP address (default: 127.0.0.1)\n"
      "  --server-port <n>   Server port (default: 8080)\n"
      "  --bwlimit <KB/s>    Bandwidth limit in kilobytes per second\n"
      "  --tls               Enable TLS encryption\n"
      "  --cert <path>       TLS certificate file (PEM)\n"
      "  --key <path>        TLS private key file (PEM)\n"
      "  --ca <path>         TLS CA certificate file (PEM)\n"
      "  --help              Show this help\n",
      stdout);
}

int client_parse_args(int argc, char **argv, std::unique_ptr<Config> *out) {
  try {
    return parse(argc, argv, out);
  } catch (const std::bad_alloc &) {
    std::fputs("Error: memory allocation failed\n", stderr);
    return 1;
  }
}

int client_main(int argc, char **argv) {
  // A write to a connection the peer closed must fail and be reported, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Config> config;
  int status = client_parse_args(argc, argv, &config);
  if (status != kGoOn) return status;
  return run_transfer(std::move(config));
}

}  // namespace tarnwell
