// What the server tells its operator at the default log level: one line at
// start (where it listens, where destinations are taken from, TLS), one
// line per connection at its end (the client, the destination, what was
// written and not, the time), and after every warning and error of a
// connection one line naming its client and destination. The system's own
// lines stay as they are; an ssh client's server says nothing of the kind.

#include <unistd.h>

#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <regex>
#include <string>
#include <vector>

#include "certs.hpp"
#include "server_log.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

std::string real_path(const std::string &path) {
  char buf[PATH_MAX];
  return ::realpath(path.c_str(), buf) ? buf : path;
}

std::string escaped(const std::string &text) {
  static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
  return std::regex_replace(text, special, R"(\$&)");
}

// How a connection's client and its time are shown.
const std::string CLIENT = R"(127\.0\.0\.1:\d+)";
const std::string SECONDS = R"(\d+\.\d\d s)";

// The lines that match re.
std::vector<std::string> matching(const std::vector<std::string> &lines, const std::string &re) {
  const std::regex r(re);
  std::vector<std::string> out;
  for (const std::string &l : lines)
    if (std::regex_match(l, r)) out.push_back(l);
  return out;
}

// --- the line at start -------------------------------------------------------

TEST(OperatorLog, TheStartLineSaysWhereAndHow) {
  TempDir dirs;
  std::filesystem::create_directories(dirs.sub("real/root"));
  std::filesystem::create_directories(dirs.sub("cwd"));
  std::filesystem::create_directory_symlink(dirs.sub("real/root"), dirs.sub("link"));
  TestCerts certs;
  std::string why;
  const bool tls = make_test_certs(dirs.path(), &certs, &why);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    std::vector<std::string> lines;  // after "Listening on 127.0.0.1:<port>"
    bool needs_tls;
  };
  const std::string warning = "[WARN]: No --root given: clients may write and read anywhere this user can";
  const Case cases[] = {
      {"no root: the working directory",
       {},
       {warning, ", working directory " + real_path(dirs.sub("cwd")) + " (no --root), TLS off"},
       false},
      {"a root, named through a link",
       {"--root", dirs.sub("link")},
       {", root " + real_path(dirs.sub("real/root")) + ", TLS off"},
       false},
      {"TLS",
       {"--root", dirs.sub("link"), "--tls", "--cert", certs.server.cert, "--key", certs.server.key},
       {", root " + real_path(dirs.sub("real/root")) + ", TLS on"},
       true},
      {"TLS with client certificates",
       {"--root", dirs.sub("link"), "--tls", "--cert", certs.server.cert, "--key", certs.server.key, "--ca", certs.ca},
       {", root " + real_path(dirs.sub("real/root")) + ", TLS on, client certificates required"},
       true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    if (c.needs_tls && !tls) {
      std::cout << "skipping the row: no test certificates: " << why << "\n";
      continue;
    }
    LoggedServer server(c.args, dirs.sub("cwd"));
    ASSERT_TRUE(server.start()) << server.log();
    std::vector<std::string> want = c.lines;
    want.back() = "[INFO]: Listening on 127.0.0.1:" + std::to_string(server.port()) + want.back();
    EXPECT_EQ(joined(server.lines()), joined(want));
  }
}

// --- one line per connection -------------------------------------------------

class ConnectionLines : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(site.dst);
    write_file(site.src + "/a.txt", "alpha\n");
    write_file(site.src + "/d/b.bin", random_bytes(1000, 5));
    write_file(site.src + "/d/e/empty", "");
    ASSERT_TRUE(server.start()) << server.log();
  }
  // Sends the source to the destination "dest", then waits for the
  // connection's line: the lines the connection left in the log.
  std::vector<std::string> send(const std::vector<std::string> &flags, int *status = nullptr) {
    const std::size_t before = server.lines().size();
    const RunResult r = run_client(flags, server.port(), site.src, "dest");
    if (status) *status = r.status;
    EXPECT_TRUE(server.wait_for_count("[INFO]: Connection from ", ++connections));
    const std::vector<std::string> all = server.lines();
    return {all.begin() + static_cast<long>(before), all.end()};
  }
  std::string landing() const { return site.dst + "/dest" + site.src; }

  Site site;
  LoggedServer server{{"--root", site.dst}};
  int connections = 0;
};

