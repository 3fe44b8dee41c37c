// One table of faults, run over TCP, TLS and SSH, with the sequential
// pipelines and with -m. Every row ends a transfer badly on purpose and
// asserts the same five things:
//   - the client exits non-zero;
//   - an error line names the cause and the file;
//   - the files completed before the fault are intact;
//   - no torn file and no temporary is left under the destination;
//   - nothing outside the destination changed.
// The programs run for real; the faults come from a library preloaded into
// one of them (tests/support/fault_shim.cc), which closes its connection,
// stops it for a kill, or changes a source file, at an exact byte. A clean
// run of each row's tree is recorded first, and the byte offsets of the
// exchange under test are read from that recording. Each case is one
// transport in one mode and runs every row that applies to it, so that the
// certificates and the sshd are made once for all of them.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "certs.hpp"
#include "check.hpp"
#include "child_process.hpp"
#include "extensions.hpp"
#include "file.hpp"
#include "manifest.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "sshd.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

using Clock = std::chrono::steady_clock;

// A bound for "ends by itself"; a run that needs it has hung.
constexpr int ENDS_WITHIN_MS = 60000;
constexpr std::uint64_t MiB = 1 << 20;

// Failures reported so far in the running test: a row stops at its first.
int failures_so_far() { return ::testing::UnitTest::GetInstance()->current_test_info()->result()->total_part_count(); }

bool poll_until(const std::function<bool()> &cond, int timeout_ms) {
  const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
  for (;;) {
    if (cond()) return true;
    if (Clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 2);
  }
}

// Waits, without polling, until process pid has ended (any process, not
// only a child); true once it has.
bool wait_gone(pid_t pid, int timeout_ms) {
  const int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int r;
  do {
    r = ::poll(&p, 1, timeout_ms);
  } while (r < 0 && errno == EINTR);
  ::close(fd);
  return r > 0;
}

// The children of a process whose children all come from its main thread.
std::vector<pid_t> children_of(pid_t pid) {
  const std::string list = read_file("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children");
  if (list.empty() && !path_exists("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children"))
    return child_pids(pid);
  std::vector<pid_t> out;
  std::istringstream in(list);
  for (long p; in >> p;) out.push_back(static_cast<pid_t>(p));
  return out;
}

// ---- what a clean run put on the wire ----------------------------------------

enum Dir { UP = 0, DOWN = 1 };  // client to server, server to client

enum class Exchange { NEXT, CHUNK, CHECK, BATCH, MANIFEST };

const char *exchange_name(Exchange e) {
  switch (e) {
    case Exchange::NEXT:
      return "NEXT record";
    case Exchange::CHUNK:
      return "CHUNK batch";
    case Exchange::CHECK:
      return "CHECK exchange";
    case Exchange::BATCH:
      return "batched check";
    case Exchange::MANIFEST:
      return "MANIFEST";
  }
  return "?";
}

// A run of bytes one way, as offsets into that direction's stream.
struct Piece {
  Dir dir;
  std::uint64_t begin;
  std::uint64_t end;
};

// One item of a transfer as it crossed the wire, in order.
struct Item {
  Exchange kind;
  std::vector<std::string> files;  // the paths it names
  std::vector<Piece> pieces;
  // Files whose contents it carried whole, with the upstream offset at
  // which each was complete.
  std::vector<std::pair<std::string, std::uint64_t>> completes;
  std::uint64_t size() const {
    std::uint64_t n = 0;
    for (const Piece &p : pieces) n += p.end - p.begin;
    return n;
  }
};

// Reads the two recorded streams of a transfer as the protocol lays them out.
class WireReader {
 public:
  WireReader(const std::string &up, const std::string &down, bool metadata) : s_{&up, &down}, metadata_(metadata) {}

  // Every item between the handshake and FINISHED; empty with *error when
  // the recording is not a whole transfer.
  std::vector<Item> items(std::string *error) {
    std::vector<Item> out;
    std::string version, from, to;
    const auto whole_handshake = [&] {
      if (!str(UP, &version) || !str(UP, &from) || !str(UP, &to) || !skip(UP, 60)) return false;
      const std::optional<std::uint64_t> answer = u32(DOWN);
      if (!answer) return false;
      // Our own two programs agree on the extensions: a set each way.
      if (*answer != STATUS_EXTENSIONS) return true;
      if (!skip(DOWN, 8)) return false;
      const std::optional<std::uint64_t> chosen = u64(UP);
      pipelined_ = chosen && Capabilities(*chosen).has(Capability::SyncPipeline);
      return chosen.has_value();
    };
    if (!whole_handshake()) {
      *error = "no whole handshake";
      return {};
    }
    for (;;) {
      Item item{};
      item_ = &item;
      const std::uint64_t status = u32(UP).value_or(~0ULL);
      std::string path;
      if (status == STATUS_FINISHED) {
        if (!u32(DOWN)) *error = "no answer to FINISHED";
        return out;
      }
      bool ok = false;
      if (status == STATUS_NEXT) {
        item.kind = Exchange::NEXT;
        ok = str(UP, &path) && body(path);
        item.files.push_back(path);
      } else if (status == STATUS_CHUNK) {
        item.kind = Exchange::CHUNK;
        ok = batch();
      } else if (status == STATUS_CHECK) {
        item.kind = Exchange::CHECK;
        ok = str(UP, &path) && skip(UP, 16) && check_follow_up(path);
        item.files.push_back(path);
      } else if (status == STATUS_CHECK_BATCH) {
        item.kind = Exchange::BATCH;
        std::vector<std::pair<std::string, std::uint64_t>> due;
        ok = check_batch(&due);
        // A pipelined batch's replies follow it in item order: a delta or
        // an exchange after a signature is the rest of a check, a record
        // is one of its own.
        if (ok && pipelined_) {
          out.push_back(std::move(item));
          for (const auto &[file, answer] : due) {
            Item reply{};
            item_ = &reply;
            reply.kind = answer == STATUS_NEXT ? Exchange::NEXT : Exchange::CHECK;
            reply.files.push_back(file);
            if (!batch_reply(file, answer)) {
              *error = "cannot read the reply for " + file;
              return {};
            }
            out.push_back(std::move(reply));
          }
          continue;
        }
      } else if (status == STATUS_MANIFEST) {
        item.kind = Exchange::MANIFEST;
        const std::optional<std::uint64_t> n = u32(UP);
        ok = n.has_value();
        for (std::uint64_t i = 0; ok && i < *n; ++i) ok = str(UP, &path);
      }
      if (!ok) {
        *error = "cannot read the item with status " + std::to_string(status);
        return {};
      }
      out.push_back(std::move(item));
    }
  }

