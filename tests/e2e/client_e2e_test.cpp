// The real client against the real server (or a scripted stand-in) on
// loopback: every sending mode, sizes around buffer and load-limit
// boundaries, large trees, the dry run, progress, and the exit statuses.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "config.hpp"
#include "counting_relay.hpp"
#include "file.hpp"
#include "check.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

bool sanitized() {
  const char *s = std::getenv("TARNWELL_SANITIZED");
  return s && *s && std::strcmp(s, "0") != 0;
}

// size bytes in 64 KiB blocks that alternate between random bytes and
// repeated text, so a compressor meets both kinds; deterministic per seed.
void write_mixed_file(const std::string &path, std::uint64_t size, std::uint32_t seed, mode_t mode = 0644) {
  write_file(path, "", mode);
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  constexpr std::size_t BLOCK = 65536;
  const std::string text = "the quick brown fox jumps over the lazy dog 0123456789\n";
  std::uint64_t done = 0;
  for (std::uint32_t block = 0; done < size; ++block) {
    const std::size_t n = size - done < BLOCK ? static_cast<std::size_t>(size - done) : BLOCK;
    std::string piece;
    if ((block + seed) % 3 == 0) {
      while (piece.size() < n) piece += text;
      piece.resize(n);
    } else {
      piece = random_bytes(n, seed * 7919u + block);
    }
    ASSERT_EQ(::write(fd, piece.data(), n), static_cast<ssize_t>(n));
    done += n;
  }
  ::close(fd);
}

// True when one line of text (split at '\n') is exactly line.
bool has_line(const std::string &text, const std::string &line) {
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);)
    if (l == line) return true;
  return false;
}

// ---- every mode x sizes around buffer boundaries and the load limit --------

struct Mode {
  const char *name;
  std::vector<std::string> flags;
  bool metadata;  // mode and mtime travel, so compare them too
};

const Mode MODES[] = {
    {"plain", {}, false},
    {"compress", {"-c"}, false},
    {"batch", {"-s"}, false},
    {"batch_compress", {"-s", "-c"}, false},
    {"metadata", {"-M"}, true},
    {"sendfile", {"-f"}, false},
    {"compress_metadata", {"-c", "-M"}, true},
    {"batch_compress_metadata", {"-s", "-c", "-M"}, true},
    {"incremental", {"--incremental"}, true},
    {"incremental_delta_compress", {"--incremental", "--delta", "-c"}, true},
    // Under a limit, contents the kernel would copy go through the limiter instead.
    {"bwlimit", {"--bwlimit", "4000000"}, false},
    {"sendfile_bwlimit", {"-f", "--bwlimit", "4000000"}, false},
};

void PrintTo(const Mode &m, std::ostream *os) { *os << m.name; }

const std::uint64_t SIZES[] = {0, 1, 4095, 4096, 4097, 65535, 65536, 65537, LOAD_LIMIT, LOAD_LIMIT + 1};

class ModeSizeTest : public ::testing::TestWithParam<std::tuple<Mode, std::uint64_t>> {};

TEST_P(ModeSizeTest, TreeArrivesIdentical) {
  const auto &[mode, size] = GetParam();
  // Under the sanitizers the file of exactly the limit is left out: small
  // sizes cover the in-memory path, and the stream case still runs.
  if (size == LOAD_LIMIT && sanitized()) GTEST_SKIP() << "64 MiB in-memory case too slow under the sanitizers";
  Site site;
  // A small file shares the chunk with two of the given size: one whose
  // extension is exempt from compression and one that is not.
  write_file(site.src + "/note.txt", "a small file next to the big ones\n", 0600);
  write_mixed_file(site.src + "/d/data.bin", size, 1, 0640);
  write_mixed_file(site.src + "/d/photo.jpg", size, 2, 0604);
  set_mtime(site.src + "/d/data.bin", 1600000000, 123456789);
  set_mtime(site.src + "/note.txt", 1500000000, 0);

  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  RunResult r = run_client(mode.flags, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compare_trees(site.src, site.received(), mode.metadata, mode.metadata), "");
}

std::string mode_size_name(const ::testing::TestParamInfo<std::tuple<Mode, std::uint64_t>> &info) {
  return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Modes, ModeSizeTest,
                         ::testing::Combine(::testing::ValuesIn(MODES), ::testing::ValuesIn(SIZES)), mode_size_name);

