// The built server listening on loopback, driven by a small client made of
// the project's own modules.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "capture.hpp"
#include "chunk.hpp"
#include "config.hpp"
#include "file.hpp"
#include "check.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "record_senders.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "transport_tcp.hpp"
#include "utils.hpp"

namespace tarnwell {
namespace {

using test::dir_is_empty;
using test::ServerProcess;
using test::TempDir;

// Sent only when compression is on: transfer_config passes 0 otherwise, and send_next likewise
// gives its senders level 0.
constexpr int LEVEL = 3;
// Applied to the sources only when the test runs as root, as giving a file to another owner takes
// privilege. The two numbers differ, so a uid and gid swapped on the way would show.
constexpr std::uint32_t OWNER_UID = 1234;
constexpr std::uint32_t OWNER_GID = 5678;

// Only the variable's presence counts, so even an empty value turns this on. It shrinks the
// largest file sent from 3 MiB to 256 KiB.
bool sanitized() { return std::getenv("TARNWELL_SANITIZED") != nullptr; }

// One connection of the test client.
class TestClient {
 public:
  // A failed ASSERT returns from the test early, so the connection is ended here too. client_ is
  // null before open() and after close(), and the check covers both.
  ~TestClient() {
    if (client_) client_disconnect(*client_);
  }
  // False when the client could not be made and when the connection failed. After a failed
  // connection client_ stays set, so the destructor still disconnects it.
  bool open(int port, const char *host = "127.0.0.1") {
    client_ = client_create();
    return client_ && client_connect(*client_, host, port);
  }
  // Needs an earlier open() that made a client, and no close() since: client_ is dereferenced as
  // it is.
  int fd() const { return client_->file_descriptor; }
  bool handshake(const Config &config) { return config_send(fd(), config); }
  // One record: the NEXT status, then the file in the form the config announced in the handshake.
  // The file's contents must be loaded beforehand unless use_sendfile is set, where the sender
  // reads them from the path itself.
  bool send_next(const File &file, const Config &config) {
    const int level = config.use_compression ? config.compression_level : 0;
    if (!send_status(fd(), STATUS_NEXT)) return false;
    return config.use_sendfile ? file_send_sendfile(file, fd(), config.use_metadata, level, true)
                               : file_send_single_calls(file, fd(), config.use_metadata, level, true);
  }
  // The whole batch is built before anything is sent, so a batch that cannot be built leaves the
  // stream untouched. The && chain then keeps the status ahead of the data, and stops at the first
  // failure.
  bool send_chunk(const Chunk &chunk, const Config &config) {
    std::unique_ptr<Data> batch = config.use_compression
                                      ? chunk_compress(chunk, config.compression_level, config.use_metadata)
                                      : chunk_serialize(chunk, config.use_metadata);
    return batch && send_status(fd(), STATUS_CHUNK) && send_data(fd(), *batch);
  }
  // FINISHED, then the server's final answer; -1 when none came.
  int finish() {
    // Left unset because it is read only after receive_status has succeeded. The connection stays
    // open afterwards, until close() or the destructor.
    Status answer;
    if (!send_status(fd(), STATUS_FINISHED) || !receive_status(fd(), &answer)) return -1;
    return answer;
  }
  void close() {
    if (client_) client_disconnect(*client_);
    // Leaves nothing for the destructor, so the same client is not disconnected twice.
    client_.reset();
  }

