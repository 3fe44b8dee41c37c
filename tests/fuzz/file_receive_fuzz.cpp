// Feeds arbitrary bytes to the per-file record reader over a socketpair.
// The first byte picks the transfer's settings (bit 0 metadata, bit 1
// compression, bit 2 the server's reader with the shared-context stream,
// whose records are read until one fails); nothing is written to disk.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "check.hpp"
#include "compression.hpp"
#include "config.hpp"
#include "file.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "store.hpp"

namespace {
// Small enough to sit in the socket buffer at once, so no writer thread is needed.
constexpr std::size_t FUZZ_INPUT_LIMIT = 65536;
}  // namespace

// A record's payload buffer is reserved at the announced length and filled as
// bytes arrive. Under the sanitizer every reservation costs shadow memory
// written in full, so the fuzzer, which soon learns to announce large
// lengths, spent most of its time there; requests beyond what a few
// kilobytes of input can fill (a zstd frame of runs aside) fail here as they
// would on a machine without the address space, and the reader's failure
// path is what gets exercised.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=32"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  tarnwell::Config config;
  config.use_metadata = data[0] & 1;
  config.use_compression = data[0] & 2;
  config.compression_level = config.use_compression ? 3 : 0;
  const bool shared = data[0] & 4;
  ++data;
  --size;
  if (size > FUZZ_INPUT_LIMIT) size = FUZZ_INPUT_LIMIT;

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  int sndbuf = 4 * static_cast<int>(FUZZ_INPUT_LIMIT);
  ::setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof sndbuf);
  if (tarnwell::send_n_data(sv[0], data, size)) {
    ::shutdown(sv[0], SHUT_WR);
    if (shared) {
      // Records as the server reads them after STATUS_NEXT, dropped
      // (save_to_disk off) by a store over an empty directory.
      static const std::string root = [] {
        char dir[] = "/tmp/file-receive-fuzz-XXXXXX";
        return std::string(::mkdtemp(dir) ? dir : "/tmp");
      }();
      std::unique_ptr<tarnwell::Store> store = tarnwell::Store::open("", root);
      config.use_compression = true;
      config.agreed.add(tarnwell::Capability::SharedContext);
      config.shared_stream = tarnwell::SharedStreamDecoder::create();
      while (store && config.shared_stream &&
             tarnwell::file_receive_to_store(config, sv[1], *store) != tarnwell::Receipt::Failed) {
      }
    } else {
      while (auto file = tarnwell::file_receive(config, sv[1])) {
      }
    }
  }
  ::close(sv[0]);
  ::close(sv[1]);
  return 0;
}