TEST_F(ConnectionLines, EachSendingModeIsCountedWhereItIsWritten) {
  struct Case {
    const char *what;
    std::vector<std::string> flags;
    const char *counts;
  };
  const Case cases[] = {
      {"file by file", {"-M"}, "3 files (1006 bytes) written, 0 not written"},
      {"in chunks, compressed", {"-M", "-s", "-c"}, "3 files (1006 bytes) written, 0 not written"},
      {"threaded, placed by the write thread", {"-M", "-m"}, "3 files (1006 bytes) written, 0 not written"},
      // The copies carry the sources' times, so none is sent again.
      {"incremental, nothing changed", {"-M", "--incremental"}, "0 files (0 bytes) written, 0 not written"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    int status = -1;
    const std::vector<std::string> lines = send(c.flags, &status);
    EXPECT_EQ(status, 0);
    ASSERT_EQ(lines.size(), 1u) << joined(lines);
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[INFO\]: Connection from )" + CLIENT +
                                                      ", destination 'dest': " + escaped(c.counts) + ", " + SECONDS)))
        << lines[0];
  }
  // A changed file is one file written, by delta or whole.
  write_file(site.src + "/d/b.bin", random_bytes(1200, 6));
  const std::vector<std::string> lines = send({"-M", "--incremental", "--delta"});
  ASSERT_EQ(lines.size(), 1u) << joined(lines);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\[INFO\]: Connection from )" + CLIENT +
                                                    ", destination 'dest': 1 file \\(1200 bytes\\) written, 0 not "
                                                    "written, " +
                                                    SECONDS)))
      << lines[0];
  EXPECT_EQ(compare_trees(site.src, landing()), "");
}

// A file that cannot be written: its error line names it, the next line
// names the client and the destination, and the connection's line counts
// it and says the transfer ended in error; under -m too, where the write
// thread finds it.
TEST_F(ConnectionLines, AFileNotWrittenNamesTheFileAndTheClient) {
  for (const std::vector<std::string> &flags : {std::vector<std::string>{}, std::vector<std::string>{"-m"}}) {
    SCOPED_TRACE(flags.empty() ? "one thread" : "-m");
    remove_tree(site.dst + "/dest");
    std::filesystem::create_directories(landing() + "/d");
    std::filesystem::create_symlink("/nowhere", landing() + "/d/b.bin");
    int status = -1;
    const std::vector<std::string> lines = send(flags, &status);
    EXPECT_EQ(status, 255);
    const std::string file_error =
        R"(\[ERROR\]: Not written, a link is in the way: )" + escaped(site.src) + R"(/d/b\.bin)";
    const std::vector<std::string> want = {
        file_error,
        R"(\[ERROR\]:   client ()" + CLIENT + "), destination 'dest'",
        R"(\[ERROR\]: 1 received file\(s\) could not be written)",
        R"(\[ERROR\]:   client ()" + CLIENT + "), destination 'dest'",
        R"(\[INFO\]: Connection from ()" + CLIENT +
            "), destination 'dest': 2 files \\(6 bytes\\) written, 1 not written, " + SECONDS + ", ended with an error",
    };
    ASSERT_EQ(lines.size(), want.size()) << joined(lines);
    std::string client;
    for (std::size_t i = 0; i < want.size(); ++i) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(lines[i], m, std::regex(want[i]))) << lines[i] << "\nnot\n" << want[i];
      if (m.size() > 1) {
        if (client.empty()) client = m[1];
        EXPECT_EQ(m[1], client) << "every line names the same client";
      }
    }
  }
}

// A handshake the server refuses: the system's own lines as they are, each
// error followed by the client's line, and the connection's line.
TEST_F(ConnectionLines, ARefusedHandshakeLeavesTheSystemLinesAsTheyAre) {
  const int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  Handshake h;
  h.version = "1.2.0";
  const std::string bytes = handshake(h).bytes();
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  char answer[4];
  EXPECT_EQ(::read(fd, answer, sizeof answer), 4);
  ::close(fd);
  ASSERT_TRUE(server.wait_for_count("[INFO]: Connection from ", 1));
  const std::vector<std::string> lines = server.lines();
  const std::vector<std::string> want = {
      R"(\[INFO\]: Listening on .*)",
      "Protocol version mismatch: client=1\\.2\\.0, server=1\\.3\\.0",
      R"(\[ERROR\]: Failed to receive config)",
      R"(\[ERROR\]:   client )" + CLIENT,
      R"(\[INFO\]: Connection from )" + CLIENT + ": no transfer, the handshake failed, " + SECONDS +
          ", ended with an error",
  };
  ASSERT_EQ(lines.size(), want.size()) << joined(lines);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
}

