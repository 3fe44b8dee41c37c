#include "client_cli.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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
#include "extensions.hpp"
#include "filter.hpp"
#include "log.hpp"
#include "options.hpp"
#include "pipeline.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "transfer.hpp"
#include "transport_ssh.hpp"
#include "transport_tls.hpp"
#include "utils.hpp"
#include "version.hpp"

namespace tarnwell {

namespace {

// Given to config_create for every run, so a bare -c or -a has a level without setting one.
constexpr int kDefaultCompressionLevel = 5;
constexpr int kMinCompressionLevel = 1;
constexpr int kMaxCompressionLevel = 22;
// Largest kilobyte figure whose product with 1024 still fits in 64 bits.
constexpr std::uint64_t kMaxBwlimitKb = 18014398509481983ULL;
// Both ends are accepted: 1K (1024) and 64K (65536) pass, while 128K (131072) draws the warning
// and changes nothing.
constexpr std::uint64_t kMinDeltaBlock = 1024;
constexpr std::uint64_t kMaxDeltaBlock = 65536;
// A lower bound alone; --delta-max has no upper one here.
constexpr std::uint64_t kMinDeltaMax = 16384;
// One day in seconds, the upper bound in the --timeout row; small enough for the handler's cast to
// int.
constexpr std::int64_t kMaxTimeout = 86400;

// strtol into an int; out-of-range values saturate rather than wrap, so
// that a huge number never lands on a small valid one.
int to_int(const char *s, char **end) {
  // Without digits strtol leaves *end at s and returns 0, so a caller has to look at *end to tell
  // "dir" from "0".
  long v = std::strtol(s, end, 10);
  // Where long has 64 bits, a plain cast would turn 4294967301 (2^32 + 5) into 5, a valid
  // compression level. Saturated, it becomes INT_MAX and validate refuses it.
  if (v > INT_MAX) return INT_MAX;
  if (v < INT_MIN) return INT_MIN;
  return static_cast<int>(v);
}

// Stop becomes exit status 0 in client_main, and parse then skips the directory and combination
// checks, so --help works without a source or destination.
ParseStep show_help(Config &, const OptionValue &, OptionCursor &) {
  print_usage();
  return ParseStep::Stop;
}

ParseStep show_version(Config &, const OptionValue &, OptionCursor &) {
  version_print("tarnwell", "offered with --incremental");
  return ParseStep::Stop;
}

// -M with every tree option.
ParseStep mirror(Config &c, const OptionValue &, OptionCursor &) {
  c.use_metadata = true;
  c.use_links = true;
  c.use_hard_links = true;
  c.use_sparse = true;
  c.use_xattrs = true;
  return ParseStep::GoOn;
}

// Switches three flags on and leaves the level alone, so "-c 9 -a" still compresses at level 9.
// validate sees these flags like any others: -a together with -f is refused because of the
// compression.
ParseStep archive(Config &c, const OptionValue &, OptionCursor &) {
  c.use_compression = true;
  c.use_multithreading = true;
  c.use_metadata = true;
  return ParseStep::GoOn;
}

// -c/-z take the next argument as the level only when all of it converts;
// otherwise it is left for the loop.
ParseStep compression_level(Config &c, const OptionValue &, OptionCursor &rest) {
  // peek looks without consuming. A null means -c was the last argument, and the level already in
  // the Config stands.
  const char *next = rest.peek();
  if (!next) return ParseStep::GoOn;
  char *end;
  int level = to_int(next, &end);
  // "-c 12 src dst" takes 12 as the level; "-c src dst" stops at the 's' and leaves src to become
  // a positional argument. A source directory whose name is just a number would be read as the
  // level, so it needs another spelling, such as ./7.
  if (*end != '\0') return ParseStep::GoOn;
  // The range is not checked here: "-c 99" is stored as 99, and validate refuses it once the whole
  // line has been read.
  c.compression_level = level;
  log_message(LOG_LEVEL_INFO, "Set Compression level to %d", level);
  rest.take();
  return ParseStep::GoOn;
}

// One pattern, in any form the filter takes. An empty --include (a
// script's unset variable) would take nothing, and --delete then empty the
// receiver; an empty --exclude keeps out nothing, as it always has.
ParseStep add_pattern(std::vector<std::string> &patterns, std::string_view value, const char *option,
                      const char *from = nullptr, std::size_t line = 0) {
  const bool is_include = std::strncmp(option, "--include", 9) == 0;
  if (value.empty() && is_include) {
    std::fprintf(stderr, "Error: %s pattern is empty; it would match no file name\n", option);
    return ParseStep::Fail;
  }
  Filter check;
  std::string error;
  if (!value.empty() && !check.add(FilterKind::Exclude, value, &error)) {
    if (from)
      std::fprintf(stderr, "Error: %s %s line %zu: pattern '%s': %s\n", option, escape_name(from).c_str(), line,
                   escape_name(value).c_str(), error.c_str());
    else
      std::fprintf(stderr, "Error: %s pattern '%s': %s\n", option, escape_name(value).c_str(), error.c_str());
    return ParseStep::Fail;
  }
  try {
    patterns.emplace_back(value);
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "Error: memory allocation failed for %s\n", option);
    return ParseStep::Fail;
  }
  return ParseStep::GoOn;
}

ParseStep exclude(Config &c, const OptionValue &v, OptionCursor &) {
  return add_pattern(c.exclude_patterns, v.text, "--exclude");
}
ParseStep include(Config &c, const OptionValue &v, OptionCursor &) {
  return add_pattern(c.include_patterns, v.text, "--include");
}

// The whole of a pattern file; false, after the line naming it, when it
// cannot be read.
bool read_pattern_file(const char *path, const char *option, std::string *text) {
  UniqueFd fd(::open(path, O_RDONLY | O_CLOEXEC));
  int err = 0;
  if (fd.get() < 0) {
    err = errno;
  } else {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::read(fd.get(), buf, sizeof buf);
      if (n == 0) break;
      if (n < 0) {
        if (errno == EINTR) continue;
        err = errno;
        break;
      }
      try {
        text->append(buf, static_cast<std::size_t>(n));
      } catch (const std::bad_alloc &) {
        err = ENOMEM;
        break;
      }
    }
  }
  if (err == 0) return true;
  std::fprintf(stderr, "Error: %s %s: %s\n", option, escape_name(path).c_str(), errno_text(err).c_str());
  return false;
}