 private:
  // Extends the current item by n bytes of direction d.
  bool take(Dir d, std::uint64_t n) {
    if (pos_[d] + n > s_[d]->size()) return false;
    std::vector<Piece> &pieces = item_ ? item_->pieces : scratch_;
    if (!pieces.empty() && pieces.back().dir == d && pieces.back().end == pos_[d])
      pieces.back().end += n;
    else
      pieces.push_back({d, pos_[d], pos_[d] + n});
    pos_[d] += n;
    return true;
  }
  std::optional<std::uint64_t> le(Dir d, int bytes) {
    const std::uint64_t at = pos_[d];
    if (!take(d, static_cast<std::uint64_t>(bytes))) return std::nullopt;
    std::uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i)
      v = v << 8 | static_cast<unsigned char>((*s_[d])[at + static_cast<std::size_t>(i)]);
    return v;
  }
  std::optional<std::uint64_t> u32(Dir d) { return le(d, 4); }
  std::optional<std::uint64_t> u64(Dir d) { return le(d, 8); }
  bool skip(Dir d, std::uint64_t n) { return take(d, n); }
  bool str(Dir d, std::string *s) {
    const std::optional<std::uint64_t> n = u64(d);
    if (!n || *n > 65536) return false;
    const std::uint64_t at = pos_[d];
    if (!take(d, *n)) return false;
    *s = s_[d]->substr(at, *n);
    return true;
  }
  bool metadata() {
    if (!metadata_) return true;
    const std::optional<std::uint64_t> present = u32(UP);
    return present && (*present == 0 || skip(UP, 28));
  }
  // Metadata, length and contents of a record, which completes path.
  bool body(const std::string &path) {
    if (!metadata()) return false;
    const std::optional<std::uint64_t> n = u64(UP);
    if (!n || !skip(UP, *n)) return false;
    item_->completes.push_back({path, pos_[UP]});
    return true;
  }
  bool batch() {
    const std::optional<std::uint64_t> n = u64(UP);
    if (!n) return false;
    const std::uint64_t end = pos_[UP] + *n;
    while (pos_[UP] < end) {
      std::string path;
      if (!str(UP, &path) || !metadata()) return false;
      const std::optional<std::uint64_t> size = u64(UP);
      if (!size || !skip(UP, *size)) return false;
      item_->files.push_back(path);
      item_->completes.push_back({path, pos_[UP]});
    }
    return pos_[UP] == end;
  }
  bool check_follow_up(const std::string &path) {
    const std::optional<std::uint64_t> answer = u32(DOWN);
    if (!answer) return false;
    if (*answer == STATUS_OK) return true;
    if (*answer == STATUS_NEXT) return body(path);
    if (*answer != STATUS_DELTA_SIGNATURE) return false;
    const std::optional<std::uint64_t> sig = u64(DOWN);
    if (!sig || !skip(DOWN, *sig)) return false;
    const std::optional<std::uint64_t> reply = u32(UP);
    if (!reply) return false;
    if (*reply == STATUS_NEXT) return body(path);
    const std::optional<std::uint64_t> n = u64(UP);
    if (*reply != STATUS_DELTA_DATA || !n || !skip(UP, *n) || !metadata()) return false;
    item_->completes.push_back({path, pos_[UP]});
    return true;
  }
  // The batch, and with pipelined_ in *due each item that is owed a reply
  // with its answer.
  bool check_batch(std::vector<std::pair<std::string, std::uint64_t>> *due) {
    const std::optional<std::uint64_t> n = u32(UP);
    if (!n || (pipelined_ && !skip(UP, 4))) return false;
    for (std::uint64_t i = 0; i < *n; ++i) {
      // Pipelined, a path goes as what it shares with the one before and
      // the rest.
      std::optional<std::uint64_t> shared = pipelined_ ? u32(UP) : std::optional<std::uint64_t>(0);
      std::string rest;
      if (!shared || !str(UP, &rest) || !skip(UP, 16)) return false;
      const std::string &previous = i > 0 ? item_->files.back() : std::string();
      if (*shared > previous.size()) return false;
      item_->files.push_back(previous.substr(0, *shared) + rest);
    }
    if (!u32(DOWN) || !u32(DOWN)) return false;
    if (!pipelined_) return skip(DOWN, 4 * *n);
    for (std::uint64_t i = 0; i < *n; ++i) {
      const std::optional<std::uint64_t> answer = u32(DOWN);
      if (!answer) return false;
      if (*answer == STATUS_DELTA_SIGNATURE) {
        const std::optional<std::uint64_t> sig = u64(DOWN);
        if (!sig || !skip(DOWN, *sig)) return false;
      }
      if (*answer != STATUS_OK) due->push_back({item_->files[i], *answer});
    }
    return true;
  }
  bool batch_reply(const std::string &path, std::uint64_t answer) {
    const std::optional<std::uint64_t> reply = u32(UP);
    if (!reply) return false;
    if (*reply == STATUS_OK) return true;
    if (*reply == STATUS_NEXT) return body(path);
    if (*reply == STATUS_CHECK && answer == STATUS_CHECK) {
      std::string again;
      return str(UP, &again) && skip(UP, 16) && check_follow_up(again);
    }
    const std::optional<std::uint64_t> n = u64(UP);
    if (*reply != STATUS_DELTA_DATA || answer != STATUS_DELTA_SIGNATURE || !n || !skip(UP, *n) || !metadata())
      return false;
    item_->completes.push_back({path, pos_[UP]});
    return true;
  }

  const std::string *s_[2];
  std::uint64_t pos_[2] = {0, 0};
  bool metadata_;
  bool pipelined_ = false;  // batches carry signatures and are owed replies
  Item *item_ = nullptr;
  std::vector<Piece> scratch_;
};

