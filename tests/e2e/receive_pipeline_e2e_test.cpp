// The server's threaded receiver, for transfers whose handshake asks for
// multithreading: the real client with -m on loopback, and hand-built
// streams through --stdio. Trees arrive whole and are whole when the answer
// comes, a file that cannot be placed fails the run and is named in the
// log, later checks see earlier files in place, and a stream that breaks
// or goes astray is answered as by the sequential loop.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "config.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

// More small files than the write thread's queue holds, in a few
// directories, with one above the size whose writes overlap the next read,
// an empty one and a spread of modes and times.
void write_tree(const std::string &root) {
  for (int i = 0; i < 160; ++i) {
    const std::string path = root + "/many/" + std::to_string(i % 4) + "/f" + std::to_string(i);
    write_file(path, "small " + std::to_string(i), i % 2 ? 0640 : 0604);
    set_mtime(path, 1500000000 + i, 0);
  }
  write_file(root + "/top.txt", std::string(5000, 't'), 0600);
  write_file(root + "/empty", "", 0644);
  write_file(root + "/sub/large.bin", random_bytes(5u << 20, 7), 0755);
  write_file(root + "/sub/blocked.txt", "wants its name");
  set_mtime(root + "/sub/large.bin", 1600000000, 0);
}

// Edits for a second run: a change inside a file, an append, a new file.
void edit_tree(const std::string &root) {
  std::string large = read_file(root + "/sub/large.bin");
  large.replace(100000, 8, "CHANGED!");
  write_file(root + "/sub/large.bin", large, 0755);
  set_mtime(root + "/sub/large.bin", 1700000000, 0);
  write_file(root + "/many/0/f0", "small 0, and more", 0604);
  set_mtime(root + "/many/0/f0", 1700000001, 0);
  write_file(root + "/many/3/new", "new");
}