// One pattern a line; '#' starts a comment, blank lines are skipped.
ParseStep add_pattern_file(std::vector<std::string> &patterns, const char *path, const char *option) {
  std::string text;
  if (!read_pattern_file(path, option, &text)) return ParseStep::Fail;
  try {
    for (const auto &[line, pattern] : filter_lines(text))
      if (add_pattern(patterns, pattern, option, path, line) != ParseStep::GoOn) return ParseStep::Fail;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "Error: memory allocation failed for %s\n", option);
    return ParseStep::Fail;
  }
  return ParseStep::GoOn;
}

ParseStep exclude_from(Config &c, const OptionValue &v, OptionCursor &) {
  return add_pattern_file(c.exclude_patterns, v.text, "--exclude-from");
}
ParseStep include_from(Config &c, const OptionValue &v, OptionCursor &) {
  return add_pattern_file(c.include_patterns, v.text, "--include-from");
}

// Out of range warns and keeps what was there; the run goes on.
ParseStep delta_block(Config &c, const OptionValue &v, OptionCursor &) {
  if (v.size >= kMinDeltaBlock && v.size <= kMaxDeltaBlock) {
    c.delta_block_size = static_cast<std::uint32_t>(v.size);
    c.delta_block_given = true;
  } else
    std::fprintf(stderr, "Warning: --delta-block value %llu out of range, using default\n",
                 static_cast<unsigned long long>(v.size));
  return ParseStep::GoOn;
}

