// The built server on its standard streams, and its command line.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "config.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell {
namespace {

using test::answers;
using test::dir_is_empty;
using test::handshake;
using test::Handshake;
using test::run_program;
using test::server_bin;
using test::Wire;

const char *const USAGE =
    "Tarnwell Server\n"
    "Usage: tarnwell-server [options]\n"
    "\n"
    "Options:\n"
    "  --stdio             Run in stdio mode (SSH transport)\n"
    "  -p <port>           TCP port (default: 8080, range: 1-65535)\n"
    "  --bind <ipv4>       Listen address (default: 127.0.0.1)\n"
    "  --root <dir>        Receive only beneath this directory\n"
    "  --timeout <sec>     Drop a connection idle this long (default: 120, 0: never)\n"
    "  --max-connections N Serve at most N connections at once (default: 64)\n"
    "  --area-by-certificate  Keep each TLS client beneath root/<its certificate's CN>\n"
    "  --refuse-delete     Refuse clients that ask for --delete\n"
    "  --max-file-size <n> Refuse a received file larger than n bytes\n"
    "  --max-connection-bytes <n>  Let one connection write at most n bytes\n"
    "  --max-per-address N Serve at most N of them from one address (default: a quarter, 0: any)\n"
    "  --min-rate <B/s>    Drop a connection that moves fewer bytes a second (default: 1024, 0: never)\n"
    "  --min-rate-window <sec>\n"
    "                      Measure that rate over this long (default: 30)\n"
    "  --tls               Enable TLS encryption\n"
    "  --cert <path>       TLS certificate file (PEM)\n"
    "  --key <path>        TLS private key file (PEM)\n"
    "  --ca <path>         TLS CA certificate file (PEM)\n"
    "  --optional-client-cert  With --ca, also serve clients that show no certificate\n"
    "  -v, --verbose       Enable debug logging\n"
    "  --help              Show this help\n"
    "  --version           Show the version, the protocol and the libraries\n"
    "\n"
    "Sizes are bytes, or with K, M or G (powers of 1024); 0 is no limit.\n";

test::RunResult run_stdio(std::string_view input, std::vector<std::string> args = {"--stdio"},
                          const std::string &cwd = "") {
  std::vector<std::string> argv = {server_bin()};
  argv.insert(argv.end(), args.begin(), args.end());
  return run_program(argv, {}, input, cwd);
}

TEST(ServerStdio, HandshakeThenFinishedIsAnsweredOkTwiceAndWritesNothing) {
  test::TempDir cwd;
  Handshake h;
  h.save_to_disk = 1;
  test::RunResult r = run_stdio(handshake(h).status(STATUS_FINISHED).bytes(), {"--stdio"}, cwd.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK}));
  EXPECT_EQ(r.out.size(), 8u);
  EXPECT_TRUE(dir_is_empty(cwd.path()));
}

TEST(ServerStdio, UnexpectedStatusIsAnsweredError) {
  const Status unexpected[] = {
      STATUS_DELTA_DATA, STATUS_OK, STATUS_ERROR, STATUS_KEEPALIVE, static_cast<Status>(99), static_cast<Status>(-1)};
  for (Status s : unexpected) {
    test::RunResult r = run_stdio(handshake().status(s).bytes());
    EXPECT_EQ(r.status, 1) << s << ": a failed transfer is not a success";
    EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_ERROR})) << s;
    EXPECT_NE(r.err.find("[ERROR]: Did not receive FINISHED Status\n"), std::string::npos) << s << r.err;
  }
}

TEST(ServerStdio, VersionMismatchIsAnsweredErrorBeforeTheRestIsRead) {
  Handshake h;
  h.version = "1.2.0";
  test::RunResult r = run_stdio(handshake(h).status(STATUS_FINISHED).bytes());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, answers({STATUS_ERROR}));
  EXPECT_NE(r.err.find("Protocol version mismatch: client=1.2.0, server=1.3.0\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[ERROR]: Failed to receive config\n"), std::string::npos) << r.err;

  // Nothing after the version is needed for the answer.
  r = run_stdio(Wire().str("1.2.0").bytes());
  EXPECT_EQ(r.out, answers({STATUS_ERROR}));
}