// The client exits once it has the server's answer, so the tree is
// compared at once: the answer must wait for the last file to be placed.
TEST(ReceivePipelineE2E, TreesAreWholeWhenTheAnswerComes) {
  struct Case {
    const char *name;
    std::vector<std::string> flags;
    bool metadata;
    bool second_run;  // edit the source and run again
    bool delete_extras;
  };
  const Case cases[] = {
      {"plain", {"-m"}, false, false, false},
      {"compress_metadata", {"-m", "-c", "-M"}, true, false, false},
      {"batch", {"-m", "-s"}, false, false, false},
      {"batch_compress_metadata", {"-m", "-s", "-c", "-M"}, true, false, false},
      {"incremental_delta", {"-m", "-M", "--incremental", "--delta", "--delta-block", "1024"}, true, true, false},
      {"delete", {"-m", "--delete"}, false, true, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Site site;
    write_tree(site.src);
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    RunResult r = run_client(c.flags, server.port(), site.src, site.dst);
    ASSERT_EQ(r.status, 0) << r.err << server.stderr_text();
    EXPECT_EQ(compare_trees(site.src, site.received(), c.metadata, c.metadata), "");
    if (!c.second_run) continue;
    edit_tree(site.src);
    if (c.delete_extras) {
      ASSERT_EQ(::unlink((site.src + "/many/2/f2").c_str()), 0);
      write_file(site.received() + "/extra.txt", "not in the source");
      write_file(site.received() + "/many/gone/file", "nor this");
    }
    r = run_client(c.flags, server.port(), site.src, site.dst);
    EXPECT_EQ(r.status, 0) << r.err << server.stderr_text();
    EXPECT_EQ(compare_trees(site.src, site.received(), c.metadata, c.metadata), "");
  }
}

// A directory where a file must go is found only when the file is put in
// place on the write thread; the run still fails, and the log names it.
TEST(ReceivePipelineE2E, AFileThatCannotBePlacedFailsTheRun) {
  const std::vector<std::string> flag_sets[] = {{"-m"}, {"-m", "-c", "-M"}, {"-m", "-s"}, {"-m", "--incremental"}};
  for (const auto &flags : flag_sets) {
    std::string name;
    for (const std::string &f : flags) name += f + " ";
    SCOPED_TRACE(name);
    Site site;
    write_tree(site.src);
    const std::string blocked = site.src + "/sub/blocked.txt";
    write_file(site.received() + "/sub/blocked.txt/inside", "the receiver's own");
    ServerProcess server({}, site.tmp.path());
    ASSERT_TRUE(server.start());
    const RunResult r = run_client(flags, server.port(), site.src, site.dst);
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_NE(r.err.find("Error: the server could not write some files; its log names them"), std::string::npos)
        << r.err;
    const std::string log = server.stderr_text();
    EXPECT_NE(log.find("[ERROR]: Not written, a directory is in the way: " + blocked + "\n"), std::string::npos) << log;
    EXPECT_NE(log.find("[ERROR]: 1 received file(s) could not be written\n"), std::string::npos) << log;
    EXPECT_EQ(read_file(site.received() + "/sub/blocked.txt/inside"), "the receiver's own");
    for (const std::string &rel : tree_paths(site.src)) {
      struct stat st {};
      if (::lstat((site.src + "/" + rel).c_str(), &st) != 0 || !S_ISREG(st.st_mode) || rel == "sub/blocked.txt")
        continue;
      EXPECT_EQ(read_file(site.received() + "/" + rel), read_file(site.src + "/" + rel)) << rel;
    }
  }
}

// ---- hand-built streams on the standard streams -------------------------------

// A handshake that asks for multithreading: the wire form of the fixtures'
// handshake with that one flag set.
std::string threaded(const Handshake &h) {
  std::string bytes = handshake(h).bytes();
  const std::size_t flag = 3 * 8 + h.version.size() + h.send_directory.size() + h.receive_directory.size() + 4;
  bytes[flag] = 1;
  return bytes;
}

std::string small_name(int i) { return "d" + std::to_string(i % 3) + "/f" + std::to_string(i); }

// One NEXT record of contents, with the metadata form when the transfer
// carries it (mode 0644, the test's own owner, mtime sec).
Wire &next_record(Wire &w, const std::string &path, const std::string &contents, bool metadata, std::int64_t sec) {
  w.status(STATUS_NEXT).str(path);
  if (metadata) w.metadata(0100644, ::getuid(), ::getgid(), sec, 0);
  return w.str(contents);
}

TEST(ReceivePipelineStdio, StreamsAreAnsweredOnStandardOutputAsBySequentialLoop) {
  struct Case {
    const char *name;
    Handshake h;
    std::string body;
    std::string answers;
    int exit_status;
    std::vector<std::string> present;  // received paths (as sent) that must be there, contents "<path>"
    std::vector<std::string> absent;
    const char *logs;  // a line the server must log, or null
  };
  Handshake plain;
  plain.save_to_disk = 1;
  plain.receive_directory = "dst";
  Handshake checked = plain;
  checked.incremental = 1;
  checked.metadata = 1;

  Wire many;
  std::vector<std::string> many_names;
  for (int i = 0; i < 250; ++i) {
    many_names.push_back(small_name(i));
    next_record(many, small_name(i), small_name(i), false, 0);
  }
  many.status(STATUS_FINISHED);

  // A file sent whole and then checked: the check must find it in place
  // and skip it; a new file's check asks for it.
  Wire checks;
  for (int i = 0; i < 120; ++i) next_record(checks, small_name(i), small_name(i), true, 1500000000);
  next_record(checks, "again", "again", true, 1500000000);
  checks.status(STATUS_CHECK).str("again").u64(5).i64(1500000000);
  checks.status(STATUS_CHECK).str("fresh").u64(5).i64(1500000000).metadata(0100644, ::getuid(), ::getgid(), 1, 0);
  checks.str("fresh").status(STATUS_FINISHED);

  Wire astray;
  for (int i = 0; i < 3; ++i) next_record(astray, small_name(i), small_name(i), false, 0);
  astray.status(STATUS_DELTA_DATA);

  Wire cut;
  for (int i = 0; i < 5; ++i) next_record(cut, small_name(i), small_name(i), false, 0);
  cut.status(STATUS_NEXT).str("partial").u64(1000).raw("only the start");

  Wire in_the_way;
  next_record(in_the_way, "first", "first", false, 0);
  next_record(in_the_way, "taken", "taken", false, 0);
  next_record(in_the_way, "last", "last", false, 0);
  in_the_way.status(STATUS_FINISHED);

  const Case cases[] = {
      {"many files", plain, many.bytes(), answers({STATUS_OK, STATUS_OK}), 0, many_names, {}, nullptr},
      {"checks after sends",
       checked,
       checks.bytes(),
       answers({STATUS_OK, STATUS_OK, STATUS_NEXT, STATUS_OK}),
       0,
       {"again", "fresh", small_name(119)},
       {},
       nullptr},
      {"a status astray",
       plain,
       astray.bytes(),
       answers({STATUS_OK, STATUS_ERROR}),
       1,
       {small_name(0), small_name(1), small_name(2)},
       {},
       "[ERROR]: Did not receive FINISHED Status\n"},
      {"cut in a file",
       plain,
       cut.bytes(),
       answers({STATUS_OK, STATUS_ERROR}),
       1,
       {small_name(0), small_name(4)},
       {"partial"},
       "[ERROR]: Failed to receive file\n"},
      {"a directory in the way",
       plain,
       in_the_way.bytes(),
       answers({STATUS_OK, STATUS_ERROR}),
       1,
       {"first", "last"},
       {},
       "[ERROR]: Not written, a directory is in the way: taken\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir cwd;
    ASSERT_EQ(::mkdir(cwd.sub("dst").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(cwd.sub("dst/taken").c_str(), 0755), 0);
    const RunResult r = run_program({server_bin(), "--stdio"}, {}, threaded(c.h) + c.body, cwd.path());
    EXPECT_EQ(r.status, c.exit_status) << r.err;
    EXPECT_EQ(r.out, c.answers) << r.err;
    if (c.logs) {
      EXPECT_NE(r.err.find(c.logs), std::string::npos) << r.err;
    }
    for (const std::string &p : c.present) EXPECT_EQ(read_file(cwd.sub("dst/" + p)), p) << p;
    for (const std::string &p : c.absent) EXPECT_FALSE(path_exists(cwd.sub("dst/" + p))) << p;
    // Whatever became of the stream, the process left no temporary.
    for (const std::string &p : tree_paths(cwd.sub("dst")))
      EXPECT_EQ(p.find(".tw"), std::string::npos) << "a temporary is left: " << p;
  }
}

}  // namespace
}  // namespace tarnwell::test