ParseStep delta_max(Config &c, const OptionValue &v, OptionCursor &) {
  if (v.size >= kMinDeltaMax)
    c.delta_max_file_size = v.size;
  else
    std::fprintf(stderr, "Warning: --delta-max value %llu too small, using default\n",
                 static_cast<unsigned long long>(v.size));
  return ParseStep::GoOn;
}

// 0 keeps the default budget.
ParseStep chunk_size(Config &c, const OptionValue &v, OptionCursor &) {
  if (v.size != 0) c.chunk_size = v.size;
  return ParseStep::GoOn;
}

// The connection is given the limit when it is attached, so that it holds
// from the first byte.
ParseStep bwlimit(Config &config, const OptionValue &v, OptionCursor &) {
  errno = 0;
  char *end;
  unsigned long long kb = std::strtoull(v.text, &end, 10);
  // strtoull negates a figure with a minus sign; one that wraps round into
  // range is no limit anybody asked for.
  const char *digits = v.text + std::strspn(v.text, " \t\n\v\f\r");
  const bool negative = *digits == '-' && kb <= kMaxBwlimitKb;
  if (errno != 0 || *end != '\0' || kb == 0 || negative) {
    std::fputs("Error: --bwlimit must be a positive integer\n", stderr);
    return ParseStep::Fail;
  }
  if (kb > kMaxBwlimitKb) {
    std::fputs("Error: --bwlimit value too large\n", stderr);
    return ParseStep::Fail;
  }
  config.bwlimit = static_cast<std::uint64_t>(kb) * 1024;
  log_message(LOG_LEVEL_INFO, "Set bandwidth limit to %llu KB/s", kb);
  return ParseStep::GoOn;
}

// Like the limit, the deadline is given to the connection when it is attached.
ParseStep timeout(Config &config, const OptionValue &v, OptionCursor &) {
  config.timeout = static_cast<int>(v.number);
  return ParseStep::GoOn;
}

ParseStep verbose(Config &, const OptionValue &, OptionCursor &) {
  // Holds from this point of the command line on; lines logged for options further left were
  // judged by the earlier level.
  set_log_level(LOG_LEVEL_DEBUG);
  return ParseStep::GoOn;
}

// --- The whole-run view, the ssh command and the remote program ---

// --info takes the one form of it this client draws.
ParseStep info(Config &c, const OptionValue &v, OptionCursor &) {
  if (std::strcmp(v.text, "progress2") != 0) {
    std::fprintf(stderr, "Error: --info takes only progress2 (the progress of the whole transfer), not '%s'\n",
                 escape_name(v.text).c_str());
    return ParseStep::Fail;
  }
  c.show_progress_view = true;
  return ParseStep::GoOn;
}

// Split now, so that a command that cannot be split is refused before
// anything starts.
ParseStep rsh(Config &c, const OptionValue &v, OptionCursor &) {
  std::string error;
  if (!ssh_split_command(v.text, &error)) {
    std::fprintf(stderr, "Error: the -e/--rsh command %s\n", error.c_str());
    return ParseStep::Fail;
  }
  c.ssh_command = v.text;
  return ParseStep::GoOn;
}

ParseStep server_program(Config &c, const OptionValue &v, OptionCursor &) {
  if (!ssh_program_usable(v.text)) {
    std::fprintf(stderr,
                 "Error: --server-program '%s' is read by the remote shell: give a path of letters, digits and "
                 "/ . _ + - ~ only\n",
                 escape_name(v.text).c_str());
    return ParseStep::Fail;
  }
  c.server_program = v.text;
  return ParseStep::GoOn;
}

ParseStep ssh_port_given(Config &c, const OptionValue &, OptionCursor &) {
  c.ssh_port_given = true;
  return ParseStep::GoOn;
}

// --- end of the block ---

using Row = OptionRow<Config>;
constexpr OptionKind kText = OptionKind::Text;
constexpr OptionKind kSize = OptionKind::Size;
constexpr OptionKind kPort = OptionKind::Port;