TEST(ServerStdio, HelpPrintsTheUsageTextExactly) {
  for (const std::vector<std::string> &args :
       std::vector<std::vector<std::string>>{{"--help"}, {"--help", "-p", "0"}, {"-v", "--help", "--stdio"}}) {
    test::RunResult r = run_stdio("", args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, USAGE);
    EXPECT_EQ(r.err, "");
  }
}

TEST(ServerStdio, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool usage;
  };
  const std::string port_err = "Error: invalid port '%s' (must be 1-65535)\n";
  auto port_error = [&](const std::string &v) {
    std::string e = port_err;
    return e.replace(e.find("%s"), 2, v);
  };
  auto size_error = [](const std::string &option, const std::string &v) {
    return "Error: invalid " + option + " '" + v + "' (must be a whole number of bytes, or of K, M or G)\n";
  };
  const Case cases[] = {
      {{"-p", "0"}, port_error("0"), false},
      {{"-p", "65536"}, port_error("65536"), false},
      {{"-p", "80x"}, port_error("80x"), false},
      {{"-p", ""}, port_error(""), false},
      {{"-p", "-5"}, port_error("-5"), false},
      {{"-p", "99999999999999999999"}, port_error("99999999999999999999"), false},
      {{"-p", "0", "--stdio"}, port_error("0"), false},
      {{"-p", "0", "--help"}, port_error("0"), false},
      {{"-p"}, "Unknown option: -p\n", true},
      {{"--stdio2"}, "Unknown option: --stdio2\n", true},
      {{"-v", "--cert"}, "Unknown option: --cert\n", true},
      // A stray word is a mistake, not something to serve without.
      {{"extra"}, "Unexpected argument: extra\n", true},
      {{"extra", "--stdio"}, "Unexpected argument: extra\n", true},
      {{"8080"}, "Unexpected argument: 8080\n", true},
      {{"--timeout", "abc"}, "Error: invalid --timeout 'abc' (must be 0-86400)\n", false},
      {{"--timeout", "-1"}, "Error: invalid --timeout '-1' (must be 0-86400)\n", false},
      {{"--max-connections", "0"}, "Error: invalid --max-connections '0' (must be 1-65536)\n", false},
      {{"--max-connections", "4x"}, "Error: invalid --max-connections '4x' (must be 1-65536)\n", false},
      {{"--key"}, "Unknown option: --key\n", true},
      {{"--ca"}, "Unknown option: --ca\n", true},
      {{"--bind"}, "Unknown option: --bind\n", true},
      {{"-vv"}, "Unknown option: -vv\n", true},
      {{"--bind", "1.2.3"}, "Error: invalid bind address '1.2.3'\n", false},
      {{"--bind", "localhost"}, "Error: invalid bind address 'localhost'\n", false},
      {{"--max-file-size", "-1"}, size_error("--max-file-size", "-1"), false},
      {{"--max-file-size", "12Q"}, size_error("--max-file-size", "12Q"), false},
      {{"--max-file-size", ""}, size_error("--max-file-size", ""), false},
      {{"--max-file-size", "99999999999999999999"},
       "Error: invalid --max-file-size '99999999999999999999' (too large: at most 18446744073709551615 bytes)\n",
       false},
      {{"--max-connection-bytes", "1X"}, size_error("--max-connection-bytes", "1X"), false},
      {{"--max-connection-bytes", "-1", "--stdio"}, size_error("--max-connection-bytes", "-1"), false},
      {{"--max-file-size"}, "Unknown option: --max-file-size\n", true},
  };
  for (const Case &c : cases) {
    test::RunResult r = run_stdio(handshake().status(STATUS_FINISHED).bytes(), c.args);
    std::string shown;
    for (const std::string &a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(r.status, 1) << shown;
    EXPECT_EQ(r.err, c.err) << shown;
    EXPECT_EQ(r.out, c.usage ? USAGE : "") << shown;
  }
}

