/*
 * Builds the transfer configuration and carries it across a connection. config_send writes sixteen
 * items in a fixed order and config_receive reads them in the same order, so the two lists must
 * change together. Two of the integers double as offers: the save item can offer the extensions,
 * the incremental item the batched checks. If extensions are offered and accepted, the server
 * sends its set, the client answers with a part of it, and both keep that part as agreed.
 * Otherwise a single status ends the handshake.
 */
#include "config.hpp"

#include <algorithm>
#include <cstdio>
#include <new>

#include "compression.hpp"
#include "log.hpp"
#include "protocol.hpp"

namespace tarnwell {

std::unique_ptr<Config> config_create(std::string version, std::optional<std::string> send_directory,
                                      std::optional<std::string> receive_directory, bool save_to_disk,
                                      bool use_multithreading, bool use_chunk_serialization, bool use_compression,
                                      bool use_metadata, int compression_level, bool use_sendfile,
                                      std::uint64_t chunk_size) {
  // The nothrow form turns a failed allocation of the record into the null that callers test for.
  std::unique_ptr<Config> c(new (std::nothrow) Config);
  if (!c) return nullptr;
  c->version = std::move(version);
  c->send_directory = std::move(send_directory);
  c->receive_root_directory = std::move(receive_directory);
  c->save_to_disk = save_to_disk;
  c->use_multithreading = use_multithreading;
  c->use_chunk_serialization = use_chunk_serialization;
  c->use_compression = use_compression;
  c->use_metadata = use_metadata;
  c->compression_level = compression_level;
  c->use_sendfile = use_sendfile;
  c->chunk_size = chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size;
  return c;
}

bool is_remote_dest(const char *s) {
  if (!s) return false;
  std::string_view v(s);
  std::size_t colon = v.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  // Only the text before the first colon is searched: "host:/srv/a" is remote, while "./a:b" is a
  // local path whose name holds a colon. ":a" was turned down above, as its host would be empty.
  return v.substr(0, colon).find('/') == std::string_view::npos;
}

void config_parse_ssh_dest(Config &config) {
  // Call this once per destination: "h:a:b" leaves "a:b" as the directory, which a second call
  // would take for remote again. A local path leaves the record untouched.
  if (!config.receive_root_directory || !is_remote_dest(config.receive_root_directory->c_str())) return;
  const std::string &dest = *config.receive_root_directory;
  config.transport = TRANSPORT_SSH;
  // dest refers to the very string that the next statement replaces, so the whole text must be
  // copied out first.
  config.ssh_destination = dest;
  config.receive_root_directory = dest.substr(dest.find(':') + 1);
}

namespace {
bool send_flag(int fd, bool v) { return send_int(fd, v ? 1 : 0); }
bool receive_flag(int fd, bool *v) {
  int i;
  if (!receive_int(fd, &i)) return false;
  *v = i != 0;
  return true;
}
}  // namespace

bool config_send(int fd, const Config &c, Capabilities *agreed, bool *refused) {
  // Both results are reset before any traffic, so that each early return leaves them at "nothing
  // agreed, not refused".
  if (agreed) *agreed = Capabilities();
  if (refused) *refused = false;
  const bool offer = c.use_incremental && c.check_batch;
  const bool offer_extensions = c.save_to_disk && c.offer_extensions;
  const int save = c.save_to_disk ? (offer_extensions ? EXTENSIONS_OFFER : 1) : 0;
  // The first failed send stops the chain. An absent directory goes as an empty string, so the
  // receiver cannot tell the two apart. The incremental item is 0 when off, 1 when on, and 1 | 2 =
  // 3 when batched checks are offered too.
  bool ok = send_str(fd, c.version) && send_str(fd, c.send_directory.value_or("")) &&
            send_str(fd, c.receive_root_directory.value_or("")) && send_int(fd, save) &&
            send_flag(fd, c.use_multithreading) && send_flag(fd, c.use_chunk_serialization) &&
            send_flag(fd, c.use_compression) && send_flag(fd, c.use_metadata) && send_int(fd, c.compression_level) &&
            send_u64(fd, c.chunk_size) && send_flag(fd, c.use_sendfile) && send_flag(fd, c.use_delete) &&
            send_int(fd, c.use_incremental ? 1 | (offer ? CHECK_BATCH_OFFER : 0) : 0) && send_flag(fd, c.use_delta) &&
            send_int(fd, static_cast<int>(c.delta_block_size)) && send_u64(fd, c.delta_max_file_size);
  if (!ok) return false;
  Status answer;
  if (!receive_status(fd, &answer)) return false;
  // Only a client that offered may be answered with what it offered.
  if (answer == STATUS_EXTENSIONS && offer_extensions) {
    std::uint64_t served = 0;
    if (!receive_u64(fd, &served)) return false;
    Capabilities want(c.wanted.mask() | c.welcome.mask());
    if (offer) {
      // Both are ways of checking, never asked by an option of their own.
      // A dry run only asks: it has no replies to pipeline.
      want.add(Capability::CheckBatch);
      if (!c.dry_run) want.add(Capability::SyncPipeline);
    }
    // Taken where served, never required: a server without it gets a frame per payload.
    if (c.use_compression && c.compression_level > 0) want.add(Capability::SharedContext);
    // Likewise: without it the control traffic goes plain.
    if (c.use_compression && c.compression_level > 0) want.add(Capability::CompressedControl);
    // What the server lacks is dropped here without an error, so a wanted capability that is
    // missing shows only in *agreed. The server ends the connection over a choice outside its own
    // set.
    const Capabilities chosen = want & Capabilities(served);
    // The server waits for this mask before it goes on, so it must not stay in the gather buffer.
    if (!send_u64(fd, chosen.mask()) || !io_flush(fd)) return false;
    if (agreed) *agreed = chosen;
    return true;
  }
  if (answer == STATUS_REFUSED && offer_extensions) {
    std::optional<std::string> reason = receive_str(fd, REFUSAL_TEXT_MAX);
    if (!reason) return false;
    std::fprintf(stderr, "Error: the server refused the transfer: %s\n", escape_name(*reason).c_str());
    if (refused) *refused = true;
    return false;
  }
  if (answer == STATUS_CHECK_BATCH && offer) {
    if (agreed) agreed->add(Capability::CheckBatch);
    return true;
  }
  // An answer that accepts something this client never offered also ends up here, and fails the
  // handshake.
  if (answer != STATUS_OK) {
    log_message(LOG_LEVEL_ERROR, "Error transmitting config");
    return false;
  }
  return true;
}

namespace {
// The answer to a handshake the gate turned down; the connection then ends.
void refuse_config(int fd, bool offered, const std::string &reason) {
  log_message(LOG_LEVEL_ERROR, "Refused the client: %s", escape_name(reason).c_str());
  // Only the text for the peer is cut, to the length config_send accepts; the log line above has
  // the whole reason.
  const std::string_view text = std::string_view(reason).substr(0, std::min(reason.size(), REFUSAL_TEXT_MAX));
  // A text follows STATUS_REFUSED, and a client that made no offer would not read it, so that
  // client gets a bare status.
  if (offered) {
    if (send_status(fd, STATUS_REFUSED) && send_str(fd, text)) io_flush(fd);
  } else if (send_status(fd, STATUS_ERROR)) {
    io_flush(fd);
  }
}
}  // namespace

std::unique_ptr<Config> config_receive(int fd, const ConfigGate &gate, Capabilities served) {
  std::unique_ptr<Config> c(new (std::nothrow) Config);
  if (!c) return nullptr;
  // No version text is this long: a longer one is another protocol (a TLS
  // hello, say), refused now rather than waited for.
  constexpr std::size_t MAX_VERSION_TEXT = 64;
  std::optional<std::string> version = receive_str(fd, MAX_VERSION_TEXT);
  if (!version) return nullptr;
  // The whole text must match, so "1.3.1" is turned down by "1.3.0". Nothing further is read, as
  // another version may lay out its items differently.
  if (*version != PROTOCOL_VERSION) {
    std::fprintf(stderr, "Protocol version mismatch: client=%s, server=%s\n", version->c_str(), PROTOCOL_VERSION);
    send_status(fd, STATUS_ERROR);
    return nullptr;
  }
  c->version = std::move(*version);
  // Directories are held for the whole connection: one longer than any
  // path a file system resolves is refused before the peer can make the
  // server hold whatever it goes on sending.
  constexpr std::size_t MAX_DIRECTORY_TEXT = 65536;
  auto send_dir = receive_str(fd, MAX_DIRECTORY_TEXT);
  if (!send_dir) return nullptr;
  auto recv_dir = receive_str(fd, MAX_DIRECTORY_TEXT);
  if (!recv_dir) return nullptr;
  c->send_directory = std::move(send_dir);
  c->receive_root_directory = std::move(recv_dir);
  int level = 0;
  int block = 0;
  int incremental = 0;
  int save = 0;
  bool ok = receive_int(fd, &save) && receive_flag(fd, &c->use_multithreading) &&
            receive_flag(fd, &c->use_chunk_serialization) && receive_flag(fd, &c->use_compression) &&
            receive_flag(fd, &c->use_metadata) && receive_int(fd, &level) && receive_u64(fd, &c->chunk_size) &&
            receive_flag(fd, &c->use_sendfile) && receive_flag(fd, &c->use_delete) && receive_int(fd, &incremental) &&
            receive_flag(fd, &c->use_delta) && receive_int(fd, &block) && receive_u64(fd, &c->delta_max_file_size);
  if (!ok) return nullptr;
  c->compression_level = level;
  // The size crossed as a signed int, and the cast restores it: 3000000000 arrives as -1294967296
  // and becomes 3000000000 again.
  c->delta_block_size = static_cast<std::uint32_t>(block);
  c->use_incremental = incremental != 0;
  c->save_to_disk = save != 0;
  // 3 & 2 is 2, so the checks were offered; 1 & 2 is 0, a client that only asked for incremental.
  c->check_batch = (incremental & CHECK_BATCH_OFFER) != 0;
  c->offer_extensions = extensions_offered(save);  // for the gate
  // Local fields keep the defaults of a fresh record whatever the client used.
  if (gate) {
    std::string reason;
    try {
      // The gate runs before any accepting status is sent, while a refusal is still possible.
      // Running out of memory must yield a reason, because an empty one means the client is
      // served.
      reason = gate(*c);
    } catch (const std::bad_alloc &) {
      reason = "the server is out of memory";
    }
    if (!reason.empty()) {
      refuse_config(fd, extensions_offered(save), reason);
      return nullptr;
    }
  }
  if (extensions_offered(save)) {
    std::uint64_t chosen = 0;
    if (!send_status(fd, STATUS_EXTENSIONS) || !send_u64(fd, served.mask()) || !io_flush(fd) ||
        !receive_u64(fd, &chosen))
      return nullptr;
    if (!served.covers(Capabilities(chosen))) {
      log_message(LOG_LEVEL_ERROR, "The client chose extensions this server did not offer (%#llx)",
                  static_cast<unsigned long long>(chosen));
      return nullptr;
    }
    c->agreed = Capabilities(chosen);
    if (c->agreed.has(Capability::SharedContext) && c->use_compression) {
      std::unique_ptr<SharedStreamDecoder> decoder = SharedStreamDecoder::create();
      // The client may send the shared stream next, which could not be read without a decoder, so
      // the handshake fails instead of going on.
      if (!decoder) return nullptr;
      // The shared_ptr stores its deleter here, where the decoder's type is complete; config.hpp
      // only declares the class.
      c->shared_stream = std::move(decoder);
    }
    return c;
  }
  // This applies only without an extensions offer: in the branch above, batched checks are agreed
  // through the chosen set alone.
  if (c->check_batch) c->agreed.add(Capability::CheckBatch);
  if (!send_status(fd, c->check_batch ? STATUS_CHECK_BATCH : STATUS_OK)) return nullptr;
  return c;
}

}  // namespace tarnwell