// Every option of the command line. A row sets its flag, its field, logs its
// INFO line, then runs its handler, in that order.
const Row kOptions[] = {
    {.names = {"--help"}, .handler = show_help},
    {.names = {"--version"}, .handler = show_version},
    {.names = {"-a", "--archive"}, .info = "Enabled archive mode (-c -m -M)", .handler = archive},
    {.names = {"-n", "--dry-run"}, .flag = &Config::dry_run},
    {.names = {"-i", "--itemize-changes"}, .flag = &Config::itemize_changes},
    {.names = {"-p"}, .kind = kPort, .label = "SSH port", .integer = &Config::ssh_port, .handler = ssh_port_given},
    {.names = {"--delete"}, .flag = &Config::use_delete},
    {.names = {"--delete-excluded"}, .flag = &Config::delete_excluded},
    {.names = {"--exclude"}, .kind = kText, .handler = exclude},
    {.names = {"--include"}, .kind = kText, .handler = include},
    {.names = {"--exclude-from"}, .kind = kText, .handler = exclude_from},
    {.names = {"--include-from"}, .kind = kText, .handler = include_from},
    {.names = {"--max-size"}, .kind = kSize, .size = &Config::max_size},
    {.names = {"--min-size"}, .kind = kSize, .size = &Config::min_size},
    {.names = {"--incremental"}, .flag = &Config::use_incremental},
    {.names = {"--delta"}, .flag = &Config::use_delta},
    {.names = {"--delta-block"}, .kind = kSize, .handler = delta_block},
    {.names = {"--delta-max"}, .kind = kSize, .handler = delta_max},
    // A large file cut part way is kept by the server, and resumed by a
    // later --incremental --delta run; asked of the server before any file.
    {.names = {"--partial"},
     .handler =
         [](Config &c, const OptionValue &, OptionCursor &) {
           c.wanted.add(Capability::Partial);
           return ParseStep::GoOn;
         }},
    {.names = {"-c", "-z"},
     .flag = &Config::use_compression,
     .info = "Enabled Compression",
     .optional_value = true,
     .handler = compression_level},
    {.names = {"--source-dir"}, .kind = kText, .text = &Config::send_directory},
    {.names = {"--dest-dir"}, .kind = kText, .text = &Config::receive_root_directory},
    {.names = {"--save-to-disk"}, .flag = &Config::save_to_disk},
    {.names = {"-M", "--preserve"}, .flag = &Config::use_metadata, .info = "Enabled metadata preservation"},
    {.names = {"-l", "--links"}, .flag = &Config::use_links, .info = "Enabled symbolic links as links"},
    {.names = {"-H", "--hard-links"}, .flag = &Config::use_hard_links, .info = "Enabled hard links as links"},
    {.names = {"--mirror"}, .info = "Enabled mirror mode (-M -l -H -S -X)", .handler = mirror},
    {.names = {"-S", "--sparse"}, .flag = &Config::use_sparse, .info = "Enabled sparse files"},
    {.names = {"-X", "--xattrs"}, .flag = &Config::use_xattrs, .info = "Enabled extended attributes"},
    {.names = {"-f", "--sendfile"}, .flag = &Config::use_sendfile, .info = "Enabled sendfile"},
    {.names = {"-m"}, .flag = &Config::use_multithreading, .info = "Enabled Multithreading"},
    {.names = {"-s"}, .flag = &Config::use_chunk_serialization, .info = "Enabled Chunk Serialization"},
    {.names = {"--server-host"},
     .kind = kText,
     .handler =
         [](Config &c, const OptionValue &v, OptionCursor &) {
           c.server_host = v.text;
           return ParseStep::GoOn;
         }},
    {.names = {"--server-port"}, .kind = kPort, .label = "server port", .integer = &Config::server_port},
    {.names = {"--timeout"}, .kind = OptionKind::Integer, .min = 0, .max = kMaxTimeout, .handler = timeout},
    {.names = {"--bwlimit"}, .kind = OptionKind::Custom, .handler = bwlimit},
    {.names = {"--progress"}, .flag = &Config::show_progress},
    {.names = {"--stats"}, .flag = &Config::show_stats},
    {.names = {"--chunk-size"}, .kind = kSize, .handler = chunk_size},
    {.names = {"--tls"}, .flag = &Config::use_tls},
    {.names = {"--cert"}, .kind = kText, .text = &Config::tls_cert},
    {.names = {"--key"}, .kind = kText, .text = &Config::tls_key},
    {.names = {"--ca"}, .kind = kText, .text = &Config::tls_ca},
    {.names = {"-v", "--verbose"}, .handler = verbose},
    {.names = {"--info=progress2"}, .flag = &Config::show_progress_view},
    {.names = {"--info"}, .kind = kText, .handler = info},
    {.names = {"-e", "--rsh"}, .kind = kText, .handler = rsh},
    {.names = {"--server-program"}, .kind = kText, .handler = server_program},
};

