// Metadata a peer cannot abuse: a record whose modification time the
// destination cannot hold (a nanosecond field outside one second, seconds
// beyond what the file system stores) is refused whole, named in the log
// and counted in the final answer, in every framing and in both receive
// pipelines, while mode bits beyond 07777 are masked. Hand-built streams go
// through --stdio; the real client sends a far-future file from a memory
// file system to a disk one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

// Whether the file system holding dir keeps a modification time of sec
// seconds as set: disk file systems clamp what lies beyond their range.
bool file_system_keeps(const std::string &dir, std::int64_t sec) {
  const std::string probe = dir + "/.probe";
  int fd = ::open(probe.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  EXPECT_GE(fd, 0) << probe << ": " << std::strerror(errno);
  if (fd < 0) return false;
  timespec t[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(sec), 0}};
  struct stat st {};
  const bool kept = ::futimens(fd, t) == 0 && ::fstat(fd, &st) == 0 && st.st_mtim.tv_sec == sec;
  ::close(fd);
  ::unlink(probe.c_str());
  return kept;
}

// The fixtures' handshake with use_multithreading set, which they leave 0.
std::string handshake_bytes(const Handshake &h, bool threaded) {
  std::string bytes = handshake(h).bytes();
  const std::size_t flag = 3 * 8 + h.version.size() + h.send_directory.size() + h.receive_directory.size() + 4;
  if (threaded) bytes[flag] = 1;
  return bytes;
}

// One file of a hand-built transfer.
struct Record {
  std::string path;
  std::string contents;
  std::uint32_t mode;
  std::int64_t sec;
  std::int64_t nsec;
};

// How the records travel: NEXT records, one CHUNK batch, or CHECK exchanges
// that the server answers NEXT (no copy, or one of another size).
enum class Framing { NEXT, CHUNK, CHECK };

// The client's stream after the handshake, and the answers it gets before
// the final one.
std::string transfer_body(Framing framing, const std::vector<Record> &records, std::string *answers_before_end) {
  const auto body = [](Wire &w, const Record &r) {
    w.metadata(r.mode, ::getuid(), ::getgid(), r.sec, r.nsec).str(r.contents);
  };
  Wire w;
  if (framing == Framing::CHUNK) {
    Wire batch;
    for (const Record &r : records) {
      batch.str(r.path);
      body(batch, r);
    }
    w.status(STATUS_CHUNK).str(batch.bytes());
  }
  for (const Record &r : records) {
    if (framing == Framing::NEXT) {
      w.status(STATUS_NEXT).str(r.path);
      body(w, r);
    } else if (framing == Framing::CHECK) {
      w.status(STATUS_CHECK).str(r.path).u64(r.contents.size()).i64(r.sec);
      body(w, r);
      *answers_before_end += answers({STATUS_NEXT});
    }
  }
  w.status(STATUS_FINISHED);
  return w.bytes();
}

