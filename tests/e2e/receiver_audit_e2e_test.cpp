// The server as a hostile or careless client finds it, driven over --stdio
// with hand-built bytes: a manifest of deep entries under a memory limit, a
// compressed batch whose entry claims the largest size there is, and files
// refused while they are put in place, which must leave the same tree and
// the same answers with the threaded receiver as without it.

#include <sys/stat.h>
#include <unistd.h>
#include <zstd.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "config.hpp"
#include "file.hpp"
#include "check.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

bool sanitized() {
  const char *s = std::getenv("TARNWELL_SANITIZED");
  return s && *s && std::strcmp(s, "0") != 0;
}

// The handshake of wire.hpp with the threaded receiver asked for or not.
Wire handshake_with(const Handshake &h, bool threaded) {
  Wire w;
  w.str(h.version).str(h.send_directory).str(h.receive_directory);
  w.i32(h.save_to_disk).i32(threaded ? 1 : 0).i32(h.chunks).i32(h.compression).i32(h.metadata);
  w.i32(h.compression ? 3 : 0).u64(DEFAULT_CHUNK_SIZE).i32(0).i32(0).i32(h.incremental).i32(h.delta);
  w.u32(h.delta_block_size).u64(h.delta_max_file_size);
  return w;
}

RunResult run_stdio(std::string_view input, const std::string &cwd, const char *as_limit_kb = nullptr) {
  std::vector<std::string> argv;
  if (as_limit_kb) {
    argv = {"/bin/bash", "-c", std::string("ulimit -v ") + as_limit_kb + " && exec \"$0\" --stdio", server_bin()};
  } else {
    argv = {server_bin(), "--stdio"};
  }
  return run_program(argv, {}, input, cwd);
}

void expect_no_crash(const RunResult &r) {
  EXPECT_GE(r.status, 0);
  EXPECT_LT(r.status, 128) << r.err.substr(0, 4000);
  for (const char *report : {"Sanitizer:", "runtime error:", "terminate called"})
    EXPECT_EQ(r.err.find(report), std::string::npos) << r.err.substr(0, 4000);
}

std::string zstd_frame(const std::string &bytes) {
  std::string out(ZSTD_compressBound(bytes.size()), '\0');
  const std::size_t n = ZSTD_compress(out.data(), out.size(), bytes.data(), bytes.size(), 1);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(ZSTD_isError(n) ? 0 : n);
  return out;
}

// The line that counts the files not written, without its time stamp.
std::string not_written_line(const std::string &err) {
  const std::size_t at = err.find("[ERROR]: ");
  for (std::size_t from = at; from != std::string::npos; from = err.find("[ERROR]: ", from + 1)) {
    const std::size_t end = err.find('\n', from);
    const std::string line = err.substr(from, end == std::string::npos ? std::string::npos : end - from);
    if (line.find(" received file(s) could not be written") != std::string::npos) return line;
  }
  return "";
}

// Entries as deep as a received path may be: each ends in a chain of some
// thirty thousand one-letter directories.
TEST(ReceiverAudit, ManifestOfDeepEntriesFitsInTheMemoryItArrivesIn) {
  if (sanitized()) GTEST_SKIP() << "an address-space limit does not work under AddressSanitizer";
  if (::access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no /bin/bash to set the limit with";
  TempDir cwd;
  write_file(cwd.sub("d/keep"), "k");
  write_file(cwd.sub("d/extra"), "e");
  std::string chain;
  while (chain.size() + 2 < MAX_RECEIVED_PATH - 2) chain += "/a";
  Handshake h;
  h.save_to_disk = 1;
  h.receive_directory = "d";
  Wire in = handshake_with(h, false);
  const char *const tops[] = {"p", "q", "r", "s", "t", "u"};
  in.status(STATUS_MANIFEST).i32(1 + static_cast<int>(std::size(tops))).str("keep");
  for (const char *top : tops) in.str(top + chain);
  in.status(STATUS_FINISHED);
  ASSERT_LT(in.bytes().size(), 512u * 1024);

  // Six 64 KiB entries: what holds them must not grow with the square of
  // their length.
  RunResult r = run_stdio(in.bytes(), cwd.path(), "400000");
  expect_no_crash(r);
  EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK})) << r.err;
  EXPECT_NE(r.err.find("  Deleted: extra\n"), std::string::npos) << r.err;
  EXPECT_EQ(read_file(cwd.sub("d/keep")), "k");
  EXPECT_FALSE(path_exists(cwd.sub("d/extra")));
}

