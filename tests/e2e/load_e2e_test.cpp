// Many clients at once against one server on loopback: 64 real clients,
// each into its own destination, across the sending modes (a second pass
// with --incremental --delta, and over TLS); then 64 clients writing the
// same paths with different contents. Every tree arrives whole, every
// same-path file is exactly one client's version, and afterwards the
// server holds the descriptors it held before and no child, ended or not.

#include <dirent.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "certs.hpp"
#include "child_process.hpp"
#include "test_support.hpp"

namespace tarnwell::test {
namespace {

constexpr int CLIENTS = 64;
// Bounded waits only: under the sanitizers 64 clients take a while.
constexpr int ENDS_WITHIN_MS = 180000;

// ThreadSanitizer holds back a signal that arrives while the listener waits
// in accept until accept returns, so an idle listener under it reaps its
// ended children only at the next connection.
#if defined(__SANITIZE_THREAD__)
constexpr bool REAPED_ONLY_AT_NEXT_ACCEPT = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
constexpr bool REAPED_ONLY_AT_NEXT_ACCEPT = true;
#else
constexpr bool REAPED_ONLY_AT_NEXT_ACCEPT = false;
#endif
#else
constexpr bool REAPED_ONLY_AT_NEXT_ACCEPT = false;
#endif

// Entries of /proc/<pid>/fd.
std::size_t open_descriptors(pid_t pid) {
  std::size_t n = 0;
  DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return 0;
  while (dirent *e = ::readdir(d))
    if (e->d_name[0] != '.') ++n;
  ::closedir(d);
  return n;
}

// The state letter of each child of pid, as /proc shows it ('Z': ended and
// not reaped).
std::string child_states(pid_t pid) {
  std::string states;
  for (pid_t c : child_pids(pid)) {
    std::ifstream in("/proc/" + std::to_string(c) + "/stat");
    std::string line;
    std::getline(in, line);
    const std::size_t close = line.rfind(')');
    states.push_back(close != std::string::npos && close + 2 < line.size() ? line[close + 2] : '?');
  }
  return states;
}

bool has_flag(const std::vector<std::string> &flags, const char *f) {
  return std::find(flags.begin(), flags.end(), f) != flags.end();
}

// One client's own small tree: a few files that differ per seed, one above
// the size a delta is tried for, an empty one and a directory.
void make_tree(const std::string &root, std::uint32_t seed) {
  write_file(root + "/a.txt", "client " + std::to_string(seed) + "\n", 0640);
  write_file(root + "/empty", "");
  write_file(root + "/sub/b.bin", random_bytes(40000 + seed * 37, seed), 0600);
  write_file(root + "/sub/c.txt", std::string(3000 + seed, static_cast<char>('a' + seed % 26)));
  set_mtime(root + "/a.txt", 1600000000 + seed, 0);
  set_mtime(root + "/sub/b.bin", 1600000000, 500);
}

// What a second pass changes: a few bytes inside the large file, a line
// at the end of a small one, a new file. sub/c.txt stays as it was.
void edit_tree(const std::string &root, std::uint32_t seed) {
  std::string b = read_file(root + "/sub/b.bin");
  b.replace(20000, 7, "CHANGED");
  write_file(root + "/sub/b.bin", b, 0600);
  set_mtime(root + "/sub/b.bin", 1700000000, 0);
  write_file(root + "/a.txt", "client " + std::to_string(seed) + "\nand more\n", 0640);
  set_mtime(root + "/a.txt", 1700000001, 0);
  write_file(root + "/new/d.txt", "new " + std::to_string(seed));
}

struct Outcome {
  int status = -1;
  std::string err;
};

// Starts every client before waiting for any, so that they all run at once.
std::vector<Outcome> run_at_once(const std::vector<std::vector<std::string>> &argvs,
                                 const std::vector<std::string> &cwds = {}) {
  std::vector<std::unique_ptr<ChildProcess>> clients;
  for (std::size_t i = 0; i < argvs.size(); ++i) {
    clients.push_back(std::make_unique<ChildProcess>(argvs[i], cwds.empty() ? "" : cwds[i]));
    EXPECT_TRUE(clients.back()->start()) << i;
  }
  std::vector<Outcome> out(argvs.size());
  for (std::size_t i = 0; i < clients.size(); ++i) {
    out[i].status = clients[i]->wait_exit(ENDS_WITHIN_MS);
    out[i].err = clients[i]->err();
  }
  return out;
}

std::vector<std::string> client_argv(const std::vector<std::string> &flags, int port, const std::string &src,
                                     const std::string &dst) {
  std::vector<std::string> argv = {client_bin()};
  argv.insert(argv.end(), flags.begin(), flags.end());
  argv.insert(argv.end(), {"--server-port", std::to_string(port), src, dst});
  return argv;
}

// A server under load, and what must hold of it once its clients are gone.
class Load : public ::testing::Test {
 protected:
  // Starts the server with args, cap at exactly the number of clients (all
  // of one address),
  // and notes its descriptors while idle.
  void start(std::vector<std::string> args = {}) {
    args.insert(args.end(), {"--root", root, "--max-connections", std::to_string(CLIENTS), "--max-per-address", "0"});
    server = std::make_unique<ServerProcess>(args);
    ASSERT_TRUE(server->start()) << server->stderr_text();
    idle_descriptors = open_descriptors(server->pid());
    ASSERT_GT(idle_descriptors, 0u);
  }

