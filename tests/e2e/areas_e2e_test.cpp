// A server shared by many TLS clients: each client's destinations beneath
// root/<its certificate's common name>, so that one client's --delete of
// "/" or a destination that climbs cannot reach another's tree; names that
// cannot be one directory refused at the handshake; the option refused at
// start-up without what it needs; and --refuse-delete, against our client
// and against a 1.3.0 one.

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "certs.hpp"
#include "connection.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "transport_tls.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

using Clock = std::chrono::steady_clock;

class AreaTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    if (!make_test_certs(keys.path(), &certs, &error)) GTEST_SKIP() << "no test certificates: " << error;
    ASSERT_TRUE(make_client_cert(keys.path(), "host-a", "/CN=host-a", &host_a, &error)) << error;
    ASSERT_TRUE(make_client_cert(keys.path(), "host-b", "/CN=host-b", &host_b, &error)) << error;
  }

  std::vector<std::string> server_args(std::vector<std::string> extra = {"--area-by-certificate"}) const {
    std::vector<std::string> args = {"--root", root.path(),      "--tls", "--cert", certs.server.cert,
                                     "--key",  certs.server.key, "--ca",  certs.ca};
    args.insert(args.end(), extra.begin(), extra.end());
    return args;
  }
  RunResult send(const CertPair &own, int port, const std::string &src, const std::string &dst,
                 std::vector<std::string> extra = {}) const {
    std::vector<std::string> flags = {"--tls", "--cert", own.cert, "--key", own.key, "--ca", certs.ca};
    flags.insert(flags.end(), extra.begin(), extra.end());
    return run_client(flags, port, src, dst);
  }
  void expect_server_logs(const ServerProcess &server, const std::string &part) const {
    EXPECT_TRUE(eventually([&] { return contains(server.stderr_text(), part); })) << server.stderr_text();
  }

  TempDir keys;
  TestCerts certs;
  CertPair host_a, host_b;
  TempDir root;
  TempDir tmp;
};