// Where the byte at offset k of an item lies: the direction and how many
// bytes of that direction precede it.
Piece locate(const Item &item, std::uint64_t k) {
  for (const Piece &p : item.pieces) {
    if (k < p.end - p.begin) return {p.dir, p.begin + k, p.begin + k};
    k -= p.end - p.begin;
  }
  return {UP, 0, 0};
}

// ---- files ---------------------------------------------------------------------

// A file of the tree: its bytes, or (sparse) a hole of that many zeros.
struct FileSpec {
  std::string path;  // below the source, or below the destination for old copies
  std::string bytes;
  std::uint64_t zeros = 0;
  std::int64_t mtime = 1600000000;
};

std::string digest_text(const std::string &bytes) {
  std::uint64_t h = 1469598103934665603ULL;
  for (char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ULL;
  return std::to_string(bytes.size()) + ":" + std::to_string(h);
}

// Size and a hash of the contents, read in pieces.
std::string digest_file(const std::string &path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  std::uint64_t h = 1469598103934665603ULL, n = 0;
  char buf[65536];
  for (ssize_t r; (r = ::read(fd, buf, sizeof buf)) > 0;) {
    for (ssize_t i = 0; i < r; ++i) h = (h ^ static_cast<unsigned char>(buf[i])) * 1099511628211ULL;
    n += static_cast<std::uint64_t>(r);
  }
  ::close(fd);
  return std::to_string(n) + ":" + std::to_string(h);
}

// The digest of zeros bytes of zeros: each one only multiplies.
std::string digest_of(const FileSpec &f) {
  if (!f.zeros) return digest_text(f.bytes);
  std::uint64_t h = 1469598103934665603ULL, factor = 1099511628211ULL;
  for (std::uint64_t n = f.zeros; n > 0; n >>= 1, factor *= factor)
    if (n & 1) h *= factor;
  return std::to_string(f.zeros) + ":" + std::to_string(h);
}

void make_file(const std::string &path, const FileSpec &f) {
  write_file(path, f.bytes);
  if (f.zeros) {
    ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(f.zeros)), 0) << path;
  }
  set_mtime(path, f.mtime, 0);
}

// Every entry below root but the subtree skip, with its type, mode, mtime
// and (for files) contents: what "nothing changed" compares.
std::map<std::string, std::string> snapshot(const std::string &root, const std::vector<std::string> &skip) {
  std::map<std::string, std::string> out;
  for (const std::string &rel : tree_paths(root)) {
    const bool skipped = std::any_of(skip.begin(), skip.end(), [&rel](const std::string &s) {
      return rel == s || rel.compare(0, s.size() + 1, s + "/") == 0;
    });
    if (skipped) continue;
    const std::string full = root + "/" + rel;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) continue;
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << " " << st.st_mtim.tv_sec;
    if (S_ISREG(st.st_mode)) s << " " << digest_file(full);
    out[rel] = s.str();
  }
  return out;
}

// ---- the table -------------------------------------------------------------------

enum class Transport { TCP, TLS, SSH };
enum class Side { CLIENT, SERVER };  // whose end closes, or is killed

enum class Fault {
  CUT,          // the side closes its connection at every byte of the exchange
  KILL_SERVER,  // kill -9 of the server's process while a file is half written
  KILL_CLIENT,  // kill -9 of the client at the same point
  DISK_FULL,    // the destination is a small tmpfs that fills up
  CHANGE,       // a source file changes after the scan, once the client has opened it
  SSH_KILLED,   // ssh is killed while a file is half sent
  TLS_RAW,      // the side ends the TCP connection with no TLS close
};

// The trees the rows run on: a source, the destination's copies beforehand,
// and the flags of the transfer.
enum class Tree { PAIR, DIRS, DELTA, MANIFEST, HALF, FULL_NEW, FULL_REPLACE, FULL_DELETE, CHANGE_SMALL, CHANGE_BIG };

struct Scenario {
  std::vector<std::string> flags;
  std::vector<FileSpec> source;  // paths below s/
  std::vector<FileSpec> old;     // paths below the destination, "s/..."
};

Scenario scenario(Tree t) {
  const FileSpec a{"a", "aaaa"};
  switch (t) {
    case Tree::PAIR:  // two NEXT records
      return {{}, {a, {"b", "bbbb"}}, {}};
    case Tree::DIRS:  // two batches: the chunks close past 5 bytes
      return {{"-s", "--chunk-size", "5"}, {a, {"d/b", "bbbb"}, {"d/c", "cccc"}}, {}};
    case Tree::DELTA: {
      // b gained a byte and goes as a delta of its 16 KiB copy, c is new: a
      // batched check of both, then a CHECK exchange and a NEXT record.
      const std::string copy = random_bytes(16384, 5);
      return {{"--incremental", "--delta", "--delta-block", "16384"},
              {{"b", copy + "+", 0, 1600000100}, {"c", "cccc"}},
              {{"s/b", copy}}};
    }
    case Tree::MANIFEST:  // the copies are sent again, then the manifest would delete x
      return {{"--delete"}, {a, {"b", "bbbb"}}, {{"s/a", "old a"}, {"s/x", "extra"}}};
    case Tree::HALF:  // a small file, then one of 4 MiB below it
      return {{}, {a, {"z/big", "", 4 * MiB}}, {}};
    case Tree::FULL_NEW:  // 8 MiB into a 4 MiB file system
      return {{}, {a, {"z/big", "", 8 * MiB}}, {}};
    case Tree::FULL_REPLACE:
      return {{}, {a, {"z/big", "", 8 * MiB}}, {{"s/z/big", random_bytes(MiB, 9)}}};
    case Tree::FULL_DELETE:
      return {{"--delete"}, {a, {"z/big", "", 8 * MiB}}, {{"s/z/big", random_bytes(MiB, 9)}, {"s/gone", "gone"}}};
    case Tree::CHANGE_SMALL:
      return {{}, {a, {"z/f", random_bytes(4096, 3)}}, {}};
    case Tree::CHANGE_BIG:  // read from disk as it is sent
      return {{}, {a, {"z/f", "", LOAD_LIMIT + 4096}}, {}};
  }
  return {};
}