TEST(MetadataE2E, TimesTheDestinationCannotHoldAreRefusedAndCountedInEveryFramingAndPipeline) {
  const std::int64_t NOW = 1700000000;
  for (const bool threaded : {false, true}) {
    for (const Framing framing : {Framing::NEXT, Framing::CHUNK, Framing::CHECK}) {
      SCOPED_TRACE(std::string(threaded ? "threaded " : "sequential ") + (framing == Framing::NEXT    ? "NEXT"
                                                                          : framing == Framing::CHUNK ? "CHUNK"
                                                                                                      : "CHECK"));
      TempDir tmp;
      const std::string dst = tmp.sub("root/dst");
      // An old copy that a refused record must leave as it is.
      write_file(dst + "/in/kept.txt", "old copy");
      set_mtime(dst + "/in/kept.txt", 1000, 0);

      struct Row {
        Record record;
        bool refused;
      };
      const std::vector<Row> rows = {
          {{"in/first.txt", "first", 0100644, NOW, 123456789}, false},
          {{"in/kept.txt", "a replacement", 0100644, NOW, 1000000000}, true},
          {{"in/negative_ns.txt", "x", 0100644, NOW, -1}, true},
          // What the kernel would read as "now" and as "leave it alone".
          {{"in/now.txt", "x", 0100644, NOW, UTIME_NOW}, true},
          {{"in/omit.txt", "x", 0100644, NOW, UTIME_OMIT}, true},
          {{"in/far_future.txt", "x", 0100644, INT64_MAX, 0}, !file_system_keeps(dst, INT64_MAX)},
          {{"in/far_past.txt", "x", 0100644, INT64_MIN, 0}, !file_system_keeps(dst, INT64_MIN)},
          // Every bit of the mode set: the type bits are dropped, 07777 kept.
          {{"in/all_bits.txt", "all bits", 0xFFFFFFFFu, -86400, 999999999}, false},
          {{"in/last.txt", "last", 0100600, 0, 0}, false},
      };
      std::vector<Record> records;
      std::size_t refused = 0;
      for (const Row &r : rows) {
        records.push_back(r.record);
        refused += r.refused;
      }
      ASSERT_GE(refused, 4u);

      Handshake h;
      h.save_to_disk = 1;
      h.metadata = 1;
      h.chunks = framing == Framing::CHUNK;
      h.incremental = framing == Framing::CHECK;
      h.receive_directory = "dst";
      std::string expected_out = answers({STATUS_OK});
      const std::string input = handshake_bytes(h, threaded) + transfer_body(framing, records, &expected_out);
      expected_out += answers({STATUS_ERROR});
      const RunResult r = run_program({server_bin(), "--root", tmp.sub("root"), "--stdio"}, {}, input, tmp.path());

      EXPECT_EQ(r.status, 1) << r.err;
      EXPECT_EQ(r.out, expected_out) << r.err;
      EXPECT_NE(r.err.find(std::to_string(refused) + " received file(s) could not be written"), std::string::npos)
          << r.err;
      for (const Row &row : rows) {
        const Record &rec = row.record;
        const std::string path = dst + "/" + rec.path;
        const std::string line = "cannot be stored: " + rec.path + "\n";
        if (row.refused) {
          EXPECT_NE(r.err.find(line), std::string::npos) << rec.path << " not named\n" << r.err;
          if (rec.path == "in/kept.txt") {
            EXPECT_EQ(read_file(path), "old copy");
            struct stat st {};
            ASSERT_EQ(::stat(path.c_str(), &st), 0);
            EXPECT_EQ(st.st_mtim.tv_sec, 1000);
          } else {
            EXPECT_FALSE(path_exists(path)) << rec.path;
          }
          continue;
        }
        EXPECT_EQ(r.err.find(line), std::string::npos) << r.err;
        EXPECT_EQ(read_file(path), rec.contents) << rec.path;
        struct stat st {};
        ASSERT_EQ(::stat(path.c_str(), &st), 0) << rec.path;
        EXPECT_TRUE(S_ISREG(st.st_mode)) << rec.path;
        EXPECT_EQ(st.st_mode & 07777, rec.mode & 07777) << rec.path;
        EXPECT_EQ(st.st_mtim.tv_sec, rec.sec) << rec.path;
        EXPECT_EQ(st.st_mtim.tv_nsec, rec.nsec) << rec.path;
      }
      // Nothing but the files written and the old copy, no temporary.
      std::vector<std::string> files;
      for (const std::string &p : tree_paths(dst)) {
        struct stat st {};
        if (::lstat((dst + "/" + p).c_str(), &st) == 0 && !S_ISDIR(st.st_mode)) files.push_back(p);
      }
      EXPECT_EQ(files, (std::vector<std::string>{"in/all_bits.txt", "in/first.txt", "in/kept.txt", "in/last.txt"}));
    }
  }
}