  // Every child has ended and been reaped, the descriptors are those of
  // the idle server, it still listens, and no connection was refused.
  void expect_server_clean() {
    if (REAPED_ONLY_AT_NEXT_ACCEPT) {
      // Ended, at least: no child is left running.
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ENDS_WITHIN_MS);
      std::string states = child_states(server->pid());
      while (states.find_first_not_of('Z') != std::string::npos && std::chrono::steady_clock::now() < deadline) {
        ::poll(nullptr, 0, 20);
        states = child_states(server->pid());
      }
      EXPECT_EQ(states.find_first_not_of('Z'), std::string::npos) << "children left running, by state: " << states;
    } else {
      EXPECT_TRUE(wait_for_children(server->pid(), 0, ENDS_WITHIN_MS))
          << "children left, by state: " << child_states(server->pid());
    }
    EXPECT_EQ(open_descriptors(server->pid()), idle_descriptors) << "a descriptor leaked in the listener";
    EXPECT_EQ(server->wait_exit(0), -1) << "the listener ended\n" << server->stderr_text();
    const std::string log = server->stderr_text();
    EXPECT_EQ(log.find("Refusing connection"), std::string::npos) << "the cap refused one of " << CLIENTS;
    EXPECT_EQ(log.find("[ERROR]"), std::string::npos) << log;
  }

  // A client's source tree and where it lands under the root.
  std::string src(int i) const { return tmp.sub("src/" + std::to_string(i)); }
  std::string landed(int i) const { return root + "/dst" + std::to_string(i) + src(i); }

  TempDir tmp;
  std::string root = tmp.sub("root");
  std::unique_ptr<ServerProcess> server;
  std::size_t idle_descriptors = 0;

