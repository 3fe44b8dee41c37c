// The server's handshake and status loop fed arbitrary client bytes.
//
// The input goes into one end of a socketpair, which is then shut for
// writing; the server side reads the other end exactly as it reads a
// connection. A peer thread drains the answers, so a large answer (a delta
// signature) never blocks the server. Nothing is ever written to disk, and
// the CHECK exchange only ever looks inside a private directory holding a
// few old copies, so the delta branch is reachable without touching anything
// else on the machine. A manifest's deletion walk runs whatever the
// handshake says, so the copies are put back before each input.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "config.hpp"
#include "fuzz_support.hpp"
#include "server.hpp"

namespace {

struct Copy {
  const char *name;
  std::size_t size;
  std::uint32_t seed;
  time_t mtime;
};
// One copy big enough for a signature, one small enough to be unchanged.
constexpr Copy COPIES[] = {{"old.bin", 20000, 1, 1000}, {"small.txt", 5, 2, 2000}};

std::string g_root;
int g_root_fd = -1;

void remove_root() {
  if (g_root.empty()) return;
  for (const Copy &c : COPIES) ::unlink((g_root + "/" + c.name).c_str());
  ::rmdir(g_root.c_str());
}

// Puts back a copy the last input deleted.
void restore_copies() {
  for (const Copy &c : COPIES) {
    struct stat st;
    if (::fstatat(g_root_fd, c.name, &st, AT_SYMLINK_NOFOLLOW) == 0) continue;
    tarnwell::fuzz::put_file(g_root_fd, c.name, tarnwell::fuzz::pattern(c.size, c.seed), c.mtime);
  }
}

bool init() {
  ::signal(SIGPIPE, SIG_IGN);
  g_root = tarnwell::fuzz::make_temp_dir("loop");
  g_root_fd = ::open(g_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (g_root_fd < 0) tarnwell::fuzz::fail("cannot open", g_root);
  std::atexit(remove_root);
  return true;
}

}  // namespace

// A peer may announce any length, and the receivers allocate what it
// announces without touching it. Under the sanitizer every such allocation
// costs shadow memory and time, so anything above what an input of a few
// kilobytes can fill is refused outright: the failure paths still run, and
// a throwing allocation of a peer-announced size still ends in a report.
extern "C" const char *__asan_default_options() { return "allocator_may_return_null=1:max_allocation_size_mb=64"; }

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  static const bool ready = init();
  (void)ready;
  restore_copies();

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  static tarnwell::fuzz::PeerThread other_end;
  other_end.start(fds[0], data, size, nullptr);

  std::unique_ptr<tarnwell::Config> config = tarnwell::config_receive(fds[1]);
  if (config) {
    config->save_to_disk = false;  // the fuzzer must never write files
    config->receive_root_directory = g_root;
    if (auto store = tarnwell::Store::open("", g_root)) tarnwell::receive_files(*config, fds[1], *store);
  }
  ::close(fds[1]);
  other_end.wait();
  ::close(fds[0]);
  return 0;
}