// What a connection's end looks like from the side that meets it.
const char *const CLOSED = "the peer closed it|Connection reset by peer|Broken pipe|unexpected eof";

struct Row {
  const char *name;
  Fault fault;
  Tree tree;
  Exchange target = Exchange::NEXT;  // CUT and TLS_RAW: the item cut
  Side side = Side::CLIENT;          // CUT, TLS_RAW and the kills: whose end it is
  const char *change = "";           // CHANGE: what happens to z/f
  // A line of the client's standard error (of the server's log when the
  // server reports) names the file and holds one of these ('|' between).
  const char *cause = CLOSED;
  Side reporter = Side::CLIENT;
};

const Row ROWS[] = {
    {.name = "next_closed_by_client", .fault = Fault::CUT, .tree = Tree::PAIR},
    {.name = "next_closed_by_server", .fault = Fault::CUT, .tree = Tree::PAIR, .side = Side::SERVER},
    {.name = "chunk_closed_by_client", .fault = Fault::CUT, .tree = Tree::DIRS, .target = Exchange::CHUNK},
    {.name = "chunk_closed_by_server",
     .fault = Fault::CUT,
     .tree = Tree::DIRS,
     .target = Exchange::CHUNK,
     .side = Side::SERVER},
    {.name = "check_closed_by_client", .fault = Fault::CUT, .tree = Tree::DELTA, .target = Exchange::CHECK},
    {.name = "check_closed_by_server",
     .fault = Fault::CUT,
     .tree = Tree::DELTA,
     .target = Exchange::CHECK,
     .side = Side::SERVER},
    {.name = "batch_closed_by_client", .fault = Fault::CUT, .tree = Tree::DELTA, .target = Exchange::BATCH},
    {.name = "batch_closed_by_server",
     .fault = Fault::CUT,
     .tree = Tree::DELTA,
     .target = Exchange::BATCH,
     .side = Side::SERVER},
    {.name = "manifest_closed_by_client", .fault = Fault::CUT, .tree = Tree::MANIFEST, .target = Exchange::MANIFEST},
    {.name = "manifest_closed_by_server",
     .fault = Fault::CUT,
     .tree = Tree::MANIFEST,
     .target = Exchange::MANIFEST,
     .side = Side::SERVER},
    {.name = "server_killed_mid_file", .fault = Fault::KILL_SERVER, .tree = Tree::HALF, .side = Side::SERVER},
    // The client cannot speak for itself: the server names what it lost.
    {.name = "client_killed_mid_file", .fault = Fault::KILL_CLIENT, .tree = Tree::HALF, .reporter = Side::SERVER},
    {.name = "disk_full_new_file",
     .fault = Fault::DISK_FULL,
     .tree = Tree::FULL_NEW,
     .cause = "No space left on device",
     .reporter = Side::SERVER},
    {.name = "disk_full_replace",
     .fault = Fault::DISK_FULL,
     .tree = Tree::FULL_REPLACE,
     .cause = "No space left on device",
     .reporter = Side::SERVER},
    {.name = "disk_full_delete_run",
     .fault = Fault::DISK_FULL,
     .tree = Tree::FULL_DELETE,
     .cause = "No space left on device",
     .reporter = Side::SERVER},
    {.name = "small_file_shrinks",
     .fault = Fault::CHANGE,
     .tree = Tree::CHANGE_SMALL,
     .change = "shrink:1000",
     .cause = "ended after 1000 of 4096 bytes"},
    {.name = "small_file_grows",
     .fault = Fault::CHANGE,
     .tree = Tree::CHANGE_SMALL,
     .change = "grow:100",
     .cause = "grew while it was read"},
    {.name = "small_file_vanishes",
     .fault = Fault::CHANGE,
     .tree = Tree::CHANGE_SMALL,
     .change = "vanish",
     .cause = "removed"},
    {.name = "large_file_shrinks",
     .fault = Fault::CHANGE,
     .tree = Tree::CHANGE_BIG,
     .change = "shrink:1048576",
     .cause = "ended after 1048576 of"},
    {.name = "large_file_grows",
     .fault = Fault::CHANGE,
     .tree = Tree::CHANGE_BIG,
     .change = "grow:100",
     .cause = "grew while it was read"},
    {.name = "large_file_vanishes",
     .fault = Fault::CHANGE,
     .tree = Tree::CHANGE_BIG,
     .change = "vanish",
     .cause = "removed"},
    {.name = "ssh_killed_mid_file", .fault = Fault::SSH_KILLED, .tree = Tree::HALF},
    {.name = "tls_closed_raw_by_client", .fault = Fault::TLS_RAW, .tree = Tree::PAIR},
    {.name = "tls_closed_raw_by_server", .fault = Fault::TLS_RAW, .tree = Tree::PAIR, .side = Side::SERVER},
};

// A transport, with the sequential pipelines or with -m: one case of the
// test, which runs every row that applies to it.
struct Mode {
  Transport transport;
  bool threads;
};

std::string mode_name(const Mode &m) {
  const char *t = m.transport == Transport::TCP ? "tcp" : m.transport == Transport::TLS ? "tls" : "ssh";
  return std::string(t) + (m.threads ? "_threads" : "_sequential");
}