// A file from a memory file system, dated beyond what the disk at the
// destination stores, through the real programs in every sending mode,
// deltas against the old copy included: the run fails naming it, and the
// old copy stays.
TEST(MetadataE2E, RealClientsFileDatedBeyondTheDestinationFailsTheRunAndIsNamed) {
  constexpr std::int64_t YEAR_3000 = 32503680000;
  struct stat shm;
  if (::stat("/dev/shm", &shm) != 0 || !S_ISDIR(shm.st_mode) || ::access("/dev/shm", W_OK) != 0)
    GTEST_SKIP() << "no writable /dev/shm for a source that stores any time";
  TempDir tmp;
  if (file_system_keeps(tmp.path(), YEAR_3000))
    GTEST_SKIP() << "the destination's file system stores the year 3000: nothing to refuse";
  const std::string src = "/dev/shm/tarnwell-metadata-e2e-" + std::to_string(::getpid());
  struct Tidy {
    std::string path;
    ~Tidy() { remove_tree(path); }
  } tidy{src};
  write_file(src + "/a.txt", "alpha", 0640);
  set_mtime(src + "/a.txt", 1600000000, 250);
  // Large enough for a delta against the old copy at the destination.
  const std::string far = random_bytes(40000, 9);
  write_file(src + "/sub/far.txt", far, 0600);
  set_mtime(src + "/sub/far.txt", YEAR_3000, 0);
  if (!file_system_keeps(src, YEAR_3000)) GTEST_SKIP() << "/dev/shm does not store the year 3000 either";
  write_file(src + "/sub/z.bin", random_bytes(70000, 5), 0604);
  set_mtime(src + "/sub/z.bin", 1500000000, 0);

  const std::string root = tmp.sub("root");
  ASSERT_EQ(::mkdir(root.c_str(), 0755), 0);
  ServerProcess server({"--root", root});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::vector<std::vector<std::string>> modes = {
      {"-M"},
      {"-M", "-m"},
      {"-M", "-s"},
      {"-M", "-s", "-m", "-c"},
      {"-M", "-f"},
      {"-M", "--incremental"},
      {"-M", "--incremental", "--delta"},
      {"-M", "--incremental", "--delta", "-m"},
  };
  // What the destination held before, which the refused file must not replace.
  std::string old_copy = far;
  old_copy.replace(1000, 3, "old");
  int n = 0;
  for (const auto &flags : modes) {
    std::string shown;
    for (const std::string &f : flags) shown += f + " ";
    SCOPED_TRACE(shown);
    const std::string dst = "out" + std::to_string(n++);
    const std::string got = root + "/" + dst + src;
    write_file(got + "/sub/far.txt", old_copy, 0644);
    set_mtime(got + "/sub/far.txt", 1000, 0);
    const std::size_t log_before = server.stderr_text().size();
    const RunResult r = run_client(flags, server.port(), src, dst);
    EXPECT_EQ(r.status, 255) << r.err;
    const std::string log = server.stderr_text().substr(log_before);
    EXPECT_NE(log.find("cannot be stored: " + src + "/sub/far.txt\n"), std::string::npos) << log;
    EXPECT_NE(log.find("1 received file(s) could not be written"), std::string::npos) << log;

    EXPECT_EQ(tree_paths(got), (std::vector<std::string>{"a.txt", "sub", "sub/far.txt", "sub/z.bin"}));
    EXPECT_EQ(read_file(got + "/sub/far.txt"), old_copy);
    for (const char *name : {"a.txt", "sub/z.bin"}) {
      EXPECT_EQ(read_file(got + "/" + name), read_file(src + "/" + name)) << name;
      struct stat a {
      }, b{};
      ASSERT_EQ(::stat((src + "/" + name).c_str(), &a), 0);
      ASSERT_EQ(::stat((got + "/" + name).c_str(), &b), 0);
      EXPECT_EQ(a.st_mode, b.st_mode) << name;
      EXPECT_EQ(a.st_mtim.tv_sec, b.st_mtim.tv_sec) << name;
      EXPECT_EQ(a.st_mtim.tv_nsec, b.st_mtim.tv_nsec) << name;
    }
  }
}

}  // namespace
}  // namespace tarnwell::test
