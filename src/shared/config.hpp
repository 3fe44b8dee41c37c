// The transfer configuration and its handshake.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "extensions.hpp"

namespace tarnwell {

class SharedStreamDecoder;

inline constexpr const char *PROTOCOL_VERSION = "1.3.0";
inline constexpr std::uint64_t DEFAULT_CHUNK_SIZE = 10485760;
inline constexpr std::uint32_t DEFAULT_DELTA_BLOCK_SIZE = 8192;
inline constexpr std::uint64_t DEFAULT_DELTA_MAX_FILE_SIZE = 268435456;
// The bit of the handshake's use_incremental integer that offers batched
// checks. A server that does not know it reads the integer as true and
// answers STATUS_OK; one that accepts answers STATUS_CHECK_BATCH.
inline constexpr int CHECK_BATCH_OFFER = 2;

enum TransportType { TRANSPORT_TCP = 0, TRANSPORT_SSH = 1 };

struct Config {
  std::string version;
  std::optional<std::string> send_directory;
  std::optional<std::string> receive_root_directory;
  bool save_to_disk = false;
  bool use_multithreading = false;
  bool use_chunk_serialization = false;
  bool use_compression = false;
  bool use_sendfile = false;
  bool use_metadata = false;
  bool show_progress = false;    // local
  bool show_stats = false;       // local: --stats, the summary at the end
  bool dry_run = false;          // local
  bool itemize_changes = false;  // local: -i, a line for each change the server reports
  bool use_delete = false;
  bool delete_excluded = false;  // local: --delete also removes what the filters leave out
  int compression_level = 0;
  std::uint64_t chunk_size = DEFAULT_CHUNK_SIZE;
  int ssh_port = 22;                           // local
  TransportType transport = TRANSPORT_TCP;     // local
  std::optional<std::string> ssh_destination;  // local
  std::vector<std::string> exclude_patterns;   // local
  std::vector<std::string> include_patterns;   // local
  std::uint64_t max_size = 0;                  // local, 0 = no limit
  std::uint64_t min_size = 0;                  // local, 0 = no limit
  bool use_incremental = false;
  bool use_delta = false;
  // Batched checks: offered by a client that sets it (with use_incremental);
  // set on a server whose client offered them, which it then accepts.
  bool check_batch = false;
  // Local: the tree options. Any of them sends directories as entries;
  // --mirror is -M with all of them.
  bool use_tree = false;
  bool use_links = false;       // -l: symbolic links as links, never followed
  bool use_hard_links = false;  // -H: each inode sent once, its other names as links
  bool use_sparse = false;      // -S: a file with holes goes as its data extents
  bool use_xattrs = false;      // -X: entries and files carry extended attributes
  // The client offers the extensions (with save_to_disk on); on a server,
  // the received handshake held the offer.
  bool offer_extensions = false;
  // Local: what the options ask beyond 1.3.0; a server without one of them
  // is refused before any file goes out.
  Capabilities wanted;
  // Local: what the client uses when the server has it, and does without
  // otherwise (the report of what the server could not write).
  Capabilities welcome;
  // What the handshake agreed on, on both sides; the only set code asks.
  Capabilities agreed;
  // The receiver's decoder of the shared-context stream, one per connection
  // (set by config_receive when that extension is agreed).
  std::shared_ptr<SharedStreamDecoder> shared_stream;
  std::uint32_t delta_block_size = DEFAULT_DELTA_BLOCK_SIZE;
  bool delta_block_given = false;  // local: --delta-block fixes the size for every file
  std::uint64_t delta_max_file_size = DEFAULT_DELTA_MAX_FILE_SIZE;
  bool use_tls = false;                   // local
  std::string server_host = "127.0.0.1";  // local
  int server_port = 8080;                 // local
  std::optional<std::string> tls_cert;    // local
  std::optional<std::string> tls_key;     // local
  std::optional<std::string> tls_ca;      // local
  int timeout = 0;                        // local: the connection's idle deadline in seconds, 0 = none
  std::uint64_t bwlimit = 0;              // local: its send limit in bytes per second, 0 = none
  // Local: the client's view of the whole run and how it reaches an SSH host.
  bool show_progress_view = false;            // --info=progress2
  std::optional<std::string> ssh_command;     // -e/--rsh: the ssh command, before it is split into words
  std::optional<std::string> server_program;  // --server-program: the server to start on the SSH host
  bool ssh_port_given = false;                // -p was given
  std::vector<std::string> sources;           // every source given, in order; send_directory is the one running
};

// A chunk_size of 0 becomes DEFAULT_CHUNK_SIZE; other fields take defaults.
std::unique_ptr<Config> config_create(std::string version, std::optional<std::string> send_directory,
                                      std::optional<std::string> receive_directory, bool save_to_disk,
                                      bool use_multithreading, bool use_chunk_serialization, bool use_compression,
                                      bool use_metadata, int compression_level, bool use_sendfile,
                                      std::uint64_t chunk_size);

// host:path or user@host:path (first colon not first, no '/' before it).
bool is_remote_dest(const char *s);
// For a remote receive_root_directory: switch to SSH, keep the whole text in
// ssh_destination and only the part after the first colon as the directory.
void config_parse_ssh_dest(Config &config);

// Client half of the handshake: sixteen items, then the server's answer,
// and after STATUS_EXTENSIONS the set the client will use. *agreed (if
// given) is what both sides agreed on: the batched checks, if the server
// took them, and what of config.wanted the server can serve.
// A server's refusal (STATUS_REFUSED) is printed with its reason, and
// *refused (if given) set, so that no hint about the protocol follows.
bool config_send(int fd, const Config &config, Capabilities *agreed = nullptr, bool *refused = nullptr);
// What a server asks of a received handshake before it answers: empty to
// serve it, or the reason it will not.
using ConfigGate = std::function<std::string(const Config &)>;
// Server half: checks the version first; null on any failure. A gate's
// reason is logged and answered STATUS_REFUSED with the text to a client
// that offered the extensions, and STATUS_ERROR to any other. served is
// what an offer is answered with (a test's stand-in for an older server
// serves less).
std::unique_ptr<Config> config_receive(int fd, const ConfigGate &gate = {}, Capabilities served = extensions_served());

}  // namespace tarnwell
