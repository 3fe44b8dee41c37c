// A compressed control frame fed arbitrary peer bytes, read as a batch's
// paths or a manifest's entries are: it ends in a clean refusal or in
// paths within their bound, without a crash or a wait on bytes that never
// come.
//
// The first byte picks the bound (bit 0: the batch's; else 4 KiB, which a
// small input can pass), the next two how many paths to ask for. The rest
// is what the peer sends: the frame's length, then the frame.
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "check.hpp"  // CONTROL_BATCH_MAX
#include "control_frame.hpp"
#include "fuzz_support.hpp"
#include "protocol.hpp"

using tarnwell::fuzz::fail;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size < 3) return 0;
  const std::uint64_t bound = (data[0] & 1) ? tarnwell::CONTROL_BATCH_MAX : 4096;
  const int count = data[1] | (data[2] << 8);
  data += 3;
  size -= 3;
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair", std::strerror(errno));
  static tarnwell::fuzz::PeerThread other_end;
  other_end.start(fds[0], data, size, nullptr);
  const int fd = fds[1];
  tarnwell::io_buffer_attach(fd);
  if (std::unique_ptr<tarnwell::ControlReader> r = tarnwell::ControlReader::open(fd, bound, "fuzz")) {
    std::string previous, path;
    int i = 0;
    for (; i < count; ++i) {
      if (!r->get_path_after(previous, 1024, &path)) break;
      if (path.size() > 1024) fail("a path past its bound", std::to_string(path.size()));
      previous.swap(path);
    }
    if (i == count) (void)r->finish();
  }
  tarnwell::io_buffer_detach(fd);
  ::close(fd);
  other_end.wait();
  ::close(fds[0]);
  return 0;
}