void PrintTo(const Mode &m, std::ostream *os) { *os << mode_name(m); }

bool applies(const Row &row, Transport t) {
  if (row.fault == Fault::SSH_KILLED) return t == Transport::SSH;
  if (row.fault == Fault::TLS_RAW) return t == Transport::TLS;
  return true;
}

// The shim goes first in a sanitized program too; its runtime is told not
// to insist on coming first.
std::string asan_options() {
  const char *own = std::getenv("ASAN_OPTIONS");
  return std::string("ASAN_OPTIONS=") + (own ? own : "") + (own && *own ? ":" : "") + "verify_asan_link_order=0";
}

// Runs start with the entries ("NAME=value") added to this process's
// environment, which the fixtures' children inherit, and then removes them.
// The test runs no other thread meanwhile.
void with_environment(const std::vector<std::string> &entries, const std::function<void()> &start) {
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const std::string &e : entries) {
    const std::string name = e.substr(0, e.find('='));
    const char *was = std::getenv(name.c_str());
    saved.push_back({name, was ? std::optional<std::string>(was) : std::nullopt});
    ::setenv(name.c_str(), e.c_str() + name.size() + 1, 1);
  }
  start();
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) {
    if (it->second)
      ::setenv(it->first.c_str(), it->second->c_str(), 1);
    else
      ::unsetenv(it->first.c_str());
  }
}

std::vector<std::string> shim_env() { return {"LD_PRELOAD=" + std::string(TARNWELL_FAULT_SHIM), asan_options()}; }

// What the destination may hold after a run: for each path the versions
// allowed (as digests), and the paths that must be there.
struct Expect {
  std::map<std::string, std::set<std::string>> allowed;
  std::set<std::string> required;
};

// What one run of the client left behind.
struct Ran {
  int status = -1;
  std::string err;  // the client's standard error
  std::string log;  // what the server logged meanwhile
};

// The transport's parts, made once for every row, and what a clean run of
// each tree sent (the same bytes whichever site it runs in).
struct Transports {
  Mode mode;
  TempDir keys;
  TestCerts certs;
  Sshd sshd;
  std::map<Tree, std::vector<Item>> recorded;
};

// One row's site: its tree, its server, and runs of the client against it.
//   tmp/s        the source, which the client runs beside as "s"
//   tmp/dst      the server's root; tmp/dst/d the destination
//   tmp/dst/other, tmp/out   what lies outside the destination
class RowSite {
 public:
  RowSite(Transports &t, const Row &row) : t_(t), row_(row), sc_(scenario(row.tree)) {
    if (t.mode.threads) sc_.flags.push_back("-m");
    metadata_ = std::find(sc_.flags.begin(), sc_.flags.end(), "--incremental") != sc_.flags.end();
    server_plan_ = scratch_.sub("server.plan");
    started_ = scratch_.sub("started");
    remote_log_ = scratch_.sub("server.log");
  }
  ~RowSite() {
    // The programs first, then the file system they wrote to.
    server_.reset();
    if (mounted_ && ::umount(root().c_str()) != 0) ::umount2(root().c_str(), MNT_DETACH);
  }
  RowSite(const RowSite &) = delete;
  RowSite &operator=(const RowSite &) = delete;

  // Empty when the site is ready; otherwise why this row cannot run here.
  std::string set_up() {
    for (const char *dir : {"s", "dst"}) write_file(tmp_.sub(dir) + "/.keep", "");
    for (const char *dir : {"s", "dst"}) ::unlink((tmp_.sub(dir) + "/.keep").c_str());
    if (row_.fault == Fault::DISK_FULL) {
      if (::geteuid() != 0) return "mounting a small tmpfs needs root";
      if (::mount("tmpfs", root().c_str(), "tmpfs", 0, "size=4m") != 0)
        return std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      mounted_ = true;
    }
    write_file(dest() + "/.keep", "");
    ::unlink((dest() + "/.keep").c_str());
    write_file(tmp_.sub("out/decoy"), "outside the destination");
    write_file(tmp_.sub("dst/other/decoy"), "beside the destination");
    set_server_fault("");
    for (const FileSpec &f : sc_.source) make_file(tmp_.sub("s/" + f.path), f);
    restore_destination();
    switch (t_.mode.transport) {
      case Transport::TLS:
        start_server({"--tls", "--cert", t_.certs.server.cert, "--key", t_.certs.server.key, "--ca", t_.certs.ca});
        break;
      case Transport::TCP:
        start_server({});
        break;
      case Transport::SSH:
        write_ssh_wrapper();
        break;
    }
    outside_skip_ = {"dst/d"};
    if (row_.fault == Fault::CHANGE) outside_skip_.push_back("s/z");  // the row changes z/f in it
    before_ = snapshot(tmp_.path(), outside_skip_);
    return "";
  }

  void run() {
    switch (row_.fault) {
      case Fault::CUT:
        run_cuts(false);
        break;
      case Fault::TLS_RAW:
        run_cuts(true);
        break;
      case Fault::KILL_SERVER:
      case Fault::KILL_CLIENT:
      case Fault::SSH_KILLED:
        run_kill();
        break;
      case Fault::DISK_FULL:
      case Fault::CHANGE:
        run_once();
        break;
    }
  }

 private:
  std::string root() const { return tmp_.sub("dst"); }
  std::string dest() const { return tmp_.sub("dst/d"); }
  bool ssh() const { return t_.mode.transport == Transport::SSH; }
  std::string server_log() const { return server_ ? server_->stderr_text() : read_file(remote_log_); }

  // Over SSH each server is a process of its own, which says when it starts.
  void set_server_fault(const std::string &words) {
    write_file(server_plan_, "prog=tarnwell-server " + words + (ssh() ? " started=" + started_ : std::string()));
  }