// Any number of sources, then the destination.
constexpr OptionTable<Config> kTable{kOptions, print_usage, SIZE_MAX, true, nullptr};

// Passes the message as an argument to "%s", so a percent sign in it is printed as it stands.
// Unlike refuse, it also hands over print_usage, for mistakes in the shape of the command line.
ParseStep usage_error(const char *message) { return options_refuse("%s", message, print_usage); }

ParseStep settle_directories(Config &c, const std::vector<const char *> &positional, const char *env_source,
                             const char *env_dest) {
  if (positional.size() >= 2) {
    c.sources.assign(positional.begin(), positional.end() - 1);
    c.send_directory = positional[0];
    c.receive_root_directory = positional.back();
    c.save_to_disk = true;
    config_parse_ssh_dest(c);
  } else if (positional.size() == 1) {
    return usage_error("Error: missing destination argument\n");
  } else {
    if (!c.send_directory && env_source) c.send_directory = env_source;
    if (!c.receive_root_directory && env_dest) c.receive_root_directory = env_dest;
  }
  if (!c.send_directory || !c.receive_root_directory)
    return usage_error("Error: source and destination directories are required\n");
  if (c.sources.empty()) c.sources.push_back(*c.send_directory);
  return ParseStep::GoOn;
}

// Prints the message without the usage text and returns Fail, so that a check in validate fits in
// one return statement.
ParseStep refuse(const char *message) {
  std::fputs(message, stderr);
  return ParseStep::Fail;
}

