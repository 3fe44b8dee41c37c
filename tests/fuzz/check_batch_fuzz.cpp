// The server's side of the batched check fed arbitrary client bytes, its
// answers compared byte for byte with a model of the exchange.
//
// The first byte picks the transfer (bit 0: deltas; bit 2: the tree
// extension with metadata, whose items carry mode, uid and gid) and the
// store's way of resolving (bit 1: one component at a time). The rest is a run of batches,
// each after its CHECK_BATCH status, served as the status loop serves them
// until a batch fails (answered ERROR) or another status comes. The copies
// looked at sit in a fixture root that nothing here writes to.
//
// The model reads the same bytes on its own: a batch with a count outside
// 1 to 4096, a path over 64 KiB or too few bytes is answered ERROR alone;
// any other is answered CHECK_BATCH, its count and one answer per item, in
// item order: OK for a regular file of the fixture with that size and mtime
// (and, with the tree, that mode and, as root, that owner), ENTRY for one
// where only the mode or owner differs, CHECK for one that differs when
// deltas are on, NEXT for everything else (no such file, a link, a FIFO, a
// directory, an unsafe path).
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "config.hpp"
#include "file.hpp"
#include "fuzz_support.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "store.hpp"

namespace {

using tarnwell::fuzz::fail;

std::string g_root;

// The regular files of the fixture: size and mtime by path.
const std::map<std::string, std::pair<std::uint64_t, std::int64_t>> FILES = {
    {"small.txt", {5, 2000}},
    {"neg", {3, -5}},
    {"dir/b.bin", {100, 3000}},
    {"dir/sub/c", {0, 4000}},
};

constexpr mode_t FIXTURE_MODE = 0644;

void make_fixture() {
  g_root = tarnwell::fuzz::make_temp_dir("batch");
  int root = ::open(g_root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (root < 0 || ::mkdirat(root, "dir", 0755) != 0 || ::mkdirat(root, "dir/sub", 0755) != 0 ||
      ::mkdirat(root, "emptydir", 0755) != 0 || ::mkfifoat(root, "pipe", 0644) != 0 ||
      ::symlinkat("dir", root, "lnk") != 0 || ::symlinkat("small.txt", root, "lnk.txt") != 0)
    fail("cannot make the fixture", g_root);
  for (const auto &[path, what] : FILES) {
    tarnwell::fuzz::put_file(root, path.c_str(), tarnwell::fuzz::pattern(what.first, 7), what.second);
    // One mode whatever the umask, so that the model knows it.
    if (::fchmodat(root, path.c_str(), FIXTURE_MODE, 0) != 0) fail("cannot set the fixture's mode", path);
  }
  ::close(root);
}

void remove_fixture() {
  for (const auto &entry : FILES) ::unlink((g_root + "/" + entry.first).c_str());
  for (const char *name : {"pipe", "lnk", "lnk.txt"}) ::unlink((g_root + "/" + name).c_str());
  for (const char *name : {"dir/sub", "dir", "emptydir", ""}) ::rmdir((g_root + "/" + name).c_str());
}

// The fixture file a received path names, as a receiver reads paths: one
// leading '/' dropped, empty and "." components ignored, nothing with a
// ".." component or a NUL, and the last component a real name.
std::optional<std::string> model_key(std::string_view p) {
  if (p.find('\0') != std::string_view::npos) return std::nullopt;
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  std::string key;
  std::string_view last;
  for (;;) {
    const std::size_t slash = p.find('/');
    const std::string_view part = p.substr(0, slash);
    if (part == "..") return std::nullopt;
    if (!part.empty() && part != ".") {
      if (!key.empty()) key.push_back('/');
      key.append(part);
    }
    last = part;
    if (slash == std::string_view::npos) break;
    p.remove_prefix(slash + 1);
  }
  if (last.empty() || last == ".") return std::nullopt;
  return key;
}

struct Reader {
  const std::uint8_t *p;
  std::size_t left;
  bool take(void *out, std::size_t n) {
    if (left < n) return false;
    std::memcpy(out, p, n);
    p += n;
    left -= n;
    return true;
  }
  bool i32(std::int32_t *v) {
    std::uint8_t b[4];
    if (!take(b, 4)) return false;
    *v = static_cast<std::int32_t>(tarnwell::load_le32(b));
    return true;
  }
  bool u64(std::uint64_t *v) {
    std::uint8_t b[8];
    if (!take(b, 8)) return false;
    *v = tarnwell::load_le64(b);
    return true;
  }
  bool u32(std::uint32_t *v) {
    std::uint8_t b[4];
    if (!take(b, 4)) return false;
    *v = tarnwell::load_le32(b);
    return true;
  }
};

void put_i32(std::string *out, std::int32_t v) {
  std::uint8_t b[4];
  tarnwell::store_le32(b, static_cast<std::uint32_t>(v));
  out->append(reinterpret_cast<const char *>(b), 4);
}

// What the server must send for these client bytes.
std::string model(const std::uint8_t *data, std::size_t size, bool use_delta, bool with_metadata) {
  const bool root_user = ::geteuid() == 0;
  Reader r{data, size};
  std::string out;
  for (;;) {
    std::int32_t status = 0, count = 0;
    if (!r.i32(&status) || status != tarnwell::STATUS_CHECK_BATCH) return out;
    if (!r.i32(&count) || count < 1 || count > tarnwell::MAX_CHECK_BATCH) break;
    std::string answers;
    bool whole = true;
    for (std::int32_t i = 0; i < count && whole; ++i) {
      std::uint64_t len = 0, file_size = 0, mtime = 0;
      if (!r.u64(&len) || len > tarnwell::MAX_RECEIVED_PATH || len > r.left) {
        whole = false;
        break;
      }
      std::string path(reinterpret_cast<const char *>(r.p), static_cast<std::size_t>(len));
      r.p += len;
      r.left -= static_cast<std::size_t>(len);
      std::uint32_t mode = 0, uid = 0, gid = 0;
      if (!r.u64(&file_size) || !r.u64(&mtime) || (with_metadata && (!r.u32(&mode) || !r.u32(&uid) || !r.u32(&gid)))) {
        whole = false;
        break;
      }
      tarnwell::Status a = tarnwell::STATUS_NEXT;
      if (std::optional<std::string> key = model_key(path)) {
        auto it = FILES.find(*key);
        if (it != FILES.end()) {
          const bool owner_differs = root_user && (uid != ::getuid() || gid != ::getgid());
          if (it->second.first == file_size && it->second.second == static_cast<std::int64_t>(mtime))
            a = with_metadata && ((mode & 07777) != FIXTURE_MODE || owner_differs) ? tarnwell::STATUS_ENTRY
                                                                                   : tarnwell::STATUS_OK;
          else if (use_delta)
            a = tarnwell::STATUS_CHECK;
        }
      }
      put_i32(&answers, a);
    }
    if (!whole) break;
    put_i32(&out, tarnwell::STATUS_CHECK_BATCH);
    put_i32(&out, count);
    out += answers;
  }
  put_i32(&out, tarnwell::STATUS_ERROR);
  return out;
}

std::string hex(const std::string &s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s.substr(0, 256)) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  ::signal(SIGPIPE, SIG_IGN);
  make_fixture();
  std::atexit(remove_fixture);
  tarnwell::set_log_level(tarnwell::LOG_LEVEL_ERROR);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  if (size == 0) return 0;
  tarnwell::Config config;
  config.use_incremental = true;
  config.agreed.add(tarnwell::Capability::CheckBatch);
  config.use_delta = data[0] & 1;
  const bool with_metadata = data[0] & 4;
  if (with_metadata) {
    config.agreed.add(tarnwell::Capability::Tree);
    config.use_metadata = true;
  }
  tarnwell::StoreOptions options;
  options.walk_components = data[0] & 2;
  ++data;
  --size;

  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) fail("socketpair", std::strerror(errno));
  std::string heard;
  static tarnwell::fuzz::PeerThread other_end;
  other_end.start(fds[0], data, size, &heard);
  const int fd = fds[1];
  tarnwell::io_buffer_attach(fd);
  if (std::unique_ptr<tarnwell::Store> store = tarnwell::Store::open(g_root, "", options)) {
    tarnwell::Status status;
    while (tarnwell::receive_status(fd, &status) && status == tarnwell::STATUS_CHECK_BATCH) {
      std::size_t not_written = 0;
      if (!tarnwell::receive_check_batch(fd, config, *store, &not_written)) {
        // As the status loop ends a failed batch.
        tarnwell::send_status(fd, tarnwell::STATUS_ERROR);
        break;
      }
    }
  }
  tarnwell::io_buffer_detach(fd);
  ::close(fd);
  other_end.wait();
  ::close(fds[0]);

  const std::string want = model(data, size, config.use_delta, with_metadata);
  if (heard != want) fail("answers differ from the model", "got " + hex(heard) + " want " + hex(want));
  return 0;
}