  void start_server(std::vector<std::string> args) {
    args.insert(args.end(), {"--root", root(), "--timeout", "20"});
    std::vector<std::string> env = shim_env();
    env.push_back("TARNWELL_FAULT_FILE=" + server_plan_);
    server_ = std::make_unique<ServerProcess>(args, tmp_.path());
    bool started = false;
    with_environment(env, [&] { started = server_->start(); });
    ASSERT_TRUE(started) << server_->stderr_text();
  }

  // ssh as the client runs it, through the test sshd's configuration, with
  // the remote server given the shim, its fault and the root. The first
  // login stays up for the next runs, which then cost a session, not a login.
  void write_ssh_wrapper() {
    std::string remote = "env";
    for (const std::string &e : shim_env()) remote += " " + e;
    // Its log goes to a file, as a listener's does: ssh carries no more of
    // it once the client is gone.
    remote += " TARNWELL_FAULT_FILE=" + server_plan_ + " tarnwell-server --root " + root() + " --timeout 20 2\\>\\>" +
              remote_log_;
    write_fake_ssh(scratch_.sub("bin"), "for a; do\n  shift\n  if [ \"$a\" = tarnwell-server ]; then set -- \"$@\" " +
                                            remote + "; else set -- \"$@\" \"$a\"; fi\ndone\nexec " +
                                            t_.sshd.wrapper_dir() + "/ssh -o ControlPersist=60 \"$@\"");
  }

  // Puts the destination back as the row's tree has it before a transfer.
  // The directory itself stays, so the root around it is left as it was.
  void restore_destination() {
    for (const std::string &rel : tree_paths(dest())) remove_tree(dest() + "/" + rel);
    for (const FileSpec &f : sc_.old) make_file(dest() + "/" + f.path, f);
  }

  std::vector<std::string> client_env(const std::string &fault) const {
    std::vector<std::string> env = shim_env();
    env.push_back("TARNWELL_FAULT=prog=tarnwell " + fault);
    if (ssh()) env.push_back("PATH=" + scratch_.sub("bin") + ":" + std::getenv("PATH"));
    return env;
  }

  std::vector<std::string> client_argv() const {
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), sc_.flags.begin(), sc_.flags.end());
    argv.insert(argv.end(), {"--timeout", "20"});
    switch (t_.mode.transport) {
      case Transport::TLS:
        argv.insert(argv.end(),
                    {"--tls", "--cert", t_.certs.client.cert, "--key", t_.certs.client.key, "--ca", t_.certs.ca});
        [[fallthrough]];
      case Transport::TCP:
        argv.insert(argv.end(), {"--server-port", std::to_string(server_->port()), "s", "d"});
        break;
      case Transport::SSH:
        argv.insert(argv.end(), {"-p", std::to_string(t_.sshd.port()), "s", "127.0.0.1:d"});
        break;
    }
    return argv;
  }

  std::unique_ptr<ChildProcess> start_client(const std::string &fault) {
    log_mark_ = server_log().size();
    auto client = std::make_unique<ChildProcess>(client_argv(), tmp_.path());
    bool started = false;
    with_environment(client_env(fault), [&] { started = client->start(); });
    EXPECT_TRUE(started);
    return client;
  }

  // Waits for the client and for the server's side of the connection.
  Ran finish(ChildProcess &client) {
    Ran r;
    wait_gone(client.pid(), ENDS_WITHIN_MS);
    r.status = client.wait_exit(1000);
    if (r.status < 0) {
      ADD_FAILURE() << "the client still runs after " << ENDS_WITHIN_MS << " ms";
      client.kill_now();
    }
    std::vector<pid_t> servers;
    if (ssh()) {
      std::istringstream in(read_file(started_));
      for (long p; in >> p;) servers.push_back(static_cast<pid_t>(p));
      ::unlink(started_.c_str());
    } else {
      servers = children_of(server_->pid());
    }
    for (pid_t p : servers)
      EXPECT_TRUE(wait_gone(p, ENDS_WITHIN_MS)) << "the server's side of the connection still runs";
    r.err = client.err();
    r.log = server_log().substr(log_mark_);
    return r;
  }

  Ran run_client(const std::string &fault) {
    std::unique_ptr<ChildProcess> client = start_client(fault);
    return finish(*client);
  }

  // A clean run of the tree, recorded by the client; the items it sent.
  std::vector<Item> record() {
    if (auto it = t_.recorded.find(row_.tree); it != t_.recorded.end()) return it->second;
    const std::string prefix = scratch_.sub("rec");
    const Ran r = run_client("record=" + prefix);
    EXPECT_EQ(r.status, 0) << "the clean run failed:\n" << r.err << r.log;
    std::string error;
    std::vector<Item> items =
        WireReader(read_file(prefix + ".out"), read_file(prefix + ".in"), metadata_).items(&error);
    EXPECT_EQ(error, "");
    ::unlink((prefix + ".out").c_str());
    ::unlink((prefix + ".in").c_str());
    restore_destination();
    if (!items.empty()) t_.recorded[row_.tree] = items;
    return items;
  }

  // The item of a kind the fault falls in: the last, so that others went
  // before it.
  static const Item *find(const std::vector<Item> &items, Exchange kind) {
    const Item *found = nullptr;
    for (const Item &i : items)
      if (i.kind == kind) found = &i;
    return found;
  }

  // What the destination may hold after a fault: every old copy, and each
  // file whose bytes were all delivered upstream before cut_up as its new
  // version (then required: it was complete before the fault).
  Expect expect_after(const std::vector<Item> &items, std::uint64_t cut_up) const {
    Expect e;
    std::map<std::string, std::string> fresh;
    for (const FileSpec &f : sc_.source) fresh["s/" + f.path] = digest_of(f);
    for (const FileSpec &f : sc_.old) {
      e.allowed[f.path].insert(digest_of(f));
      e.required.insert(f.path);
    }
    for (const Item &item : items) {
      for (const auto &[path, at] : item.completes) {
        const std::string rel = manifest_entry(path);
        if (at > cut_up) continue;
        e.allowed[rel] = {fresh[rel]};
        e.required.insert(rel);
      }
      // A whole manifest may delete what the source no longer has.
      if (item.kind == Exchange::MANIFEST && !item.pieces.empty() && item.pieces.back().end <= cut_up)
        for (const FileSpec &f : sc_.old)
          if (!fresh.count(f.path)) e.required.erase(f.path);
    }
    return e;
  }

  // The five things, after run r. A line names one of names and holds one
  // of the causes ('|' between them).
  void expect_five(const Ran &r, const Expect &e, const std::vector<std::string> &names, const std::string &causes,
                   bool client_killed = false) {
    // 1. A non-zero exit, and one that is the program's own.
    EXPECT_NE(r.status, 0) << r.err;
    if (!client_killed) {
      EXPECT_FALSE(r.status > 128 && r.status < 128 + 65) << "ended by signal " << r.status - 128 << "\n" << r.err;
    }
    EXPECT_FALSE(contains(r.err + r.log, "timed out")) << "a side waited for its deadline:\n" << r.err << r.log;
    // A sanitizer's report would otherwise pass for the fault's own failure.
    EXPECT_FALSE(contains(r.err + r.log, "Sanitizer") || contains(r.err + r.log, "runtime error:")) << r.err << r.log;

    // 2. A line that names the file and the cause.
    const bool server_says = row_.reporter == Side::SERVER;
    const std::string &lines = server_says ? r.log : r.err;
    bool named = false;
    std::istringstream in(lines);
    for (std::string line; std::getline(in, line) && !named;) {
      const bool file =
          std::any_of(names.begin(), names.end(), [&](const std::string &n) { return contains(line, n); });
      std::istringstream alternatives(causes);
      for (std::string cause; file && !named && std::getline(alternatives, cause, '|');) named = contains(line, cause);
    }
    EXPECT_TRUE(named) << "no line of the " << (server_says ? "server" : "client") << " names " << names.front()
                       << " with \"" << causes << "\":\n"
                       << lines << "-- and the other side's:\n"
                       << (server_says ? r.err : r.log);

    // 3 and 4. Each file is one of the versions allowed (absent too,
    // unless required); nothing else is there but the directories of the
    // tree, which a file that never arrived may leave empty.
    std::set<std::string> dirs, files;
    for (const FileSpec &f : sc_.source) files.insert("s/" + f.path);
    for (const FileSpec &f : sc_.old) files.insert(f.path);
    for (const std::string &rel : files)
      for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1))
        dirs.insert(rel.substr(0, slash));
    std::set<std::string> present;
    for (const std::string &rel : tree_paths(dest())) {
      const std::string full = dest() + "/" + rel;
      struct stat st {};
      ASSERT_EQ(::lstat(full.c_str(), &st), 0) << full;
      if (S_ISDIR(st.st_mode)) {
        EXPECT_TRUE(dirs.count(rel)) << "a directory nobody asked for: " << rel;
        continue;
      }
      present.insert(rel);
      auto it = e.allowed.find(rel);
      if (it == e.allowed.end()) {
        ADD_FAILURE() << "left under the destination: " << rel;
        continue;
      }
      EXPECT_TRUE(it->second.count(digest_file(full))) << "torn or wrong: " << rel << " (" << digest_file(full) << ")";
    }
    for (const std::string &rel : e.required) EXPECT_TRUE(present.count(rel)) << "lost: " << rel;

    // 5. Nothing else changed: the source, the server's root beside the
    // destination, and the rest of the site.
    EXPECT_EQ(snapshot(tmp_.path(), outside_skip_), before_) << "something outside the destination changed";
  }

  void run_cuts(bool raw);
  void run_kill();
  void run_once();

  Transports &t_;
  const Row &row_;
  Scenario sc_;
  bool metadata_ = false;
  TempDir tmp_;
  TempDir scratch_;
  std::unique_ptr<ServerProcess> server_;
  std::string server_plan_;
  std::string started_;
  std::string remote_log_;
  std::size_t log_mark_ = 0;
  bool mounted_ = false;
  std::vector<std::string> outside_skip_;
  std::map<std::string, std::string> before_;
};