  void SetUp() override { ASSERT_EQ(::mkdir(root.c_str(), 0755), 0); }
};

// Flags of client i: every mode in turn, so each runs beside the others.
const std::vector<std::vector<std::string>> MODES = {
    {}, {"-c"}, {"-s"}, {"-M"}, {"-m"}, {"-f"}, {"-s", "-c", "-M"}, {"-m", "-M", "-c"}, {"-m", "-s"}, {"-M", "-f"},
};
// Second pass, on top of the mode's own flags where they go together.
std::vector<std::string> second_pass_flags(const std::vector<std::string> &first) {
  std::vector<std::string> flags = {"--incremental", "--delta", "-M"};
  if (has_flag(first, "-m")) flags.push_back("-m");
  if (has_flag(first, "-c")) flags.push_back("-c");
  return flags;
}

TEST_F(Load, SixtyFourClientsIntoTheirOwnDestinationsThenASecondPassWithDeltas) {
  start();
  std::vector<std::vector<std::string>> argvs;
  for (int i = 0; i < CLIENTS; ++i) {
    make_tree(src(i), static_cast<std::uint32_t>(i));
    argvs.push_back(client_argv(MODES[i % MODES.size()], server->port(), src(i), "dst" + std::to_string(i)));
  }
  std::vector<Outcome> out = run_at_once(argvs);
  for (int i = 0; i < CLIENTS; ++i) {
    const std::vector<std::string> &flags = MODES[i % MODES.size()];
    const bool metadata = has_flag(flags, "-M");
    ASSERT_EQ(out[i].status, 0) << "client " << i << ": " << out[i].err << server->stderr_text();
    EXPECT_EQ(compare_trees(src(i), landed(i), metadata, metadata), "") << "client " << i;
  }
  expect_server_clean();

  // What a skipped file keeps: its inode, where the first pass set its time.
  std::vector<ino_t> unchanged(CLIENTS);
  for (int i = 0; i < CLIENTS; ++i) {
    edit_tree(src(i), static_cast<std::uint32_t>(i));
    struct stat st {};
    ASSERT_EQ(::stat((landed(i) + "/sub/c.txt").c_str(), &st), 0);
    unchanged[i] = st.st_ino;
    argvs[i] =
        client_argv(second_pass_flags(MODES[i % MODES.size()]), server->port(), src(i), "dst" + std::to_string(i));
  }
  out = run_at_once(argvs);
  for (int i = 0; i < CLIENTS; ++i) {
    ASSERT_EQ(out[i].status, 0) << "client " << i << ": " << out[i].err << server->stderr_text();
    EXPECT_EQ(compare_trees(src(i), landed(i), true, true), "") << "client " << i;
    if (has_flag(MODES[i % MODES.size()], "-M")) {
      struct stat st {};
      ASSERT_EQ(::stat((landed(i) + "/sub/c.txt").c_str(), &st), 0);
      EXPECT_EQ(st.st_ino, unchanged[i]) << "client " << i << ": an unchanged file was sent again";
    }
  }
  expect_server_clean();
}

TEST_F(Load, SixtyFourClientsOverTls) {
  TempDir keys;
  TestCerts certs;
  std::string error;
  if (!make_test_certs(keys.path(), &certs, &error)) GTEST_SKIP() << "no test certificates: " << error;
  start({"--tls", "--cert", certs.server.cert, "--key", certs.server.key, "--ca", certs.ca});
  const std::vector<std::vector<std::string>> modes = {{}, {"-c"}, {"-s"}, {"-M", "-m"}, {"-f"}};
  std::vector<std::vector<std::string>> argvs;
  for (int i = 0; i < CLIENTS; ++i) {
    make_tree(src(i), static_cast<std::uint32_t>(i));
    std::vector<std::string> flags = {"--tls",          "--cert", certs.client.cert, "--key",
                                      certs.client.key, "--ca",   certs.ca};
    const std::vector<std::string> &mode = modes[i % modes.size()];
    flags.insert(flags.end(), mode.begin(), mode.end());
    argvs.push_back(client_argv(flags, server->port(), src(i), "dst" + std::to_string(i)));
  }
  const std::vector<Outcome> out = run_at_once(argvs);
  for (int i = 0; i < CLIENTS; ++i) {
    const bool metadata = has_flag(modes[i % modes.size()], "-M");
    ASSERT_EQ(out[i].status, 0) << "client " << i << ": " << out[i].err << server->stderr_text();
    EXPECT_EQ(compare_trees(src(i), landed(i), metadata, metadata), "") << "client " << i;
  }
  expect_server_clean();
}

// Every client sends the same relative paths from a directory of its own,
// so all of them land on the same files beneath one destination.
TEST_F(Load, SixtyFourClientsWritingTheSamePathsLeaveOneWholeVersionOfEach) {
  start();
  const std::vector<std::string> names = {"a.txt", "sub/big.bin", "sub/mid.txt", "sub/deeper/z.txt"};
  // Contents of file f from client i: sizes differ, so a mix of two is
  // told apart from both, and the large one takes many writes.
  const auto contents = [](int i, std::size_t f) {
    const std::uint32_t seed = static_cast<std::uint32_t>(i * 16 + f);
    switch (f) {
      case 0:
        return "client " + std::to_string(i) + "\n";
      case 1:
        return random_bytes(256000 + static_cast<std::size_t>(i) * 1000, seed);
      case 2:
        return std::string(20000 + static_cast<std::size_t>(i), static_cast<char>('A' + i % 26));
      default:
        return random_bytes(static_cast<std::size_t>(i) + 1, seed);
    }
  };
  const std::vector<std::vector<std::string>> modes = {{}, {"-s"}, {"-m"}, {"-c"}, {"-M"}, {"-f"}, {"-m", "-s", "-c"}};
  std::vector<std::vector<std::string>> argvs;
  std::vector<std::string> cwds;
  for (int i = 0; i < CLIENTS; ++i) {
    const std::string cwd = tmp.sub("c" + std::to_string(i));
    for (std::size_t f = 0; f < names.size(); ++f) write_file(cwd + "/tree/" + names[f], contents(i, f));
    cwds.push_back(cwd);
    argvs.push_back(client_argv(modes[i % modes.size()], server->port(), "tree", "shared"));
  }
  const std::vector<Outcome> out = run_at_once(argvs, cwds);
  for (int i = 0; i < CLIENTS; ++i)
    EXPECT_EQ(out[i].status, 0) << "client " << i << ": " << out[i].err << server->stderr_text();

  const std::string got = root + "/shared/tree";
  for (std::size_t f = 0; f < names.size(); ++f) {
    const std::string text = read_file(got + "/" + names[f]);
    int versions = 0;
    for (int i = 0; i < CLIENTS; ++i) versions += text == contents(i, f);
    EXPECT_EQ(versions, 1) << names[f] << " (" << text.size() << " bytes) is no client's version";
  }
  // Only the files and their directories: no temporary left behind.
  EXPECT_EQ(tree_paths(got),
            (std::vector<std::string>{"a.txt", "sub", "sub/big.bin", "sub/deeper", "sub/deeper/z.txt", "sub/mid.txt"}));
  expect_server_clean();
}

}  // namespace
}  // namespace tarnwell::test