// ---- many small files --------------------------------------------------------

TEST(ClientE2E, ManySmallFilesArriveInEveryFraming) {
  const int files = sanitized() ? 2000 : 10000;
  Site site;
  for (int i = 0; i < files; ++i) {
    const std::string rel = "dir" + std::to_string(i % 100) + "/f" + std::to_string(i) + ".txt";
    write_file(site.src + "/" + rel, std::string(static_cast<std::size_t>(i % 1500), static_cast<char>('a' + i % 26)));
  }
  const std::vector<std::vector<std::string>> framings = {{}, {"-s", "-c"}};
  for (const auto &flags : framings) {
    SCOPED_TRACE(flags.empty() ? "per file" : "batches");
    remove_tree(site.dst);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    RunResult r = run_client(flags, server.port(), site.src, site.dst);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(site.src, site.received()), "");
  }
}

// ---- dry run -----------------------------------------------------------------

TEST(ClientE2E, DryRunListsWithoutAnyServer) {
  // One file per directory keeps the listing order fixed: the root's entries
  // come before those of its subdirectory.
  Site site;
  write_file(site.src + "/a.txt", "hello");
  write_file(site.src + "/sub/b.bin", std::string(1572859, 'x'));
  TempDir empty;
  // A source that cannot be walked whole is listed as far as it goes and
  // fails as the transfer would (255), with the same listing under -m.
  const std::string missing = empty.path() + "/nosuch";
  struct Case {
    std::string src;
    std::string expected;
    int status;
    const char *err;
  };
  const Case cases[] = {
      {site.src,
       "Dry run: files to be transferred\n  " + site.src + "/a.txt (5 bytes)\n  " + site.src +
           "/sub/b.bin (1572859 bytes)\nTotal: 2 files, 1.5 MB\n",
       0, ""},
      {empty.path(), "Dry run: files to be transferred\nTotal: 0 files, 0.0 MB\n", 0, ""},
      {missing, "Dry run: files to be transferred\nTotal: 0 files, 0.0 MB\n", 255, "Could not open directory"},
  };
  const int port = free_port();
  for (const Case &c : cases) {
    for (const char *threads : {"", "-m"}) {
      std::vector<std::string> flags = {"--dry-run"};
      if (*threads) flags.emplace_back(threads);
      RunResult r = run_client(flags, port, c.src, site.dst);
      EXPECT_EQ(r.status, c.status) << c.src << " " << threads << ": " << r.err;
      EXPECT_EQ(r.out, c.expected) << threads;
      EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
  }
  EXPECT_FALSE(path_exists(site.dst));
}

// ---- failures and their exit statuses ----------------------------------------

TEST(ClientE2E, NoServerListening) {
  Site site;
  write_file(site.src + "/a.txt", "hello");
  RunResult r = run_client({}, free_port(), site.src, site.dst);
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Error: could not connect to server\n"), std::string::npos) << r.err;
}

TEST(ClientE2E, TlsWithNoServerNamesTheTlsConnection) {
  // The connection is tried before any certificate file is read.
  Site site;
  write_file(site.src + "/a.txt", "hello");
  RunResult r = run_client({"--tls", "--cert", "c.pem", "--key", "k.pem"}, free_port(), site.src, site.dst);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err.rfind("Could not connect to Server!: ", 0), 0u) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: could not connect to server via TLS")) << r.err;
}

TEST(ClientE2E, FilesTheServerCannotWriteFailTheRun) {
  // The destination names a regular file, so the server can create no
  // directory below it and answers the end of the transfer with ERROR.
  Site site;
  write_file(site.src + "/a.txt", "hello");
  write_file(site.dst, "in the way");
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  RunResult r = run_client({}, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 255) << r.err;
  EXPECT_TRUE(has_line(r.err, "Error: the server could not write some files; its log names them")) << r.err;
}