// Each host backs up to "/" and then mirrors with --delete of "/": only its
// own area changes, and what lies in the root beside the areas stays.
TEST_F(AreaTest, EachClientsDeleteOfTheWholeDestinationStaysInItsOwnArea) {
  ServerProcess server(server_args());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string src_a = tmp.sub("a"), src_b = tmp.sub("b");
  write_file(src_a + "/kept.txt", "a kept\n");
  write_file(src_a + "/gone.txt", "a gone\n");
  write_file(src_b + "/b.txt", "b only\n");
  write_file(src_b + "/sub/deep.bin", random_bytes(70000, 3));
  write_file(root.sub("operator.txt"), "the operator's\n");

  RunResult r = send(host_a, server.port(), src_a, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  r = send(host_b, server.port(), src_b, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string area_a = root.sub("host-a"), area_b = root.sub("host-b");
  EXPECT_EQ(compare_trees(src_a, area_a + src_a), "");
  EXPECT_EQ(compare_trees(src_b, area_b + src_b), "");
  write_file(area_a + "/stray.txt", "in a's area, in no manifest\n");

  // a's mirror drops one file; b's sends nothing at all.
  ::unlink((src_a + "/gone.txt").c_str());
  r = send(host_a, server.port(), src_a, "/", {"--delete"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(area_a + src_a + "/gone.txt"));
  EXPECT_FALSE(path_exists(area_a + "/stray.txt"));
  EXPECT_EQ(compare_trees(src_a, area_a + src_a), "");
  EXPECT_EQ(compare_trees(src_b, area_b + src_b), "");

  const std::string empty = tmp.sub("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  r = send(host_b, server.port(), empty, "/", {"--delete"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_FALSE(path_exists(area_b + src_b + "/b.txt"));
  EXPECT_EQ(compare_trees(src_a, area_a + src_a), "");
  EXPECT_EQ(read_file(root.sub("operator.txt")), "the operator's\n");

  // Each area is its owner's alone.
  struct stat st;
  ASSERT_EQ(::stat(area_a.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // The server's first line says how it is run; the connection's names the
  // certificate.
  expect_server_logs(server, ", TLS on, client certificates required, an area per certificate\n");
  expect_server_logs(server, "(certificate CN = host-a), destination '/'");
}

// A destination that climbs out of the area, or a path that would, is
// refused: the other host's area is neither written nor emptied.
TEST_F(AreaTest, ADestinationCannotLeaveTheArea) {
  ServerProcess server(server_args());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string src = tmp.sub("src");
  write_file(src + "/x.txt", "x\n");
  RunResult r = send(host_b, server.port(), src, "/");
  ASSERT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> before = tree_paths(root.path());

  const std::string empty = tmp.sub("empty");
  ASSERT_EQ(::mkdir(empty.c_str(), 0755), 0);
  for (const char *dst : {"/../host-b", "../host-b", "/..", "sub/../../host-b"}) {
    SCOPED_TRACE(dst);
    r = send(host_a, server.port(), empty, dst, {"--delete"});
    EXPECT_NE(r.status, 0) << r.err;
    r = send(host_a, server.port(), src, dst);
    EXPECT_NE(r.status, 0) << r.err;
  }
  std::vector<std::string> after = tree_paths(root.path());
  // Only host-a's own (empty) area may have appeared.
  std::erase(after, "host-a");
  EXPECT_EQ(after, before);
  EXPECT_EQ(compare_trees(src, root.sub("host-b") + src), "");
}

// A certificate that cannot name one directory is turned away at the
// handshake, with its reason on the client's line and in the server's
// log; nothing is made beneath the root.
TEST_F(AreaTest, ACertificateWhoseNameIsNoSafeDirectoryIsRefused) {
  struct Case {
    const char *file;
    std::string subject;
    const char *reason;
  };
  const Case cases[] = {
      {"slash", "/CN=host\\/..\\/b", "common name 'host/../b' cannot name a directory"},
      {"dotdot", "/CN=..", "common name '..' cannot name a directory"},
      {"dot", "/CN=.", "common name '.' cannot name a directory"},
      {"control", "/CN=host\001a", "common name 'host\\x01a' cannot name a directory"},
      {"newline", "/CN=host\na", "common name 'host\\na' cannot name a directory"},
      {"no_name", "/O=tarnwell test", "the client certificate must hold one common name"},
      {"two_names", "/CN=host-a/CN=host-b", "the client certificate must hold one common name"},
  };
  ServerProcess server(server_args());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string src = tmp.sub("src");
  write_file(src + "/x.txt", "x\n");
  for (const Case &c : cases) {
    SCOPED_TRACE(c.file);
    CertPair pair;
    std::string error;
    ASSERT_TRUE(make_client_cert(keys.path(), c.file, c.subject, &pair, &error)) << error;
    const RunResult r = send(pair, server.port(), src, "/");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Error: the server refused the transfer: ")) << r.err;
    EXPECT_TRUE(contains(r.err, c.reason)) << r.err;
    EXPECT_FALSE(contains(r.err, "Hint:")) << r.err;
    expect_server_logs(server, std::string("Refused the client: "));
    EXPECT_TRUE(dir_is_empty(root.path())) << tree_paths(root.path()).front();
  }
  // Good names still go through after them, one as long as a common name
  // may be among them.
  const std::string longest(64, 'h');
  CertPair pair;
  std::string error;
  ASSERT_TRUE(make_client_cert(keys.path(), "longest", "/CN=" + longest, &pair, &error)) << error;
  for (const auto &[own, area] : {std::pair{host_a, std::string("host-a")}, std::pair{pair, longest}}) {
    const RunResult r = send(own, server.port(), src, "/");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(compare_trees(src, root.sub(area) + src), "");
  }
}

// A 1.3.0 client over TLS cannot be given a reason: one whose name cannot
// be an area is answered STATUS_ERROR and the connection ends; the same
// bytes from a good name are served.
TEST_F(AreaTest, A130ClientWithAnUnsafeNameIsAnsweredWithAnError) {
  ServerProcess server(server_args());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  CertPair dotdot;
  std::string error;
  ASSERT_TRUE(make_client_cert(keys.path(), "dotdot_130", "/CN=..", &dotdot, &error)) << error;
  tls_global_init();
  Handshake h;
  h.save_to_disk = 1;
  h.receive_directory = "/";
  const std::string bytes = handshake(h).status(STATUS_FINISHED).bytes();
  for (const auto &[own, answer] : {std::pair{dotdot, STATUS_ERROR}, std::pair{host_a, STATUS_OK}}) {
    SCOPED_TRACE(own.cert);
    std::unique_ptr<Client> client = client_create();
    ASSERT_TRUE(client);
    ASSERT_TRUE(
        client_connect_tls(*client, "127.0.0.1", server.port(), own.cert.c_str(), own.key.c_str(), certs.ca.c_str()));
    ASSERT_TRUE(client_attach(*client, {}));
    const int fd = client->file_descriptor;
    ASSERT_TRUE(send_n_data(fd, bytes.data(), bytes.size()) && io_flush(fd));
    Status status = STATUS_FINISHED;
    ASSERT_TRUE(receive_status(fd, &status));
    EXPECT_EQ(status, answer);
    if (answer == STATUS_OK) {
      ASSERT_TRUE(receive_status(fd, &status));
      EXPECT_EQ(status, STATUS_OK);
    }
    EXPECT_FALSE(receive_status(fd, &status));
    client_disconnect(*client);
  }
  expect_server_logs(server, "Refused the client: the client certificate's common name '..' cannot name");
  EXPECT_EQ(tree_paths(root.path()), std::vector<std::string>{"host-a"});
}

// A link planted at an area's name is not followed: the client is served
// an error and nothing lands where the link points.
TEST_F(AreaTest, ALinkAtTheAreasNameIsNotFollowed) {
  TempDir elsewhere;
  ASSERT_EQ(::symlink(elsewhere.path().c_str(), root.sub("host-a").c_str()), 0);
  ServerProcess server(server_args());
  ASSERT_TRUE(server.start()) << server.stderr_text();
  const std::string src = tmp.sub("src");
  write_file(src + "/x.txt", "x\n");
  const RunResult r = send(host_a, server.port(), src, "/");
  EXPECT_NE(r.status, 0);
  EXPECT_TRUE(dir_is_empty(elsewhere.path()));
  expect_server_logs(server, "Could not open the area host-a: Not a directory");
}

// The option needs every client to show a certificate, and a root to hold
// the areas; without either the server does not start.
TEST(AreaStartTest, TheOptionIsRefusedWithoutClientCertificatesOrARoot) {
  TempDir keys, root;
  TestCerts certs;
  std::string error;
  if (!make_test_certs(keys.path(), &certs, &error)) GTEST_SKIP() << "no test certificates: " << error;
  const std::vector<std::string> tls = {"--tls", "--cert", certs.server.cert, "--key", certs.server.key};
  struct Case {
    const char *name;
    std::vector<std::string> args;
    const char *error;
  };
  const char *no_certificates =
      "Error: --area-by-certificate needs --tls and --ca, so that every client shows a certificate\n";
  std::vector<Case> cases = {
      {"plain TCP", {"--root", root.path(), "--area-by-certificate"}, no_certificates},
      {"TLS without --ca", {"--root", root.path(), "--area-by-certificate"}, no_certificates},
      {"stdio", {"--root", root.path(), "--area-by-certificate", "--stdio"}, no_certificates},
      {"no root",
       {"--area-by-certificate", "--ca", certs.ca},
       "Error: --area-by-certificate needs --root, beneath which each area is made\n"},
  };
  cases[1].args.insert(cases[1].args.end(), tls.begin(), tls.end());
  cases[3].args.insert(cases[3].args.end(), tls.begin(), tls.end());
  for (Case &c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> argv = {server_bin(), "-p", std::to_string(free_port())};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const RunResult r = run_program(argv, {}, handshake().bytes());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(r.out, "");
  }
}

// ---- a server that refuses deletion -------------------------------------

class RefuseDeleteTest : public ::testing::Test {
 protected:
  TempDir root;
  TempDir tmp;
  std::string src = tmp.sub("src");
};

// Our client offers the extensions: it is refused at the handshake, before
// any file, and says why; without --delete it is served as ever.
TEST_F(RefuseDeleteTest, OurClientIsRefusedAtTheHandshakeAndSaysWhy) {
  ServerProcess server({"--root", root.path(), "--refuse-delete"});
  ASSERT_TRUE(server.start()) << server.stderr_text();
  write_file(src + "/new.txt", "new\n");
  write_file(root.sub("dst/old.txt"), "old, in no manifest\n");
  for (const std::vector<std::string> &flags : {std::vector<std::string>{"--delete"},
                                                {"--delete", "-m"},
                                                {"--delete", "--incremental"},
                                                {"--delete-excluded"}}) {
    SCOPED_TRACE(flags.back());
    const RunResult r = run_client(flags, server.port(), src, "dst");
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(contains(r.err, "Error: the server refused the transfer: this server does not allow deletion\n"))
        << r.err;
    EXPECT_FALSE(contains(r.err, "Hint:")) << r.err;
    EXPECT_EQ(tree_paths(root.sub("dst")), std::vector<std::string>{"old.txt"});
  }
  EXPECT_TRUE(eventually([&] {
    return contains(server.stderr_text(), "Refused the client: this server does not allow deletion");
  })) << server.stderr_text();
  // A refusal is one line, not followed by a failure to read the handshake.
  EXPECT_FALSE(contains(server.stderr_text(), "Failed to receive config")) << server.stderr_text();
  const RunResult r = run_client({}, server.port(), src, "dst");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(root.sub("dst") + src + "/new.txt"), "new\n");
  EXPECT_EQ(read_file(root.sub("dst/old.txt")), "old, in no manifest\n");
}

// A 1.3.0 client cannot be told a reason: its files are written, its
// manifest deletes nothing, and the transfer's answer is STATUS_ERROR.
TEST_F(RefuseDeleteTest, A130ClientsManifestIsAnsweredWithAnErrorAndDeletesNothing) {
  write_file(root.sub("dst/old.txt"), "old\n");
  Wire in;
  in.str(PROTOCOL_VERSION).str("a").str("dst");
  in.i32(1).i32(0).i32(0).i32(0).i32(0).i32(0);            // save, threads, chunks, compression, metadata, level
  in.u64(DEFAULT_CHUNK_SIZE).i32(0).i32(1).i32(0).i32(0);  // chunk size, sendfile, delete, incremental, delta
  in.u32(DEFAULT_DELTA_BLOCK_SIZE).u64(DEFAULT_DELTA_MAX_FILE_SIZE);
  in.status(STATUS_NEXT).str("new.txt").u64(4).raw("new\n");
  in.status(STATUS_MANIFEST).i32(1).str("new.txt");
  in.status(STATUS_FINISHED);
  for (const bool refusing : {true, false}) {
    SCOPED_TRACE(refusing ? "refusing" : "allowing");
    std::vector<std::string> argv = {server_bin(), "--root", root.path()};
    if (refusing) argv.push_back("--refuse-delete");
    argv.push_back("--stdio");
    const RunResult r = run_program(argv, {}, in.bytes());
    EXPECT_EQ(read_file(root.sub("dst/new.txt")), "new\n");
    if (refusing) {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_ERROR}));
      EXPECT_TRUE(contains(r.err, "Refusing to delete: this server does not allow deletion (--refuse-delete)"))
          << r.err;
      EXPECT_EQ(read_file(root.sub("dst/old.txt")), "old\n");
    } else {
      // The same bytes to a server that allows deletion: the stand-in is right.
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(r.out, answers({STATUS_OK, STATUS_OK}));
      EXPECT_FALSE(path_exists(root.sub("dst/old.txt")));
    }
  }
}

}  // namespace
}  // namespace tarnwell::test