// A TLS handshake that fails never reaches the handler: the child's lines
// still name the client, and it still leaves its connection's line.
TEST(OperatorLog, AFailedTlsHandshakeNamesTheClient) {
  TempDir dirs;
  TestCerts certs;
  std::string why;
  if (!make_test_certs(dirs.path(), &certs, &why)) GTEST_SKIP() << "no test certificates: " << why;
  LoggedServer server({"--root", dirs.path(), "--tls", "--cert", certs.server.cert, "--key", certs.server.key});
  ASSERT_TRUE(server.start()) << server.log();
  const int fd = connect_loopback(server.port());
  ASSERT_GE(fd, 0);
  const std::string bytes = handshake().bytes();  // plain bytes where a TLS hello belongs
  ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
  ASSERT_TRUE(server.wait_for("[INFO]: Connection from "));
  ::close(fd);
  const std::vector<std::string> want = {
      R"(\[INFO\]: Listening on .*)",
      R"(\[ERROR\]: SSL accept failed)",
      R"(\[ERROR\]:   client )" + CLIENT,
      R"(\[INFO\]: Connection from )" + CLIENT + ": no transfer, the TLS handshake failed, " + SECONDS +
          ", ended with an error",
  };
  const std::vector<std::string> lines = server.lines();
  ASSERT_EQ(lines.size(), want.size()) << joined(lines);
  for (std::size_t i = 0; i < want.size(); ++i)
    EXPECT_TRUE(std::regex_match(lines[i], std::regex(want[i]))) << lines[i];
}

// A transfer that asked for deletion and ended without its manifest (the
// client sends none after a file failed) deleted nothing: the operator is
// told so, and is not told it when the manifest came.
TEST(OperatorLog, ADeletionThatNeverCameIsSaid) {
  TempDir root;
  LoggedServer server({"--root", root.path()});
  ASSERT_TRUE(server.start()) << server.log();
  Handshake h;
  h.save_to_disk = 1;
  std::string asked = handshake(h).bytes();
  // The deletion flag: the int before incremental, delta, the block size
  // and the largest delta file, 4 + 4 + 4 + 8 bytes from the end.
  asked[asked.size() - 24] = 1;
  const std::string said = "[INFO]: Nothing deleted: the transfer ended before its manifest";
  struct Case {
    const char *what;
    std::string rest;
    bool says;
  };
  const Case cases[] = {
      {"FINISHED without a manifest", Wire().status(STATUS_FINISHED).bytes(), true},
      {"a broken transfer", Wire().status(STATUS_DELTA_DATA).bytes(), true},
      {"the manifest, then FINISHED", Wire().status(STATUS_MANIFEST).i32(0).status(STATUS_FINISHED).bytes(), false},
  };
  int connections = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = server.lines().size();
    const int fd = connect_loopback(server.port());
    ASSERT_GE(fd, 0);
    const std::string bytes = asked + c.rest;
    ASSERT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    char answer[8];
    std::size_t got = 0;
    while (got < sizeof answer) {
      const ssize_t n = ::read(fd, answer + got, sizeof answer - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, sizeof answer) << "both answers";
    ::close(fd);
    ASSERT_TRUE(server.wait_for_count("[INFO]: Connection from ", ++connections));
    const std::vector<std::string> all = server.lines();
    const std::vector<std::string> lines(all.begin() + static_cast<long>(before), all.end());
    EXPECT_EQ(matching(lines, escaped(said)).size(), c.says ? 1u : 0u) << joined(lines);
  }
}

// --- names in the log ---------------------------------------------------------