 private:
  std::unique_ptr<Client> client_;
};

// The config both drives TestClient's choice of sender and is what the handshake sends, so the two
// sides agree on the form of each record. A root of nullopt differs from an empty one here, and
// the empty-root test passes both.
std::unique_ptr<Config> transfer_config(std::optional<std::string> root, bool save, bool chunks, bool compression,
                                        bool metadata, bool sendfile) {
  return config_create(PROTOCOL_VERSION, "src", std::move(root), save, false, chunks, compression, metadata,
                       compression ? LEVEL : 0, sendfile, 0);
}

// A File for a source on disk: size and metadata from lstat, contents loaded
// unless the sendfile path is to read them itself.
std::unique_ptr<File> file_from_disk(const std::string &path, bool metadata, bool load) {
  struct stat st {};
  // EXPECT rather than ASSERT, which can only be used in functions returning void. If lstat fails,
  // st stays zeroed and the File is made with size 0.
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  std::unique_ptr<File> f = file_create(path);
  f->data = data_create_reserve(static_cast<std::size_t>(st.st_size));
  if (metadata) f->metadata = file_metadata_create(st);
  if (load) {
    EXPECT_TRUE(file_load_data(*f)) << path;
  }
  return f;
}

// A File whose contents exist only in memory, under any path at all.
std::unique_ptr<File> file_in_memory(std::string_view path, std::string_view contents) {
  std::unique_ptr<File> f = file_create(path);
  Bytes buf = bytes_alloc(contents.size());
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (!contents.empty()) std::memcpy(buf.get(), contents.data(), contents.size());
  f->data = data_create(std::move(buf), contents.size());
  return f;
}

// Permission bits with setuid, setgid and sticky, of the path itself and not of a symlink's
// target. A path that cannot be examined gives 0, which no check here expects, so a missing
// directory fails the comparison.
mode_t mode_of(const std::string &path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Processes whose parent is pid, from /proc.
int count_children(pid_t pid) {
  int n = 0;
  DIR *d = ::opendir("/proc");
  // No real count is -1, so a caller waiting for a given number goes on waiting and then fails.
  if (!d) return -1;
  while (dirent *e = ::readdir(d)) {
    // Process directories are the ones named by number; the rest of /proc is skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
    std::string line;
    // A process may end between the directory listing and this read; it is then simply not
    // counted.
    if (!std::getline(in, line)) continue;
    // The command name stands in parentheses and may itself hold spaces or ')', so the last ')' is
    // the one that ends it. From "12 (a) b) S 7 ..." the text two places on is "S 7 ...", giving
    // state S and parent 7.
    std::size_t close_paren = line.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(line.substr(close_paren + 2));
    char state;
    int ppid = 0;
    if (rest >> state >> ppid && ppid == pid) ++n;
  }
  ::closedir(d);
  return n;
}

// The predicate is tried before the clock is looked at, so it runs at least once even with a
// timeout of 0. It is called about every 10 ms, so it must bear repetition. The steady clock keeps
// changes of the system time from stretching or cutting the wait.
template <typename Pred>
bool poll_until(Pred pred, int timeout_ms = 10000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
  while (!pred()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    ::poll(nullptr, 0, 10);
  }
  return true;
}

// The kernel's table writes addresses as hex, port last: "0100007F:1F90" gives 0x1F90, which is
// 8080. Without a colon the result is 0.
unsigned long port_of(const std::string &hex_address) {
  std::size_t colon = hex_address.find(':');
  return colon == std::string::npos ? 0 : std::strtoul(hex_address.c_str() + colon + 1, nullptr, 16);
}

// Connections to or from the port in TIME-WAIT, from the kernel's table.
int time_wait_count(int port) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  // The first line holds the column headings.
  std::getline(in, line);
  int n = 0;
  const unsigned long p = static_cast<unsigned long>(port);
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    std::string slot, local, remote, state;
    if (!(ls >> slot >> local >> remote >> state)) continue;
    // State 06 is TIME-WAIT. Both ends are on this machine, and the entry belongs to whichever
    // closed first, so the port may stand in either column.
    if (state == "06" && (port_of(local) == p || port_of(remote) == p)) ++n;
  }
  return n;
}

// Both settings belong to the whole process and are inherited by children, so they must be in
// place before a test starts its server. SetUp runs before each test body, which guarantees that.
class ServerListen : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a server that hangs up must fail a send, not end the test
    ::umask(022);                // the default modes checked below
  }
};

// --- transfers of every shape --------------------------------------------------

struct Shape {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char *name;
  // True sends the files in two batches, false sends each as a record of its own.
  bool chunks;
  bool compression;
  bool metadata;
  // Set only in shapes with neither chunks nor compression.
  bool sendfile;
};

