// The memory a delta costs, end to end: a 64 MiB file (at the load limit),
// and one a little larger, of which half changed go as deltas of half as
// many literal bytes. Each
// side must stay within the file plus the chunk budget above what the same
// programs cost for a small file. The peaks are exact: the client and a
// server on the accepted loopback socket (--stdio) are each reaped with
// wait4, whose ru_maxrss is the process's own high-water mark.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "file.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

constexpr std::uint64_t MIB = 1u << 20;
constexpr std::size_t STRETCH = 64u << 10;

// Writes size bytes at path in stretches: those with changed set are
// rewritten (every other one), the rest are the old copy's. Made a stretch
// at a time, so that this process stays small: a forked child starts its
// high-water mark at its parent's size.
void write_stretches(const std::string &path, std::uint64_t size, bool changed) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0) << path;
  for (std::uint64_t i = 0; i * STRETCH < size; ++i) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(STRETCH, size - i * STRETCH));
    const bool rewritten = changed && i % 2 == 1;
    const std::string piece = random_bytes(n, static_cast<std::uint32_t>(rewritten ? 1000000 + i : i));
    ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
  }
  ::close(fd);
}

// Compared a piece at a time, for the same reason.
struct Peaks {
  int client_status = -1;
  int server_status = -1;
  std::uint64_t client = 0;  // bytes
  std::uint64_t server = 0;
};

// Reaps pid; its exit status and peak resident size.
void reap(pid_t pid, int *status, std::uint64_t *peak) {
  int st = 0;
  struct rusage ru {};
  pid_t w;
  while ((w = ::wait4(pid, &st, 0, &ru)) < 0 && errno == EINTR) {
  }
  ASSERT_EQ(w, pid);
  *status = decode_status(st);
  *peak = static_cast<std::uint64_t>(ru.ru_maxrss) * 1024;
}

pid_t spawn(std::vector<std::string> argv, int stdio_fd) {
  std::vector<char *> args = as_argv(argv);
  const pid_t pid = ::fork();
  if (pid != 0) return pid;
  child_reset_signals();
  if (stdio_fd >= 0 && (::dup2(stdio_fd, 0) < 0 || ::dup2(stdio_fd, 1) < 0)) child_fail("dup2");
  if (stdio_fd < 0) {
    const int null = ::open("/dev/null", O_RDWR);
    if (null < 0 || ::dup2(null, 0) < 0 || ::dup2(null, 1) < 0) child_fail("/dev/null");
  }
  ::execv(args[0], args.data());
  child_fail("execv");
}

// One client run against a server serving the accepted connection.
Peaks run_pair(const std::vector<std::string> &flags, const std::string &src, const std::string &dst) {
  Peaks p;
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
    ADD_FAILURE() << "no listener";
    return p;
  }
  std::vector<std::string> argv = {client_bin(), "--incremental", "--delta", "--delta-block", "8192"};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--server-port", std::to_string(ntohs(addr.sin_port)), src, dst});
  const pid_t client = spawn(argv, -1);
  const int conn = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  if (conn < 0) {
    ADD_FAILURE() << "no connection";
    ::kill(client, SIGKILL);
  }
  const pid_t server = conn < 0 ? -1 : spawn({server_bin(), "--stdio"}, conn);
  if (conn >= 0) ::close(conn);
  reap(client, &p.client_status, &p.client);
  if (server > 0) reap(server, &p.server_status, &p.server);
  return p;
}

class DeltaMemoryE2E : public ::testing::TestWithParam<std::vector<std::string>> {
 protected:
  void SetUp() override {
    if (std::getenv("TARNWELL_SANITIZED"))
      GTEST_SKIP() << "a sanitizer's shadow memory and quarantine make resident sizes meaningless";
  }

  // A changed file of size bytes over its old copy; the peaks of sending it.
  Peaks send_changed(std::uint64_t size) {
    Site site;
    const std::string name = "/f.bin";
    write_file(site.src + name, "");  // makes the directories
    write_stretches(site.src + name, size, true);
    write_file(site.received() + name, "");
    write_stretches(site.received() + name, size, false);
    set_mtime(site.received() + name, 1500000000, 0);
    Peaks p = run_pair(GetParam(), site.src, site.dst);
    EXPECT_EQ(p.client_status, 0);
    EXPECT_EQ(p.server_status, 0);
    EXPECT_TRUE(same_contents(site.received() + name, site.src + name)) << "the delta did not rebuild the file";
    return p;
  }
};

// At the load limit the file is in memory; above it, it is searched on
// disk a mapped segment at a time and its literals are held.
TEST_P(DeltaMemoryE2E, EachSideHoldsTheFileAndTheChunkBudgetAtMost) {
  // What the programs cost for a small file: code, libraries and buffers.
  const Peaks floor = send_changed(1 * MIB);
  const std::uint64_t bound = LOAD_LIMIT + DEFAULT_CHUNK_SIZE;
  for (const std::uint64_t size : {LOAD_LIMIT, LOAD_LIMIT + 4 * MIB}) {
    SCOPED_TRACE(size);
    const Peaks big = send_changed(size);
    if (HasFailure()) return;
    EXPECT_LE(big.client, floor.client + bound)
        << "client peak " << big.client / MIB << " MiB, " << floor.client / MIB << " MiB for a small file";
    EXPECT_LE(big.server, floor.server + bound)
        << "server peak " << big.server / MIB << " MiB, " << floor.server / MIB << " MiB for a small file";
  }
}

std::string flags_name(const ::testing::TestParamInfo<std::vector<std::string>> &info) {
  std::string name = "plain";
  for (const auto &flag : info.param) {
    name += '_';
    for (char ch : flag)
      if (ch != '-') name += ch;
  }
  return name;
}

INSTANTIATE_TEST_SUITE_P(Drivers, DeltaMemoryE2E,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"-m"},
                                           std::vector<std::string>{"-c"}, std::vector<std::string>{"-m", "-c"}),
                         flags_name);

}  // namespace
}  // namespace tarnwell::test