// The answer is named on a line of its own, after a progress line that
// does not claim the run was done.
TEST(ClientE2E, ErrorAnswerToFinishedIsNamedAndNotDone) {
  Site site;
  write_file(site.src + "/a.txt", "hello");
  int files = 0;
  ScriptedPeer peer([&files](int fd) {
    std::unique_ptr<Config> config = config_receive(fd);
    if (!config) return;
    Status s;
    while (receive_status(fd, &s) && s == STATUS_NEXT)
      if (file_receive(*config, fd)) ++files;
    if (s == STATUS_FINISHED) send_status(fd, STATUS_ERROR);
  });
  ASSERT_TRUE(peer.start());
  RunResult r = run_client({"--progress"}, peer.port(), site.src, site.dst);
  peer.join();
  EXPECT_EQ(files, 1);
  EXPECT_EQ(r.status, 255);
  EXPECT_TRUE(r.err.ends_with("\nError: the server could not write some files; its log names them\n")) << r.err;
  EXPECT_EQ(r.err.find("Done."), std::string::npos) << r.err;
  EXPECT_TRUE(std::regex_search(r.err, std::regex(R"(\rSent 0\.0 MB  \([0-9]+\.[0-9] MB/s\)  \n)"))) << r.err;
}

TEST(ClientE2E, MissingSourceDirectoryFailsTheRun) {
  Site site;
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  RunResult r = run_client({}, server.port(), site.tmp.sub("nothing-here"), site.dst);
  EXPECT_EQ(r.status, 255);
  EXPECT_NE(r.err.find("Could not open directory"), std::string::npos) << r.err;
}

class UnreadableFileTest : public ::testing::TestWithParam<std::vector<std::string>> {};

// Plain, and under --incremental, where contents are read only after the
// check; sequential and through the threaded pipeline.
INSTANTIATE_TEST_SUITE_P(Modes, UnreadableFileTest,
                         ::testing::Values(std::vector<std::string>{}, std::vector<std::string>{"--incremental"},
                                           std::vector<std::string>{"--incremental", "--delta", "-c"},
                                           std::vector<std::string>{"-m"},
                                           std::vector<std::string>{"-m", "--incremental"}));

TEST_P(UnreadableFileTest, IsLeftOutAndFailsTheRun) {
  // Permission bits do not stop root, so as root the client runs as the
  // unprivileged user 65534 (setpriv) over a world-readable tree in which
  // one file and one directory have mode 000. That is a real open failure
  // at load time, with no race against the scan. The client is copied into
  // the temp dir so the user can run it wherever the build lives.
  Site site;
  write_file(site.src + "/a.txt", "first");
  write_file(site.src + "/locked.txt", "secret", 0000);
  write_file(site.src + "/sub/b.txt", "second");
  write_file(site.src + "/closed/c.txt", "third");
  ASSERT_EQ(::chmod((site.src + "/closed").c_str(), 0), 0);
  std::string why;
  std::vector<std::string> argv = unprivileged_client(site.tmp, &why);
  if (argv.empty()) GTEST_SKIP() << why;
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  argv.insert(argv.end(), GetParam().begin(), GetParam().end());
  argv.insert(argv.end(), {"--server-port", std::to_string(server.port()), site.src, site.dst});
  RunResult r = run_program(argv);
  ::chmod((site.src + "/closed").c_str(), 0755);
  EXPECT_EQ(r.status, 255) << r.err;
  // Each line about what was left out names it.
  EXPECT_NE(r.err.find("Could not open the file!: " + site.src + "/locked.txt: Permission denied\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("Failed to load file data: " + site.src + "/locked.txt"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Could not open directory: " + site.src + "/closed: Permission denied\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(read_file(site.received() + "/a.txt"), "first");
  EXPECT_EQ(read_file(site.received() + "/sub/b.txt"), "second");
  EXPECT_FALSE(path_exists(site.received() + "/locked.txt"));
  EXPECT_FALSE(path_exists(site.received() + "/closed"));
}

// A file that vanishes once listed, before its record began, is left out
// and named; the files around it still arrive and the run fails at its end.
// The fake removes the second file as the first one's record or check
// begins: the client cannot reach the second before the first is through,
// a large file's contents or a check's answer being what it waits for.
// (Files loaded with their chunk are read before any of it goes out.)
TEST(ClientE2E, FileGoneBeforeItsRecordIsLeftOutAndNamed) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    std::uint64_t size;
  };
  const Case cases[] = {
      {"sendfile", {"-f", "--chunk-size", "1000000000"}, LOAD_LIMIT + 1},
      {"above the load limit", {"--chunk-size", "1000000000"}, LOAD_LIMIT + 1},
      {"incremental", {"--incremental"}, 5},
      {"incremental sendfile", {"--incremental", "-f"}, 5},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    // One chunk holds both, so the second is listed while the first goes out.
    const std::string a = site.src + "/a.bin", b = site.src + "/b.bin";
    write_mixed_file(a, c.size, 1);
    write_mixed_file(b, c.size, 2);
    std::vector<std::string> arrived;  // "path contents-size"
    std::string removed;
    ScriptedPeer peer([&](int fd) {
      std::unique_ptr<Config> config = handshake_1_3_0(fd);
      if (!config) return;
      Status s;
      while (receive_status(fd, &s) && (s == STATUS_NEXT || s == STATUS_CHECK)) {
        std::optional<std::string> path = receive_str(fd);
        if (!path) return;
        if (removed.empty()) {
          removed = *path == a ? b : a;
          EXPECT_EQ(::unlink(removed.c_str()), 0);
        }
        if (s == STATUS_CHECK) {
          std::uint64_t size;
          std::int64_t mtime;
          if (!receive_u64(fd, &size) || !receive_i64(fd, &mtime) || !send_status(fd, STATUS_NEXT)) return;
        }
        int ok = 1;
        if (config->use_metadata) metadata_receive(fd, &ok);
        std::unique_ptr<Data> payload = ok ? receive_data(fd) : nullptr;
        if (!payload) return;
        arrived.push_back(*path + " " + std::to_string(payload->size));
      }
      if (s == STATUS_FINISHED) send_status(fd, STATUS_OK);
    });
    ASSERT_TRUE(peer.start());
    RunResult r = run_client(c.flags, peer.port(), site.src, site.dst);
    peer.join();
    EXPECT_EQ(r.status, 255) << r.err;
    ASSERT_FALSE(removed.empty()) << "nothing arrived: " << r.err;
    const std::string kept = removed == a ? b : a;
    EXPECT_EQ(arrived, std::vector<std::string>{kept + " " + std::to_string(c.size)});
    EXPECT_NE(r.err.find("Could not open the file!: " + removed + ": No such file or directory\n"), std::string::npos)
        << r.err;
  }
}