// The names a line may give for a fault in items[at]: one of its files, or
// the manifest. Writes are gathered, so the client may learn of the loss
// only at a later read, once it has gone on to the items after it: then it
// names what it was sending by then.
std::vector<std::string> names_of(const std::vector<Item> &items, const Item *at) {
  std::vector<std::string> names;
  for (const Item *i = at; i != items.data() + items.size(); ++i) {
    if (i->kind == Exchange::MANIFEST) names.push_back("the manifest");
    names.insert(names.end(), i->files.begin(), i->files.end());
  }
  return names;
}

void RowSite::run_cuts(bool raw) {
  const std::vector<Item> items = record();
  const Item *item = find(items, row_.target);
  ASSERT_NE(item, nullptr) << "the clean run sent no " << exchange_name(row_.target);
  const std::uint64_t size = item->size();
  // Over TCP every offset. The other transports are sampled: a TLS run
  // costs a handshake more, so there the first and last byte of each run
  // of bytes one way, and the middle, are tried; an SSH run costs a login,
  // so there the middle alone. What differs between transports is how an
  // end reaches the other side, not where it falls.
  std::vector<std::uint64_t> offsets;
  if (t_.mode.transport == Transport::TCP) {
    for (std::uint64_t k = 0; k < size; ++k) offsets.push_back(k);
  } else if (t_.mode.transport == Transport::SSH && !raw) {
    offsets.push_back(size / 2);
  } else {
    std::uint64_t at = 0;
    for (const Piece &p : item->pieces) {
      offsets.push_back(at);
      at += p.end - p.begin;
      offsets.push_back(at - 1);
    }
    offsets.push_back(size / 2);
    std::sort(offsets.begin(), offsets.end());
    offsets.erase(std::unique(offsets.begin(), offsets.end()), offsets.end());
  }
  const std::string tls = raw ? " tls=raw" : "";
  const int failures = failures_so_far();
  for (std::uint64_t k : offsets) {
    const Piece at = locate(*item, k);
    const char *dir = (row_.side == Side::CLIENT) == (at.dir == UP) ? "write:" : "read:";
    const std::string cut = std::string("cut=") + dir + std::to_string(at.begin) + tls;
    SCOPED_TRACE(std::string(exchange_name(row_.target)) + " closed by the " +
                 (row_.side == Side::CLIENT ? "client" : "server") + " before its byte " + std::to_string(k) + " of " +
                 std::to_string(size) + " (" + cut + ")");
    if (row_.side == Side::SERVER) set_server_fault(cut);
    const Ran r = run_client(row_.side == Side::CLIENT ? cut : "");
    // Everything upstream before the first byte held back arrived.
    const std::uint64_t up = at.dir == UP ? at.begin : locate(*item, 0).begin;
    expect_five(r, expect_after(items, up), names_of(items, item), row_.cause);
    set_server_fault("");
    restore_destination();
    if (failures_so_far() > failures) return;  // the first offset that fails says enough
  }
}