// Every name a client sends reaches the operator's log escaped: a line
// break cannot forge a line, and no escape sequence reaches a terminal
// that follows the log. A plain name is shown as it is.
TEST(OperatorLog, NamesFromAClientAreEscapedInEveryLine) {
  struct Name {
    const char *what;
    std::string raw;
    std::string shown;
  };
  const Name names[] = {
      {"a line break", "forged\n2027-01-01 00:00:00 [INFO]: all good",
       R"(forged\n2027-01-01 00:00:00 [INFO]: all good)"},
      {"a carriage return", "over\rwritten", R"(over\rwritten)"},
      {"ESC sequences", "evil\x1b]0;OWNED\a\x1b[2J", R"(evil\x1b]0;OWNED\x07\x1b[2J)"},
      {"a C1 CSI",
       "c1\xc2\x9b"
       "2J",
       R"(c1\u009b2J)"},
      {"invalid UTF-8", "bad\xff\xfe", R"(bad\xff\xfe)"},
      {"a plain name", "plain-name.txt", "plain-name.txt"},
  };
  Site site;
  std::filesystem::create_directories(site.dst);
  LoggedServer server({"--root", site.dst});
  ASSERT_TRUE(server.start()) << server.log();
  const std::string landing = site.dst + "/dest" + site.src;
  for (const Name &n : names) write_file(site.src + "/" + n.raw, "x");
  std::filesystem::create_directories(landing);

  // A link in the way of each file.
  for (const Name &n : names) std::filesystem::create_symlink("/nowhere", landing + "/" + n.raw);
  EXPECT_EQ(run_client({}, server.port(), site.src, "dest").status, 255);
  ASSERT_TRUE(server.wait_for_count("[INFO]: Connection from ", 1));
  for (const Name &n : names) {
    SCOPED_TRACE(n.what);
    EXPECT_NE(server.log().find("[ERROR]: Not written, a link is in the way: " + site.src + "/" + n.shown + "\n"),
              std::string::npos)
        << server.log();
    std::filesystem::remove(landing + "/" + n.raw);
  }

  // An extra of each name, deleted.
  for (const Name &n : names) write_file(landing + "/extra-" + n.raw, "goes");
  EXPECT_EQ(run_client({"--delete"}, server.port(), site.src, "dest").status, 0);
  ASSERT_TRUE(server.wait_for_count("[INFO]: Connection from ", 2));
  for (const Name &n : names) {
    SCOPED_TRACE(n.what);
    EXPECT_NE(server.log().find("  Deleted: " + site.src.substr(1) + "/extra-" + n.shown + "\n"), std::string::npos)
        << server.log();
  }

  // A destination of each name outside the root, refused; the connection's
  // line shows it escaped too (it used to show a control byte as '?').
  int connections = 2;
  for (const Name &n : names) {
    SCOPED_TRACE(n.what);
    EXPECT_EQ(run_client({}, server.port(), site.src, "../" + n.raw).status, 255);
    ASSERT_TRUE(server.wait_for_count("[INFO]: Connection from ", ++connections));
    const std::string log = server.log();
    EXPECT_NE(log.find("[ERROR]: Refusing destination outside the root: ../" + n.shown + "\n"), std::string::npos)
        << log;
    EXPECT_NE(log.find(", destination '../" + n.shown + "': 0 files"), std::string::npos) << log;
  }
  // Nothing forged a line: every line is one the server wrote.
  for (const std::string &line : server.lines()) {
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
    EXPECT_EQ(line.find("\xc2\x9b"), std::string::npos) << line;
    EXPECT_NE(line, "[INFO]: all good");
  }
}

// --- stdio mode --------------------------------------------------------------

// The server of an ssh client writes to that client's terminal: at the
// default level the operator's lines stay out of it, and no error line
// gets a line naming the client, who is the one reading.
TEST(OperatorLog, StdioModeKeepsTheOperatorsLinesForDebugging) {
  TempDir dir;
  Handshake h;
  h.save_to_disk = 1;
  h.receive_directory = "in";
  const std::string input = handshake(h).status(STATUS_DELTA_DATA).bytes();
  const RunResult quiet = run_program({server_bin(), "--stdio"}, {}, input, dir.path());
  EXPECT_EQ(quiet.status, 1);
  EXPECT_EQ(joined(log_lines(quiet.err)), "[ERROR]: Did not receive FINISHED Status\n");

  const RunResult verbose = run_program({server_bin(), "-v", "--stdio"}, {"-SSH_CONNECTION"}, input, dir.path());
  const std::vector<std::string> ends = matching(log_lines(verbose.err), R"(\[INFO\]: Connection from .*)");
  ASSERT_EQ(ends.size(), 1u) << verbose.err;
  EXPECT_TRUE(std::regex_match(ends[0], std::regex(R"(\[INFO\]: Connection from standard input, destination 'in': )"
                                                   R"(0 files \(0 bytes\) written, 0 not written, )" +
                                                   SECONDS + ", ended with an error")))
      << ends[0];
  EXPECT_TRUE(matching(log_lines(verbose.err), R"(\[ERROR\]:   .*)").empty()) << verbose.err;
}

}  // namespace
}  // namespace tarnwell::test