// Combinations the transfer code cannot serve, checked in a fixed order:
// the first that fails decides the message.
ParseStep validate(Config &c) {
  // Any tree option sends directories as entries; each is asked of the
  // server, which refuses before any file what it cannot serve.
  if (c.use_links || c.use_hard_links) {
    c.use_tree = true;
    c.wanted.add(Capability::Tree);
    if (c.use_links) c.wanted.add(Capability::Links);
    if (c.use_hard_links) c.wanted.add(Capability::HardLinks);
  }
  // A sparse file travels as an entry, without changing the walk.
  if (c.use_sparse) {
    c.wanted.add(Capability::Tree);
    c.wanted.add(Capability::Sparse);
  }
  if (c.use_xattrs) {
    c.wanted.add(Capability::Tree);
    c.wanted.add(Capability::Xattrs);
  }
  // What the filters leave out stays on the receiver only if it is told
  // the filters; with --delete-excluded it goes, and nothing need travel.
  if (c.delete_excluded) c.use_delete = true;
  if (c.itemize_changes) c.wanted.add(Capability::Report);
  // A dry run with checks or deletion asks the server, which must list
  // what it would delete and change nothing; -n alone stays offline.
  if (c.dry_run && (c.use_incremental || c.use_delete)) {
    c.wanted.add(Capability::DryRun);
  }
  const bool excludes = std::any_of(c.exclude_patterns.begin(), c.exclude_patterns.end(),
                                    [](const std::string &p) { return !p.empty(); });
  if (c.use_delete && !c.delete_excluded &&
      (excludes || !c.include_patterns.empty() || c.min_size != 0 || c.max_size != 0))
    c.wanted.add(Capability::Filters);
  if (c.use_sendfile && (c.use_compression || c.use_chunk_serialization))
    return refuse("Error: -f/--sendfile cannot be combined with -c (compression) or -s (chunk serialization)\n");
  if (c.use_sendfile && c.transport == TRANSPORT_SSH)
    return refuse("Error: -f/--sendfile is not supported with SSH transport\n");
  // A partial is kept under the file's mtime, which only metadata carries.
  if (c.wanted.has(Capability::Partial) && !c.use_metadata) {
    log_message(LOG_LEVEL_INFO, "Enabling metadata preservation for --partial");
    c.use_metadata = true;
  }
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
  // A server that asks for no client certificate takes a client without one.
  if (c.use_tls && c.tls_cert.has_value() != c.tls_key.has_value())
    return refuse(
        "Error: --cert and --key go together: give both, or neither for a server that asks for no client "
        "certificate\n");
  if ((c.ssh_command || c.server_program) && c.transport != TRANSPORT_SSH)
    return refuse("Error: -e/--rsh and --server-program need an SSH destination (host:/path)\n");
  // Each source's run deletes on the receiver what its own manifest does
  // not name, which would take the other sources' files.
  if (c.use_delete && c.sources.size() > 1)
    return refuse("Error: --delete takes one source at a time; run once for each source\n");
  // The deletion keeps only what the manifest names: of a single file, all
  // else beneath the destination would go.
  for (const std::string &source : c.sources) {
    struct stat st;
    if (c.use_delete && ::stat(source.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      std::fprintf(stderr, "Error: --delete needs a directory as the source; %s is a file\n",
                   escape_name(source).c_str());
      return ParseStep::Fail;
    }
  }
  if (c.ssh_port_given && c.transport != TRANSPORT_SSH)
    std::fputs("Warning: -p is the SSH port and has no effect here; the server's TCP port is --server-port\n", stderr);
  // The sender treats a level below 1 as uncompressed while the receiver
  // expects compressed payloads, so compression needs a level the
  // compressor accepts.
  if (c.use_compression && (c.compression_level < kMinCompressionLevel || c.compression_level > kMaxCompressionLevel)) {
    std::fprintf(stderr, "Error: compression level %d out of range (must be 1-22)\n", c.compression_level);
    return ParseStep::Fail;
  }
  return ParseStep::GoOn;
}

// Takes exactly "true" or "1". An unset variable, "TRUE" and "yes" all count as false.
bool save_to_disk_from_env(const char *value) {
  return value && (std::strcmp(value, "true") == 0 || std::strcmp(value, "1") == 0);
}

ParseStep parse(int argc, char **argv, std::unique_ptr<Config> *out) {
  const char *env_source = std::getenv("TARNWELL_SOURCE_DIR");
  const char *env_dest = std::getenv("TARNWELL_DEST_DIR");
  const char *env_save = std::getenv("TARNWELL_SAVE_TO_DISK");

  std::unique_ptr<Config> config =
      config_create(PROTOCOL_VERSION, std::nullopt, std::nullopt, save_to_disk_from_env(env_save), false, false, false,
                    false, kDefaultCompressionLevel, false, 0);
  if (!config) {
    std::fputs("Error: memory allocation failed\n", stderr);
    return ParseStep::Fail;
  }
  config->timeout = DEFAULT_CLIENT_TIMEOUT;
  // Offered with --incremental; a server that does not know it is served
  // one check per file, as before.
  config->check_batch = true;
  // Offered whenever files are written; a 1.3.0 server reads the offer as
  // the flag it carries and is served as before.
  config->offer_extensions = true;
  // The server's report of what it could not write is used wherever the
  // server has it; -i needs it.
  config->welcome.add(Capability::Report);

  std::vector<const char *> positional;
  ParseStep step = options_parse(kTable, argc, argv, *config, &positional);
  if (step == ParseStep::GoOn) step = settle_directories(*config, positional, env_source, env_dest);
  if (step == ParseStep::GoOn) step = validate(*config);
  if (step == ParseStep::GoOn) *out = std::move(config);
  return step;
}

// Runs the transfer the parsed Config describes and returns its result,
// then the summary when --stats asked for one and a transfer began.
TransferResult run_one(std::unique_ptr<Config> config) {
  TransferStats stats;
  TransferStats *wanted = config->show_stats ? &stats : nullptr;
  const std::uint64_t delta_max = config->delta_max_file_size;
  const TransferResult result =
      config->use_multithreading ? send_files_multithreaded(std::move(config), wanted) : send_files(*config, wanted);
  if (wanted && stats.above_delta_max > 0)
    std::fprintf(stderr,
                 "Note: %llu file(s) went whole: they are above --delta-max (%llu bytes); a larger --delta-max lets "
                 "them go as deltas\n",
                 static_cast<unsigned long long>(stats.above_delta_max), static_cast<unsigned long long>(delta_max));
  if (wanted && stats.ran) stats_print(stdout, stats);
  return result;
}

// Every source goes on the one connection (the drivers walk them in turn).
TransferResult run_transfer(std::unique_ptr<Config> config) { return run_one(std::move(config)); }

// The exit status of a run: 0; 1 when it could not begin (the command line
// included); 255 when the transfer failed.
int exit_status(TransferResult result) {
  switch (result) {
    case TransferResult::Ok:
      return 0;
    case TransferResult::SetupFailed:
      return 1;
    case TransferResult::Failed:
      break;
  }
  return 255;
}

}  // namespace