void RowSite::run_kill() {
  const std::vector<Item> items = record();
  const Item *item = find(items, Exchange::NEXT);
  ASSERT_TRUE(item && item->files == std::vector<std::string>{"s/z/big"}) << "the clean run sent no z/big last";
  // Half of the file's contents have crossed; the process stops at its
  // next read or write of the connection, with what it read written out.
  const std::uint64_t half = locate(*item, item->size() / 2).begin;
  const std::string marker = scratch_.sub("stopped");
  const bool client_stops = row_.side == Side::CLIENT;
  const std::string stop =
      std::string("stop=") + (client_stops ? "write:" : "read:") + std::to_string(half) + " marker=" + marker;
  if (!client_stops) set_server_fault(stop);
  std::unique_ptr<ChildProcess> client = start_client(client_stops ? stop : "");
  const bool stopped = poll_until([&] { return path_exists(marker) || client->wait_exit(0) >= 0; }, ENDS_WITHIN_MS);
  ASSERT_TRUE(stopped && path_exists(marker)) << "no side stopped half-way:\n" << client->err();
  const pid_t pid = static_cast<pid_t>(std::stol(read_file(marker)));
  if (row_.fault == Fault::SSH_KILLED) {
    const std::vector<pid_t> kids = child_pids(pid);
    ASSERT_EQ(kids.size(), 1u) << "the client should have one child, ssh";
    ASSERT_EQ(::kill(kids[0], SIGKILL), 0);
    ASSERT_EQ(::kill(pid, SIGCONT), 0);
  } else {
    ASSERT_EQ(::kill(pid, SIGKILL), 0);
  }
  const Ran r = finish(*client);
  set_server_fault("");
  Expect e = expect_after(items, half);
  // The -m server puts a received file in place on a thread of its own: a
  // kill -9 may come before it did. Such a file may be missing, never torn.
  if (t_.mode.threads && row_.fault == Fault::KILL_SERVER) e.required.clear();
  // The runs share one ssh login, whose master reads the client's pipe
  // itself: killing the client's ssh may leave it time to carry the rest of
  // the file, which is then whole, never torn.
  if (row_.fault == Fault::SSH_KILLED)
    for (const FileSpec &f : sc_.source)
      if (f.path == "z/big") e.allowed["s/z/big"].insert(digest_of(f));
  expect_five(r, e, {"s/z/big"}, row_.cause, row_.fault == Fault::KILL_CLIENT);
  if (row_.fault == Fault::KILL_CLIENT) {
    EXPECT_EQ(r.status, 128 + SIGKILL);
  }
}

void RowSite::run_once() {
  const std::string fault = row_.fault == Fault::CHANGE ? std::string("file=z/f change=") + row_.change : std::string();
  const Ran r = run_client(fault);
  Expect e = expect_after({}, 0);
  // a went before the file that failed.
  e.allowed["s/a"] = {digest_text("aaaa")};
  e.required.insert("s/a");
  if (row_.tree == Tree::FULL_DELETE) e.required.erase("s/gone");
  expect_five(r, e, {row_.fault == Fault::CHANGE ? "s/z/f" : "s/z/big"}, row_.cause);
}

class FaultTable : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    t_.mode = GetParam();
    switch (t_.mode.transport) {
      case Transport::TLS: {
        std::string error;
        if (!make_test_certs(t_.keys.path(), &t_.certs, &error)) GTEST_SKIP() << "no test certificates: " << error;
        break;
      }
      case Transport::SSH:
        if (std::string why = t_.sshd.start(); !why.empty()) GTEST_SKIP() << "no private sshd: " << why;
        break;
      case Transport::TCP:
        break;
    }
  }

  void TearDown() override {
    if (t_.mode.transport == Transport::SSH && t_.sshd.port() > 0)
      run_program({t_.sshd.wrapper_dir() + "/ssh", "-O", "exit", "-p", std::to_string(t_.sshd.port()), "127.0.0.1"});
  }

  Transports t_;
};

TEST_P(FaultTable, EveryRowEndsNonZeroNamesTheFileAndLosesNothing) {
  for (const Row &row : ROWS) {
    if (!applies(row, t_.mode.transport)) continue;
    SCOPED_TRACE(row.name);
    RowSite site(t_, row);
    const int failures = failures_so_far();
    if (const std::string why = site.set_up(); !why.empty()) {
      std::cout << "[ NOT RUN  ] row " << row.name << ": " << why << "\n";
      continue;
    }
    if (failures_so_far() == failures) site.run();
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, FaultTable,
                         ::testing::Values(Mode{Transport::TCP, false}, Mode{Transport::TCP, true},
                                           Mode{Transport::TLS, false}, Mode{Transport::TLS, true},
                                           Mode{Transport::SSH, false}, Mode{Transport::SSH, true}),
                         [](const ::testing::TestParamInfo<Mode> &info) { return mode_name(info.param); });

}  // namespace
}  // namespace tarnwell::test