// Six directories and a link to each beside them: every file arrives under
// both names.
TEST(ClientE2E, DirectoriesReachedThroughLinksArriveUnderEveryName) {
  Site site;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    write_file(site.src + "/real" + n + "/file", "contents " + n);
    ASSERT_EQ(::symlink(("real" + n).c_str(), (site.src + "/alias" + n).c_str()), 0);
  }
  // A cycle ends the walk down that way, and nowhere else.
  ASSERT_EQ(::symlink("..", (site.src + "/real0/loop").c_str()), 0);
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  RunResult r = run_client({}, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err;
  for (int i = 0; i < 6; ++i) {
    const std::string n = std::to_string(i);
    EXPECT_EQ(read_file(site.received() + "/real" + n + "/file"), "contents " + n);
    EXPECT_EQ(read_file(site.received() + "/alias" + n + "/file"), "contents " + n);
  }
  EXPECT_FALSE(path_exists(site.received() + "/real0/loop"));
}

// ---- progress ----------------------------------------------------------------

TEST(ClientE2E, ProgressLinesOverwriteEachOtherAndEndWithDone) {
  Site site;
  for (int i = 0; i < 3; ++i)
    write_mixed_file(site.src + "/f" + std::to_string(i), 1048576, static_cast<std::uint32_t>(i));
  ServerProcess server({}, site.tmp.path());
  ASSERT_TRUE(server.start());
  RunResult r = run_client({"--progress", "--chunk-size", "1000000"}, server.port(), site.src, site.dst);
  EXPECT_EQ(r.status, 0) << r.err;
  const std::regex shape(
      "(\\rSent [0-9]+\\.[0-9] MB  \\([0-9]+\\.[0-9] MB/s\\)  )+"
      "\\rSent 3\\.0 MB  \\([0-9]+\\.[0-9] MB/s\\)  Done\\.\\n");
  EXPECT_TRUE(std::regex_match(r.err, shape)) << r.err;
  // The rate counts fractions of a second: a run shorter than one still has one.
  EXPECT_EQ(r.err.find("(0.0 MB/s)  Done."), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tarnwell::test