// 2^64 - 1 is no length a batch can hold; read as "the rest", it would take
// the batch's remaining bytes as the file and call the batch whole.
TEST(ReceiverAudit, CompressedBatchEntryOfTheLargestSizeIsRefused) {
  for (bool threaded : {false, true}) {
    SCOPED_TRACE(threaded ? "threaded" : "sequential");
    TempDir cwd;
    Handshake h;
    h.save_to_disk = 1;
    h.chunks = 1;
    h.compression = 1;
    h.receive_directory = "d";
    Wire batch;
    batch.str("first").u64(2).raw("ok").str("huge").u64(UINT64_MAX).raw("only these bytes");
    const std::string input =
        handshake_with(h, threaded).status(STATUS_CHUNK).str(zstd_frame(batch.bytes())).status(STATUS_FINISHED).bytes();
    RunResult r = run_stdio(input, cwd.path());
    expect_no_crash(r);
    EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_ERROR})) << r.err;
    EXPECT_NE(r.err.find("Invalid chunk format: not enough data for file content"), std::string::npos) << r.err;
    EXPECT_EQ(read_file(cwd.sub("d/first")), "ok");
    EXPECT_FALSE(path_exists(cwd.sub("d/huge")));
  }
}

// A file refused as it is put in place (its time has 2 * 10^9 nanoseconds)
// takes the directories made for it along, so what follows finds the tree
// as if it had never come: with the write thread exactly as without it.
TEST(ReceiverAudit, ThreadedReceiverLeavesWhatTheSequentialOneLeaves) {
  const std::int64_t BAD_NSEC = 2000000000;
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::int64_t>> files;  // path, mtime nanoseconds
    bool batch;
  };
  const Case cases[] = {
      {"refused, then its parent as a file", {{"c/d/e", BAD_NSEC}, {"c/d", 0}, {"x/y/z", BAD_NSEC}}, false},
      {"the same in one batch", {{"c/d/e", BAD_NSEC}, {"c/d", 0}, {"x/y/z", BAD_NSEC}}, true},
      {"refused beside a good file", {{"k/good", 0}, {"k/n/bad", BAD_NSEC}, {"k/n", 0}}, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> trees, outs, counts;
    for (bool threaded : {false, true}) {
      SCOPED_TRACE(threaded ? "threaded" : "sequential");
      TempDir cwd;
      Handshake h;
      h.save_to_disk = 1;
      h.metadata = 1;
      h.chunks = c.batch ? 1 : 0;
      h.receive_directory = "d";
      Wire in = handshake_with(h, threaded);
      Wire batch;
      for (const auto &[path, nsec] : c.files) {
        Wire &w = c.batch ? batch : in;
        if (!c.batch) w.status(STATUS_NEXT);
        w.str(path).metadata(0100644, ::getuid(), ::getgid(), 1700000000, nsec).str(path);
      }
      if (c.batch) in.status(STATUS_CHUNK).str(batch.bytes());
      in.status(STATUS_FINISHED);
      RunResult r = run_stdio(in.bytes(), cwd.path());
      expect_no_crash(r);
      EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_ERROR})) << r.err;
      std::string tree;
      for (const std::string &p : tree_paths(cwd.sub("d"))) {
        struct stat st {};
        ::lstat(cwd.sub("d/" + p).c_str(), &st);
        tree += p + (S_ISDIR(st.st_mode) ? "/" : "=" + read_file(cwd.sub("d/" + p))) + "\n";
      }
      trees.push_back(tree);
      outs.push_back(r.out);
      counts.push_back(not_written_line(r.err));
    }
    EXPECT_EQ(trees[0], trees[1]);
    EXPECT_EQ(outs[0], outs[1]);
    EXPECT_EQ(counts[0], counts[1]);
    EXPECT_EQ(trees[0].find("x/"), std::string::npos) << trees[0];
  }
}

}  // namespace
}  // namespace tarnwell::test