// Joins the fixture's SetUp with a Shape, which the test reads through GetParam().
class ServerTransfer : public ServerListen, public ::testing::WithParamInterface<Shape> {};

// Builds a source tree, sends it in the form the Shape asks for, then compares the tree under the
// server's root with it. What is expected of modes, times and owners depends on whether metadata
// was sent.
TEST_P(ServerTransfer, FilesArriveWithTheirBytesAndMetadata) {
  const Shape &shape = GetParam();
  const bool root = ::geteuid() == 0;
  TempDir src, dst;
  const std::size_t big = sanitized() ? (256u << 10) : (3u << 20);

  std::string text;
  while (text.size() < 200000) text += "line of compressible text, repeated many times over\n";
  struct Source {
    const char *rel;
    std::string contents;
    mode_t mode;
  };
  // Compressible text, random bytes that hardly shrink, an empty file, a large one under two
  // missing directories and an executable one. The order matters: it fixes each file's time and
  // which batch it goes in.
  const Source sources[] = {
      {"notes.txt", text, 0640},
      {"photo.JPG", test::random_bytes(100000, 7), 0600},
      {"empty", "", 0644},
      {"deep/er/nested.bin", test::random_bytes(big, 8), 0644},
      {"bin/run.sh", "#!/bin/sh\necho hi\n", 0755},
  };
  for (int i = 0; const Source &s : sources) {
    std::string p = src.sub(s.rel);
    test::write_file(p, s.contents, s.mode);
    // Each file gets its own modification time, 1000 seconds after the one before, with a
    // nanosecond part to show lost precision. bin/run.sh is the fifth, so i is 4 and its time
    // 1500004000, the value checked below. The access time is left alone.
    timespec times[2] = {{0, UTIME_OMIT}, {1500000000 + 1000 * i++, 123456789}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
    if (root) {
      ASSERT_EQ(::chown(p.c_str(), OWNER_UID, OWNER_GID), 0);
    }
  }
  // Where the server writes: its root, then the sender's path less its '/'.
  const std::string landing = path_under_root(dst.path(), src.path());
  // An existing, longer file at the destination is replaced.
  test::write_file(path_under_root(landing, "notes.txt"), std::string(300000, 'x'), 0600);

  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto config = transfer_config(dst.path(), true, shape.chunks, shape.compression, shape.metadata, shape.sendfile);
  TestClient client;
  ASSERT_TRUE(client.open(server.port()));
  ASSERT_TRUE(client.handshake(*config));
  if (shape.chunks) {
    // Two batches, so the loop reads on after the first.
    std::vector<std::unique_ptr<File>> first, second;
    // i is 0 and 1 for notes.txt and photo.JPG, which form the first batch; the other three, the
    // empty file among them, go in the second.
    for (int i = 0; const Source &s : sources)
      (i++ < 2 ? first : second).push_back(file_from_disk(src.sub(s.rel), shape.metadata, true));
    ASSERT_TRUE(client.send_chunk(*chunk_create(std::move(first)), *config));
    ASSERT_TRUE(client.send_chunk(*chunk_create(std::move(second)), *config));
  } else {
    // With sendfile the contents are left unloaded, so the bytes that arrive can only have come
    // from the sender's own reading of the file.
    for (const Source &s : sources)
      ASSERT_TRUE(client.send_next(*file_from_disk(src.sub(s.rel), shape.metadata, !shape.sendfile), *config));
  }
  // Waiting for the final answer is what lets the destination be examined next without polling.
  EXPECT_EQ(client.finish(), STATUS_OK) << server.stderr_text();
  client.close();

  // Without metadata the receiver applies its own defaults, so the extra comparisons are asked for
  // only when metadata was sent.
  EXPECT_EQ(test::compare_trees(src.path(), landing, shape.metadata, shape.metadata), "");
  // Missing parents are made with 0755, all the way from the root down.
  for (std::string dir = path_under_root(landing, "deep/er"); dir.size() > dst.path().size();
       dir = dir.substr(0, dir.rfind('/')))
    EXPECT_EQ(mode_of(dir), 0755u) << dir;

  struct stat st {};
  // This file was made with 0755, so it tells a mode that was carried over from the default of
  // 0644.
  ASSERT_EQ(::stat(path_under_root(landing, "bin/run.sh").c_str(), &st), 0);
  if (shape.metadata) {
    EXPECT_EQ(st.st_mtim.tv_sec, 1500004000);
    EXPECT_EQ(st.st_mtim.tv_nsec, 123456789);
    // Otherwise the sources were never given the other owner.
    if (root) {
      EXPECT_EQ(st.st_uid, OWNER_UID);
      EXPECT_EQ(st.st_gid, OWNER_GID);
    }
  } else {
    EXPECT_EQ(st.st_mode & 07777, 0644u);  // the receiver's default
    EXPECT_EQ(st.st_uid, ::geteuid());
  }
  // The one warning a server without --root prints at start, and beside it
  // only the operator's lines: where it listens, and the connection's end,
  // which its process writes after the final answer.
  EXPECT_TRUE(poll_until([&] { return server.stderr_text().find("Connection from") != std::string::npos; }));
  const std::string err = server.stderr_text();
  EXPECT_NE(err.find("[WARN]: No --root given: clients may write and read anywhere this user can\n"),
            std::string::npos);
  EXPECT_NE(err.find("[INFO]: Listening on 127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find("[INFO]: Connection from 127.0.0.1:"), std::string::npos) << err;
  // The three lines found above and nothing more, so an unexpected warning or error fails here
  // even when the files are right.
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 3) << err;
}

// Sendfile is paired with metadata but not with chunks or compression. The lambda names each case
// after its Shape, so a failure shows which form broke.
INSTANTIATE_TEST_SUITE_P(Shapes, ServerTransfer,
                         ::testing::Values(Shape{"Next", false, false, false, false},
                                           Shape{"NextCompressed", false, true, false, false},
                                           Shape{"NextMetadata", false, false, true, false},
                                           Shape{"NextCompressedMetadata", false, true, true, false},
                                           Shape{"NextSendfile", false, false, false, true},
                                           Shape{"NextSendfileMetadata", false, false, true, true},
                                           Shape{"Chunk", true, false, false, false},
                                           Shape{"ChunkCompressed", true, true, false, false},
                                           Shape{"ChunkMetadata", true, false, true, false},
                                           Shape{"ChunkCompressedMetadata", true, true, true, false}),
                         [](const ::testing::TestParamInfo<Shape> &info) { return std::string(info.param.name); });

TEST_F(ServerListen, WithSaveToDiskOffNothingIsWritten) {
  TempDir dst, cwd;
  // Started in an empty directory of its own, so that a file written relative to the working
  // directory would be seen as well as one under the root.
  ServerProcess server({}, cwd.path());
  ASSERT_TRUE(server.start());
  for (bool compression : {false, true}) {
    auto config = transfer_config(dst.path(), false, true, compression, true, false);
    TestClient client;
    ASSERT_TRUE(client.open(server.port()));
    ASSERT_TRUE(client.handshake(*config));
    // Single records and a batch are mixed on one connection, whatever the config's chunks flag
    // says. The empty file comes after the batch, so it is read properly only if the batch was
    // consumed to its end.
    ASSERT_TRUE(client.send_next(*file_in_memory("a/one.txt", "one"), *config));
    std::vector<std::unique_ptr<File>> items;
    items.push_back(file_in_memory("b/two.txt", test::random_bytes(5000, 2)));
    items.push_back(file_in_memory("/abs/three.txt", "three"));
    ASSERT_TRUE(client.send_chunk(*chunk_create(std::move(items)), *config));
    ASSERT_TRUE(client.send_next(*file_in_memory("c.txt", ""), *config));
    // OK proves every record was read in full: a short read would desync the stream.
    EXPECT_EQ(client.finish(), STATUS_OK) << server.stderr_text();
  }
  EXPECT_TRUE(dir_is_empty(dst.path()));
  EXPECT_TRUE(dir_is_empty(cwd.path()));
}

TEST_F(ServerListen, UnwritableFilesMakeTheFinalAnswerErrorAfterTheOthersAreWritten) {
  TempDir top;
  // The root lies one level down, so a path climbing out of it lands in top, where the test can
  // look for it.
  const std::string root = top.sub("root");
  test::write_file(root + "/blocker", "a regular file where a directory is needed");
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto config = transfer_config(root, true, false, false, false, false);
  TestClient client;
  ASSERT_TRUE(client.open(server.port()));
  ASSERT_TRUE(client.handshake(*config));
  ASSERT_TRUE(client.send_next(*file_in_memory("ok1.txt", "first"), *config));
  ASSERT_TRUE(client.send_next(*file_in_memory("blocker/x.txt", "parent is a file"), *config));
  // From the root, "a/.." leads back to the root and the second ".." to top, so following this
  // path would create top's escape.txt.
  ASSERT_TRUE(client.send_next(*file_in_memory("a/../../escape.txt", "climbs out"), *config));
  // The length is given because a view made from the literal alone would end at the NUL: 3 + 1 + 4
  // = 8 bytes.
  ASSERT_TRUE(client.send_next(*file_in_memory(std::string_view("nul\0name", 8), "embedded NUL"), *config));
  ASSERT_TRUE(client.send_next(*file_in_memory("ok2.txt", "second"), *config));
  std::vector<std::unique_ptr<File>> items;
  // The blocked file goes first, so ok3.txt arriving shows that one failure does not drop the rest
  // of its batch.
  items.push_back(file_in_memory("blocker/y.txt", "also blocked"));
  items.push_back(file_in_memory("ok3.txt", "third"));
  ASSERT_TRUE(client.send_chunk(*chunk_create(std::move(items)), *config));
  EXPECT_EQ(client.finish(), STATUS_ERROR);
  client.close();

  EXPECT_EQ(test::read_file(root + "/ok1.txt"), "first");
  EXPECT_EQ(test::read_file(root + "/ok2.txt"), "second");
  EXPECT_EQ(test::read_file(root + "/ok3.txt"), "third");
  EXPECT_FALSE(test::path_exists(top.sub("escape.txt")));
  EXPECT_FALSE(test::path_exists(root + "/escape.txt"));
  // The name that would result if the path were cut at its NUL.
  EXPECT_FALSE(test::path_exists(root + "/nul"));
  // The refused path must not leave behind even the parent directory it names.
  EXPECT_FALSE(test::path_exists(root + "/a"));

  // The same server still answers OK for a transfer that writes everything.
  TestClient again;
  ASSERT_TRUE(again.open(server.port()));
  ASSERT_TRUE(again.handshake(*config));
  ASSERT_TRUE(again.send_next(*file_in_memory("ok4.txt", "fourth"), *config));
  EXPECT_EQ(again.finish(), STATUS_OK);
}

TEST_F(ServerListen, EmptyRootWritesUnderTheWorkingDirectoryNeverAtTheAbsolutePath) {
  TempDir cwd, elsewhere;
  const std::string absolute = elsewhere.sub("target/f.txt");
  const std::string batched = elsewhere.sub("target/g.txt");
  ServerProcess server({}, cwd.path());
  ASSERT_TRUE(server.start());
  // An empty root and no root at all must behave alike.
  for (std::optional<std::string> root : {std::optional<std::string>(""), std::optional<std::string>()}) {
    auto config = transfer_config(root, true, true, false, false, false);
    TestClient client;
    ASSERT_TRUE(client.open(server.port()));
    ASSERT_TRUE(client.handshake(*config));
    ASSERT_TRUE(client.send_next(*file_in_memory(absolute, "via next"), *config));
    std::vector<std::unique_ptr<File>> items;
    items.push_back(file_in_memory(batched, "via chunk"));
    ASSERT_TRUE(client.send_chunk(*chunk_create(std::move(items)), *config));
    EXPECT_EQ(client.finish(), STATUS_OK) << server.stderr_text();
    client.close();

    EXPECT_FALSE(test::path_exists(elsewhere.sub("target")));
    // The path starts with '/', so it is simply appended: with a working directory /tmp/c,
    // /tmp/e/target/f.txt lands at /tmp/c/tmp/e/target/f.txt.
    EXPECT_EQ(test::read_file(cwd.path() + absolute), "via next");
    EXPECT_EQ(test::read_file(cwd.path() + batched), "via chunk");
    // Removes the first component and all below it: for /tmp/e/target/f.txt the second '/' is at
    // 4, leaving "/tmp". Without this the second round could pass on files left by the first.
    test::remove_tree(cwd.path() + absolute.substr(0, absolute.find('/', 1)));
  }
}

TEST_F(ServerListen, ThreadedTransfersAreServedOnTheSameWire) {
  TempDir dst;
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto config = transfer_config(dst.path(), true, false, true, true, false);
  // Must be set before the handshake, which sends the config. The client still sends its records
  // one after another on a single connection.
  config->use_multithreading = true;
  TestClient client;
  ASSERT_TRUE(client.open(server.port()));
  ASSERT_TRUE(client.handshake(*config));
  ASSERT_TRUE(client.send_next(*file_in_memory("t/one.txt", "threaded one"), *config));
  ASSERT_TRUE(client.send_next(*file_in_memory("t/two.txt", test::random_bytes(70000, 4)), *config));
  EXPECT_EQ(client.finish(), STATUS_OK) << server.stderr_text();
  EXPECT_EQ(test::read_file(dst.sub("t/one.txt")), "threaded one");
  // Relies on random_bytes giving the same bytes for the same arguments.
  EXPECT_EQ(test::read_file(dst.sub("t/two.txt")), test::random_bytes(70000, 4));
}

// --- processes, ports and signals ----------------------------------------------

TEST_F(ServerListen, TwoClientsAreServedAtOnceByTwoProcesses) {
  TempDir dst;
  ServerProcess server;
  ASSERT_TRUE(server.start());
  auto config = transfer_config(dst.path(), true, false, false, false, false);

  // The first client stops in the middle of a record and holds on.
  const std::string slow = test::random_bytes(100, 3);
  TestClient first;
  ASSERT_TRUE(first.open(server.port()));
  ASSERT_TRUE(first.handshake(*config));
  // A record written by hand so that it can stop half way: status, path, length, contents. That is
  // its whole form only because this config has neither metadata nor compression.
  ASSERT_TRUE(send_status(first.fd(), STATUS_NEXT));
  ASSERT_TRUE(send_str(first.fd(), "slow.txt"));
  ASSERT_TRUE(send_u64(first.fd(), slow.size()));
  // 10 of the 100 bytes announced, so the process serving this connection is left waiting for the
  // other 90.
  ASSERT_TRUE(send_n_data(first.fd(), slow.data(), 10));

  TestClient second;
  ASSERT_TRUE(second.open(server.port()));
  ASSERT_TRUE(second.handshake(*config));
  // One child for each open connection, the listening process itself not counted. A connection can
  // succeed before the server has forked for it, hence the polling.
  EXPECT_TRUE(poll_until([&] { return count_children(server.pid()) == 2; }))
      << count_children(server.pid()) << " connection processes";
  ASSERT_TRUE(second.send_next(*file_in_memory("fast.txt", "done first"), *config));
  EXPECT_EQ(second.finish(), STATUS_OK);
  EXPECT_EQ(test::read_file(dst.sub("fast.txt")), "done first");
  // A file must not appear under its final name while its contents are incomplete.
  EXPECT_FALSE(test::path_exists(dst.sub("slow.txt")));

  // The remaining 90 bytes bring the stream back to a record boundary, where FINISHED can be
  // understood.
  ASSERT_TRUE(send_n_data(first.fd(), slow.data() + 10, slow.size() - 10));
  EXPECT_EQ(first.finish(), STATUS_OK);
  EXPECT_EQ(test::read_file(dst.sub("slow.txt")), slow);
}

TEST_F(ServerListen, SecondServerOnTheSamePortFails) {
  ServerProcess server;
  ASSERT_TRUE(server.start());
  // The first server is still running and holds the port, so the second must give up by itself for
  // run_program to return.
  test::RunResult r = test::run_program({test::server_bin(), "-p", std::to_string(server.port())});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not bind server: Address already in use\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[ERROR]: Failed to create server\n"), std::string::npos) << r.err;
}

TEST_F(ServerListen, StoppedServerRestartsOnTheSamePortAtOnce) {
  TempDir dst;
  ServerProcess server;
  ASSERT_TRUE(server.start());
  const int port = server.port();
  auto config = transfer_config(dst.path(), true, false, false, false, false);
  for (int i = 0; i < 3; ++i) {
    TestClient client;
    ASSERT_TRUE(client.open(port));
    ASSERT_TRUE(client.handshake(*config));
    EXPECT_EQ(client.finish(), STATUS_OK);
  }
  // The restart proves something only while an old connection still occupies the port in
  // TIME-WAIT, which a plain bind would refuse. The state lasts far longer on Linux than the steps
  // that follow.
  EXPECT_TRUE(poll_until([&] { return time_wait_count(port) > 0; }, 5000));
  server.signal(SIGTERM);
  // The old process must be gone first, or its own listening socket would be what blocks the port.
  ASSERT_EQ(server.wait_exit(), 0);
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // On another port the bind would not have met the lingering connections at all.
  EXPECT_EQ(server.port(), port);
  TestClient client;
  ASSERT_TRUE(client.open(port));
  ASSERT_TRUE(client.handshake(*config));
  EXPECT_EQ(client.finish(), STATUS_OK);
}

TEST_F(ServerListen, TerminationSignalsEndTheServerWithStatusZero) {
  for (int sig : {SIGTERM, SIGINT}) {
    ServerProcess server;
    ASSERT_TRUE(server.start());
    // Also with a connection open in a child of its own.
    TestClient idle;
    ASSERT_TRUE(idle.open(server.port()));
    server.signal(sig);
    EXPECT_EQ(server.wait_exit(), 0) << strsignal(sig);
    // A connection child forked just before the signal holds its copy of the
    // listening socket until its first step closes it; then nothing listens.
    test::CaptureFd quiet;
    bool refused = false;
    // Each round makes a fresh client, which is disconnected at the end of the round. The loop
    // ends at the first refusal, or after 10 seconds with refused still false.
    for (auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
         !refused && std::chrono::steady_clock::now() < deadline;) {
      TestClient late;
      refused = !late.open(server.port());
    }
    EXPECT_TRUE(refused) << "still listening after " << strsignal(sig);
  }
}

TEST_F(ServerListen, BindAddressChoosesWhereItListens) {
  TempDir dst;
  auto config = transfer_config(dst.path(), true, false, false, false, false);
  {
    ServerProcess server({"--bind", "127.0.0.2"});
    ASSERT_TRUE(server.start()) << server.stderr_text();
    TestClient client;
    ASSERT_TRUE(client.open(server.port(), "127.0.0.2"));
    ASSERT_TRUE(client.handshake(*config));
    ASSERT_TRUE(client.send_next(*file_in_memory("bound.txt", "on 127.0.0.2"), *config));
    EXPECT_EQ(client.finish(), STATUS_OK);
    EXPECT_EQ(test::read_file(dst.sub("bound.txt")), "on 127.0.0.2");
    TestClient other;
    test::CaptureFd quiet;
    // A server that ignored the option, or listened on every address, would accept this.
    EXPECT_FALSE(other.open(server.port(), "127.0.0.1"));
  }
  {
    // The default is loopback only: another local address finds nothing.
    ServerProcess server;
    ASSERT_TRUE(server.start());
    TestClient on_loopback;
    EXPECT_TRUE(on_loopback.open(server.port(), "127.0.0.1"));
    TestClient elsewhere;
    test::CaptureFd quiet;
    EXPECT_FALSE(elsewhere.open(server.port(), "127.0.0.2"));
  }
}

}  // namespace
}  // namespace tarnwell