TEST(ServerStdio, OptionsBeforeStdioTakeEffectAndTheRestIsNotRead) {
  const std::vector<std::vector<std::string>> accepted = {
      {"--stdio", "-p", "0"},
      {"-p", "65535", "--stdio"},
      {"-p", "1", "--stdio"},
      {"--timeout", "0", "--stdio"},
      {"--stdio", "--bogus"},
      {"--bind", "0.0.0.0", "--stdio"},
      {"--ca", "ca.pem", "--stdio"},
      {"--tls", "--stdio"},
      {"--refuse-delete", "--stdio"},
      {"--max-file-size", "1M", "--stdio"},
      {"--max-connection-bytes", "0", "--stdio"},
  };
  for (const auto &args : accepted) {
    test::RunResult r = run_stdio(handshake().status(STATUS_FINISHED).bytes(), args);
    EXPECT_EQ(r.status, 0) << args[0] << " " << args[1];
    EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK})) << args[0] << " " << args[1] << r.err;
  }
  // -v before --stdio switches the logger to DEBUG.
  test::RunResult r = run_stdio(handshake().status(STATUS_FINISHED).bytes(), {"-v", "--stdio"});
  EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK}));
  EXPECT_NE(r.err.find("[DEBUG]: "), std::string::npos) << r.err;
  r = run_stdio(handshake().status(STATUS_FINISHED).bytes(), {"--stdio", "-v"});
  EXPECT_EQ(r.err.find("[DEBUG]: "), std::string::npos) << r.err;
}

// A loopback socket that listens on a fresh port until destroyed.
struct Listener {
  Listener() {
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd, 4), 0);
    ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  int port = 0;
};