void print_usage() {
  std::fputs(
      "Usage:\n"
      "  tarnwell [options] <source>... <destination>\n"
      "  tarnwell [options] --source-dir <src> --dest-dir <dst>\n"
      "\n"
      "Destination formats:\n"
      "  user@host:/path     SSH transport (as that user)\n"
      "  host:/path          SSH transport (current user)\n"
      "  /path               TCP transport: the directory on the server (--server-host,\n"
      "                      default 127.0.0.1; --server-port, default 8080)\n"
      "\n"
      "Options:\n"
      "  -c [level]          Enable compression (level 1-22, default 5)\n"
      "  -z [level]          Alias for -c\n"
      "  -a, --archive       Archive mode (-c -m -M)\n"
      "  -n, --dry-run       Show what would be transferred\n"
      "  -i, --itemize-changes List each change the server reports (deleting PATH)\n"
      "  -p <port>           SSH port (default: 22); the server's TCP port is --server-port\n"
      "  -e, --rsh <command> The ssh command, split into words (SSH destinations only)\n"
      "  --server-program <path> The server to start on the SSH host (default: tarnwell-server)\n"
      "  --progress          Show transfer progress\n"
      "  --info=progress2    Show the whole transfer: bytes and files done of those found,\n"
      "                      percentage, rate and time left (also with -m and -a)\n"
      "  --stats             Print a summary of the run at its end (files, bytes, time, busy stages)\n"
      "  --delete            Delete files on receiver not in source\n"
      "  --delete-excluded   Also delete what the filters leave out (implies --delete)\n"
      "  --exclude <pattern> Exclude files matching pattern (dir/ prunes a directory,\n"
      "                      a/b and /a/b match the path, ** crosses '/')\n"
      "  --include <pattern> Only include files matching pattern\n"
      "  --exclude-from <file> Exclude the patterns in file, one a line ('#' comments)\n"
      "  --include-from <file> Include the patterns in file, one a line\n"
      "  --max-size <n>      Skip files larger than n bytes\n"
      "  --min-size <n>      Skip files smaller than n bytes\n"
      "  --incremental       Skip files unchanged since last transfer\n"
      "  --delta             Delta transfer for changed files (requires --incremental)\n",
      stdout);
  std::printf("  --delta-block <n>   Delta block size in bytes (default: %d)\n",
              static_cast<int>(DEFAULT_DELTA_BLOCK_SIZE));
  std::printf("  --delta-max <n>     Max file size for delta transfer (default: %llu)\n",
              static_cast<unsigned long long>(DEFAULT_DELTA_MAX_FILE_SIZE));
  std::printf(
      "  --partial           Keep a file over %llu MiB cut part way; a later\n"
      "                      --incremental --delta run resumes it\n",
      static_cast<unsigned long long>(PARTIAL_MIN_SIZE >> 20));
  std::fputs(
      "  -m                  Enable multithreading\n"
      "  -s                  Enable chunk serialization\n"
      "  -f                  Enable sendfile (TCP only, not with -c or -s)\n"
      "  -v, --verbose       Enable debug logging\n"
      "  -M, --preserve      Preserve file metadata\n"
      "  -l, --links         Send symbolic links as links, never following one\n"
      "                      (without it links are followed, out of the tree too)\n"
      "  -H, --hard-links    Send each file once, its other names as hard links\n"
      "  -S, --sparse        Send only the data of files with holes, and leave the holes\n"
      "  -X, --xattrs        Keep extended attributes (user.*; security.* and trusted.*\n"
      "                      too when both sides run as root)\n"
      "  --mirror            Mirror the tree: -M -l -H -S -X\n",
      stdout);
  std::printf("  --chunk-size <n>    Chunk size in bytes (default: %d)\n", static_cast<int>(DEFAULT_CHUNK_SIZE));
  std::fputs(
      "  --source-dir <path> Source directory\n"
      "  --dest-dir <path>   Destination directory\n"
      "  --save-to-disk      Write received files to disk\n"
      "  --server-host <ip>  Server IP address (default: 127.0.0.1)\n"
      "  --server-port <n>   Server port (default: 8080)\n"
      "  --timeout <sec>     Give up on a server silent this long (default: 120, 0: never)\n"
      "  --bwlimit <KB/s>    Bandwidth limit in kilobytes per second\n"
      "  --tls               Enable TLS encryption\n"
      "  --cert <path>       TLS certificate file (PEM), for a server that asks for one\n"
      "  --key <path>        TLS private key file (PEM), with --cert\n"
      "  --ca <path>         TLS CA certificate file (PEM)\n"
      "  --help              Show this help\n"
      "  --version           Show the version, the protocol and the libraries\n"
      "\n"
      "Sizes (--max-size, --min-size, --chunk-size, --delta-block, --delta-max) are bytes,\n"
      "or a whole number followed by K, M or G (either case) for KiB, MiB or GiB.\n",
      stdout);
}

// Turns running out of memory anywhere in parse into an ordinary Fail. *out is then still as the
// caller left it, but a limit, timeout or log level already applied is not undone.
ParseStep client_parse_args(int argc, char **argv, std::unique_ptr<Config> *out) {
  try {
    return parse(argc, argv, out);
  } catch (const std::bad_alloc &) {
    std::fputs("Error: memory allocation failed\n", stderr);
    return ParseStep::Fail;
  }
}

int client_main(int argc, char **argv) {
  // A write to a connection the peer closed must fail and be reported, not
  // end the process.
  std::signal(SIGPIPE, SIG_IGN);
  std::unique_ptr<Config> config;
  switch (client_parse_args(argc, argv, &config)) {
    case ParseStep::Stop:
      return exit_status(TransferResult::Ok);
    case ParseStep::Fail:
      return exit_status(TransferResult::SetupFailed);
    case ParseStep::GoOn:
      break;
  }
  if (config->use_tls) tls_global_init();
  return exit_status(run_transfer(std::move(config)));
}

}  // namespace tarnwell
