// Bytes a client puts on the wire, built by hand with the project's writer,
// for tests that pipe them into the server or send them over a socket.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <unistd.h>
#include <atomic>
#include <vector>
#include "config.hpp"
#include "counting_relay.hpp"
#include "data.hpp"
#include "extensions.hpp"
#include "protocol.hpp"
#include "test_support.hpp"

namespace tarnwell::test {

// What the extension exchange adds between our own client and server:
// the set the server offers after its answer, and the one the client takes.
inline constexpr std::uint64_t EXTENSIONS_DOWN_BYTES = 8;
inline constexpr std::uint64_t EXTENSIONS_UP_BYTES = 8;

class Wire {
 public:
  Wire &u32(std::uint32_t v) {
    return put(4, [v](ByteWriter &w) { w.u32(v); });
  }
  Wire &i32(std::int32_t v) {
    return put(4, [v](ByteWriter &w) { w.i32(v); });
  }
  Wire &u64(std::uint64_t v) {
    return put(8, [v](ByteWriter &w) { w.u64(v); });
  }
  Wire &i64(std::int64_t v) {
    return put(8, [v](ByteWriter &w) { w.i64(v); });
  }
  Wire &status(Status s) { return i32(s); }
  // Length-prefixed, as send_str and send_data frame them.
  Wire &str(std::string_view s) {
    u64(s.size());
    bytes_.append(s);
    return *this;
  }
  Wire &raw(std::string_view s) {
    bytes_.append(s);
    return *this;
  }
  // The 32-byte present form of the metadata record.
  Wire &metadata(std::uint32_t mode, std::uint32_t uid, std::uint32_t gid, std::int64_t sec, std::int64_t nsec) {
    return u32(1).u32(mode).u32(uid).u32(gid).i64(sec).i64(nsec);
  }
  const std::string &bytes() const { return bytes_; }

 private:
  template <typename F>
  Wire &put(std::size_t n, F f) {
    std::uint8_t tmp[8];
    ByteWriter w(tmp, sizeof tmp);
    f(w);
    EXPECT_EQ(w.written(), n);
    bytes_.append(reinterpret_cast<const char *>(tmp), w.written());
    return *this;
  }
  std::string bytes_;
};

// The client's half of the handshake; the defaults give the 91-byte form.
struct Handshake {
  std::string version = PROTOCOL_VERSION;
  std::string send_directory = "a";
  std::string receive_directory = "b";
  int save_to_disk = 0;
  int chunks = 0;
  int compression = 0;
  int metadata = 0;
  int incremental = 0;
  int delta = 0;
  std::uint32_t delta_block_size = DEFAULT_DELTA_BLOCK_SIZE;
  std::uint64_t delta_max_file_size = DEFAULT_DELTA_MAX_FILE_SIZE;
};

inline Wire handshake(const Handshake &h = {}) {
  Wire w;
  w.str(h.version).str(h.send_directory).str(h.receive_directory);
  w.i32(h.save_to_disk).i32(0).i32(h.chunks).i32(h.compression).i32(h.metadata).i32(h.compression ? 3 : 0);
  w.u64(DEFAULT_CHUNK_SIZE).i32(0).i32(0).i32(h.incremental).i32(h.delta);
  w.u32(h.delta_block_size).u64(h.delta_max_file_size);
  return w;
}

// What the server writes when it answers with these statuses and nothing else.
inline std::string answers(std::initializer_list<Status> statuses) {
  Wire w;
  for (Status s : statuses) w.status(s);
  return w.bytes();
}

// The server's half of the handshake as protocol 1.3.0 writes it, read with
// the primitives alone: any nonzero use_incremental is true, and the answer
// is STATUS_OK whatever the client offered (a test may give another).
// *incremental (if given) is the integer as sent. Null when the handshake
// cannot be read.
inline std::unique_ptr<Config> handshake_1_3_0(int fd, int *incremental = nullptr, Status answer = STATUS_OK) {
  auto c = std::make_unique<Config>();
  std::optional<std::string> version = receive_str(fd);
  std::optional<std::string> send_dir = version ? receive_str(fd) : std::nullopt;
  std::optional<std::string> recv_dir = send_dir ? receive_str(fd) : std::nullopt;
  if (!recv_dir || *version != PROTOCOL_VERSION) return nullptr;
  c->version = *version;
  c->send_directory = *send_dir;
  c->receive_root_directory = *recv_dir;
  int v[6] = {};
  int sendfile = 0, del = 0, inc = 0, delta = 0, block = 0;
  for (int &x : v)
    if (!receive_int(fd, &x)) return nullptr;
  if (!receive_u64(fd, &c->chunk_size) || !receive_int(fd, &sendfile) || !receive_int(fd, &del) ||
      !receive_int(fd, &inc) || !receive_int(fd, &delta) || !receive_int(fd, &block) ||
      !receive_u64(fd, &c->delta_max_file_size))
    return nullptr;
  c->save_to_disk = v[0] != 0;
  c->use_multithreading = v[1] != 0;
  c->use_chunk_serialization = v[2] != 0;
  c->use_compression = v[3] != 0;
  c->use_metadata = v[4] != 0;
  c->compression_level = v[5];
  c->use_sendfile = sendfile != 0;
  c->use_delete = del != 0;
  c->use_incremental = inc != 0;
  c->use_delta = delta != 0;
  c->delta_block_size = static_cast<std::uint32_t>(block);
  if (incremental) *incremental = inc;
  if (!send_status(fd, answer)) return nullptr;
  return c;
}

// The handshake of a client of the extension that writes to "dst" with
// deltas (and with compress, under -c), then the set it chose.
inline Wire extensions_offer(Capabilities chosen, bool compress = false) {
  Handshake h;
  h.receive_directory = "dst";
  h.save_to_disk = EXTENSIONS_OFFER;
  h.incremental = 3;
  h.delta = 1;
  h.compression = compress ? 1 : 0;
  Wire w = handshake(h);
  w.u64(chosen.mask());
  return w;
}

// A client run against a 1.3.0 stand-in that takes the handshake, then
// reads once: whether the handshake came, and how many bytes followed it
// (the first byte after the handshake is enough: the connection then
// ends, and a client that went on fails at once).
struct StandInRun {
  RunResult result;
  bool shaken = false;
  std::size_t after = 0;
};
inline StandInRun run_against_1_3_0(const std::vector<std::string> &flags, const std::string &src,
                                    const std::string &dst) {
  std::atomic<bool> shaken{false};
  std::atomic<std::size_t> after{0};
  ScriptedPeer peer([&](int fd) {
    if (!handshake_1_3_0(fd)) return;
    shaken = true;
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) after = static_cast<std::size_t>(n);
  });
  StandInRun run;
  if (!peer.start()) {
    ADD_FAILURE() << "the stand-in did not start";
    return run;
  }
  std::vector<std::string> argv = {client_bin()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--server-port", std::to_string(peer.port()), src, dst});
  run.result = run_program(argv);
  peer.join();
  run.shaken = shaken;
  run.after = after;
  return run;
}

}  // namespace tarnwell::test