TEST(ServerCommandLine, TlsWithoutKeyFailsAfterTheBind) {
  test::RunResult r;
  // A free port may be taken by another test before the server binds it.
  for (int attempt = 0; attempt < 5; ++attempt) {
    r = run_program({server_bin(), "-p", std::to_string(test::free_port()), "--tls", "--cert", "c.pem"});
    if (r.err.find("Could not bind server") == std::string::npos) break;
  }
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "Error: --tls requires --cert and --key\n");

  // On a port that is taken, the bind fails first: the check comes after it.
  Listener busy;
  r = run_program({server_bin(), "-p", std::to_string(busy.port), "--tls", "--cert", "c.pem"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("Could not bind server: Address already in use\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[ERROR]: Failed to create server\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("--tls requires"), std::string::npos) << r.err;
}

TEST(ServerCommandLine, CaWithoutTlsWarnsAndListens) {
  test::ServerProcess server({"--ca", "ca.pem"});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  EXPECT_NE(server.stderr_text().find("[WARN]: --ca has no effect without --tls\n"), std::string::npos)
      << server.stderr_text();
}

TEST(ServerCommandLine, ConfinedServerStartsWithoutAWarning) {
  test::TempDir root;
  test::ServerProcess server({"--root", root.path()});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  // Confined, the server has nothing to warn about: its one line says where
  // it listens, written once the socket listens.
  std::string err;
  for (int i = 0; i < 1000 && (err = server.stderr_text()).find('\n') == std::string::npos; ++i) ::poll(nullptr, 0, 10);
  EXPECT_EQ(err.find("[WARN]"), std::string::npos) << err;
  EXPECT_NE(err.find("[INFO]: Listening on 127.0.0.1:"), std::string::npos) << err;
  EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
}

// --- bad input ---------------------------------------------------------------

// No byte sequence may crash the server or keep it once its input has ended.
// Every input here runs on the built binary, killed if it outlives the bound,
// in a working directory of its own, and each row says what the server must
// answer on its standard output and leave on disk.
class ServerBadInput : public ::testing::Test {
 protected:
  struct Outcome {
    std::vector<Status> answers;  // the statuses on standard output, in order
    // Every entry left in the working directory: a file's contents, or "/"
    // for a directory. A record that arrived whole is kept; anything cut
    // short leaves no trace, not even a temporary.
    std::map<std::string, std::string> tree;
    // FINISHED was answered OK: the one end that exits 0. Every other ends 1.
    bool finished_ok = false;
  };

  static Outcome refused() { return {{STATUS_OK, STATUS_ERROR}, {}, false}; }

  void expect_outcome(const std::string &input, const Outcome &want, const std::string &what) {
    test::TempDir cwd;  // the server writes relative to it, if it writes at all
    std::vector<std::string> argv;
    if (access("/usr/bin/timeout", X_OK) == 0) argv = {"/usr/bin/timeout", "-s", "KILL", "60"};
    argv.push_back(server_bin());
    argv.push_back("--stdio");
    test::RunResult r = run_program(argv, {}, input, cwd.path());
    Wire expected;
    for (Status s : want.answers) expected.status(s);
    EXPECT_EQ(r.status, want.finished_ok ? 0 : 1) << what << "\n" << r.err.substr(0, 4000);
    EXPECT_EQ(statuses(r.out), statuses(expected.bytes())) << what << "\n" << r.err.substr(0, 4000);
    EXPECT_EQ(entries(cwd.path()), want.tree) << what;
    // Sanitizer reports (not its warnings about refused allocations).
    for (const char *report : {"Sanitizer:", "runtime error:"})
      EXPECT_EQ(r.err.find(report), std::string::npos) << what << "\n" << r.err.substr(0, 4000);
  }

 private:
  // The answers as numbers, so a mismatch reads as statuses, not bytes; a
  // trailing partial status shows as its byte count.
  static std::vector<std::string> statuses(const std::string &out) {
    std::vector<std::string> v;
    std::size_t i = 0;
    for (; i + 4 <= out.size(); i += 4) {
      std::uint32_t s = 0;
      for (int b = 3; b >= 0; --b) s = s << 8 | static_cast<std::uint8_t>(out[i + static_cast<std::size_t>(b)]);
      v.push_back(std::to_string(static_cast<std::int32_t>(s)));
    }
    if (i < out.size()) v.push_back("<" + std::to_string(out.size() - i) + " stray bytes>");
    return v;
  }
  static std::map<std::string, std::string> entries(const std::string &dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(dir, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      const std::string rel = std::filesystem::relative(it->path(), dir).string();
      out[rel] = it->is_directory() ? "/" : test::read_file(it->path().string());
    }
    return out;
  }
};

TEST_F(ServerBadInput, HandshakeCutAtEveryByte) {
  // No handshake, no answer: not even the version's ERROR, which needs the
  // whole version string.
  const std::string full = handshake().bytes();
  ASSERT_EQ(full.size(), 91u);
  for (std::size_t cut = 0; cut < full.size(); ++cut)
    expect_outcome(full.substr(0, cut), {}, "cut " + std::to_string(cut));
}

TEST_F(ServerBadInput, RecordsCutAtEveryByte) {
  Handshake plain, rich;
  plain.save_to_disk = 1;
  plain.receive_directory = "";
  rich = plain;
  rich.metadata = 1;
  rich.compression = 1;
  std::string meta = Wire().u32(1).u32(0100644).u32(0).u32(0).u64(1000).u64(5).bytes();
  struct Case {
    const char *name;
    Handshake h;
    std::string body;
    // What follows body in a transfer that ends cleanly.
    std::string rest;
    // Answers before the ERROR (after the handshake's OK) once body is whole.
    std::vector<Status> midway;
    // The working directory once the record has arrived whole.
    std::map<std::string, std::string> tree;
  };
  const Case cases[] = {
      {"next",
       plain,
       Wire().status(STATUS_NEXT).str("dir/f.txt").u64(5).raw("hello").bytes(),
       "",
       {},
       {{"dir", "/"}, {"dir/f.txt", "hello"}}},
      {"next with metadata",
       rich,
       Wire().status(STATUS_NEXT).str("f.jpg").raw(meta).u64(3).raw("abc").bytes(),
       "",
       {},
       {{"f.jpg", "abc"}}},
      {"chunk",
       plain,
       Wire().status(STATUS_CHUNK).u64(21).u64(1).raw("x").u64(4).raw("data").bytes(),
       "",
       {},
       {{"x", "data"}}},
      // The answer NEXT asks for the contents, which never come.
      {"check",
       plain,
       Wire().status(STATUS_CHECK).str("f.txt").u64(4).u64(7).bytes(),
       Wire().u64(4).raw("abcd").bytes(),
       {STATUS_NEXT},
       {{"f.txt", "abcd"}}},
  };
  for (const Case &c : cases) {
    const std::string head = handshake(c.h).bytes();
    // Every cut, and the whole body then EOF without FINISHED. Input that
    // ends before a status is left unanswered; a record cut short is refused.
    for (std::size_t cut = 0; cut <= c.body.size(); ++cut) {
      Outcome want{{STATUS_OK}, {}, false};
      if (cut >= 4) want = refused();
      if (cut == c.body.size()) {
        want.answers.insert(want.answers.begin() + 1, c.midway.begin(), c.midway.end());
        if (c.rest.empty()) want.tree = c.tree;
      }
      expect_outcome(head + c.body.substr(0, cut), want, std::string(c.name) + " cut " + std::to_string(cut));
    }
    // The same record finished properly is the one clean end.
    Outcome clean{{STATUS_OK}, c.tree, true};
    clean.answers.insert(clean.answers.end(), c.midway.begin(), c.midway.end());
    clean.answers.push_back(STATUS_OK);
    expect_outcome(head + c.body + c.rest + Wire().status(STATUS_FINISHED).bytes(), clean,
                   std::string(c.name) + " finished");
  }
}

TEST_F(ServerBadInput, HostileLengthsAndPayloads) {
  Handshake plain, compressed, incremental;
  compressed.compression = 1;
  incremental.incremental = 1;
  incremental.delta = 1;
  const std::string h = handshake(plain).bytes();
  const std::uint64_t huge[] = {~0ULL, 1ULL << 63, 1ULL << 62, 1ULL << 40};
  struct Case {
    std::string name;
    std::string input;
    Outcome want;
  };
  // A length that cannot be met in the handshake gets no answer; after it,
  // every such record is refused. Without save_to_disk nothing is written.
  const Outcome silent{};
  std::vector<Case> cases;
  for (std::uint64_t n : huge) {
    std::string tag = std::to_string(n);
    cases.push_back({"version length " + tag, Wire().u64(n).raw("1.3.0").bytes(), silent});
    cases.push_back({"directory length " + tag, Wire().str(PROTOCOL_VERSION).u64(n).bytes(), silent});
    cases.push_back({"path length " + tag, h + Wire().status(STATUS_NEXT).u64(n).raw("abc").bytes(), refused()});
    cases.push_back(
        {"payload length " + tag, h + Wire().status(STATUS_NEXT).str("f").u64(n).raw("abc").bytes(), refused()});
    cases.push_back({"chunk length " + tag, h + Wire().status(STATUS_CHUNK).u64(n).raw("abc").bytes(), refused()});
    std::string entry = Wire().u64(n).raw("p").u64(0).bytes();
    cases.push_back({"chunk path_len " + tag,
                     h + Wire().status(STATUS_CHUNK).str(entry).status(STATUS_FINISHED).bytes(), refused()});
    entry = Wire().u64(1).raw("p").u64(n).raw("zz").bytes();
    cases.push_back({"chunk file_data_size " + tag,
                     h + Wire().status(STATUS_CHUNK).str(entry).status(STATUS_FINISHED).bytes(), refused()});
    cases.push_back({"check path length " + tag,
                     handshake(incremental).bytes() + Wire().status(STATUS_CHECK).u64(n).bytes(), refused()});
  }
  cases.push_back({"plain text as a compressed chunk",
                   handshake(compressed).bytes() +
                       Wire().status(STATUS_CHUNK).str("this is not a zstd frame").status(STATUS_FINISHED).bytes(),
                   refused()});
  cases.push_back({"plain text as a compressed record",
                   handshake(compressed).bytes() +
                       Wire().status(STATUS_NEXT).str("a.txt").str("not a frame").status(STATUS_FINISHED).bytes(),
                   refused()});
  cases.push_back({"truncated zstd frame",
                   handshake(compressed).bytes() + Wire()
                                                       .status(STATUS_NEXT)
                                                       .str("a.txt")
                                                       .str(std::string("\x28\xb5\x2f\xfd\x20\x05", 6))
                                                       .status(STATUS_FINISHED)
                                                       .bytes(),
                   refused()});
  cases.push_back({"garbage chunk", h + Wire().status(STATUS_CHUNK).str(std::string(64, '\xff')).bytes(), refused()});
  // Four bytes of 0x03 are no status at all.
  cases.push_back({"many NEXT without records", h + std::string(4000, '\x03'), refused()});
  for (std::uint32_t seed = 1; seed <= 12; ++seed) {
    // The seeds are picked so that the random bytes announce a version far
    // longer than they are, and start no known status after a handshake.
    cases.push_back({"random " + std::to_string(seed), test::random_bytes(64 + 97 * seed, seed), silent});
    cases.push_back(
        {"handshake then random " + std::to_string(seed), h + test::random_bytes(32 * seed, seed), refused()});
  }
  for (const Case &c : cases) expect_outcome(c.input, c.want, c.name);
}

}  // namespace
}  // namespace tarnwell
