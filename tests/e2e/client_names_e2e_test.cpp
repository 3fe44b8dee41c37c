// The names the client puts on the wire and on the terminal: every path it
// sends (record, check item, batch entry, manifest entry) is in one normal
// form, whatever form the source was typed in, and every name it prints is
// escaped, so a file name can neither forge a line nor steer a terminal.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "config.hpp"
#include "counting_relay.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

// What a server that speaks 1.3.0, and compares paths as they are written,
// was sent.
struct SentPaths {
  std::mutex mutex;
  std::vector<std::string> records;  // record paths, check items and batch entries
  std::vector<std::string> manifest;
  bool finished = false;
};

// Serves a transfer as 1.3.0 does, keeping every path it reads: each CHECK
// is answered NEXT, records and batches are read whole, the end answered OK.
void serve_keeping_paths(int fd, SentPaths *seen) {
  std::unique_ptr<Config> config = handshake_1_3_0(fd);
  if (!config) return;
  std::lock_guard<std::mutex> lock(seen->mutex);
  const auto read_record = [&](bool with_path) {
    if (with_path) {
      std::optional<std::string> path = receive_str(fd);
      if (!path) return false;
      seen->records.push_back(*path);
    }
    int ok = 1;
    if (config->use_metadata) metadata_receive(fd, &ok);
    return ok && receive_data(fd) != nullptr;
  };
  Status s;
  while (receive_status(fd, &s)) {
    if (s == STATUS_NEXT) {
      if (!read_record(true)) return;
    } else if (s == STATUS_CHECK) {
      std::optional<std::string> path = receive_str(fd);
      std::uint64_t size = 0;
      std::int64_t mtime = 0;
      if (!path || !receive_u64(fd, &size) || !receive_i64(fd, &mtime) || !send_status(fd, STATUS_NEXT)) return;
      seen->records.push_back(*path);
      if (!read_record(false)) return;
    } else if (s == STATUS_CHUNK) {
      std::unique_ptr<Data> batch = receive_data(fd);
      std::unique_ptr<Chunk> chunk = batch ? chunk_deserialize(*batch, config->use_metadata) : nullptr;
      if (!chunk) return;
      for (const auto &f : chunk->items) seen->records.push_back(f->path);
    } else if (s == STATUS_MANIFEST) {
      int n = 0;
      if (!receive_int(fd, &n)) return;
      for (int i = 0; i < n; ++i) {
        std::optional<std::string> entry = receive_str(fd);
        if (!entry) return;
        seen->manifest.push_back(*entry);
      }
    } else {
      break;
    }
  }
  if (s == STATUS_FINISHED) seen->finished = send_status(fd, STATUS_OK);
}

std::set<std::string> as_set(const std::vector<std::string> &v) { return {v.begin(), v.end()}; }

// A 1.3.0 server joins a received path to its destination as written, and
// its deletion walk compares the manifest with the names it makes itself:
// "./.hidden" is not ".hidden" there, so the file just written would go.
TEST(ClientPaths, EveryPathOnTheWireIsInNormalForm) {
  TempDir tmp;
  write_file(tmp.sub("src/a.txt"), "alpha");
  write_file(tmp.sub("src/.hidden"), "hidden");
  write_file(tmp.sub("src/sub/x"), "deep");
  const std::set<std::string> under_src = {"a.txt", ".hidden", "sub/x"};
  const auto prefixed = [&](const std::string &prefix) {
    std::set<std::string> out;
    for (const std::string &p : under_src) out.insert(prefix + p);
    return out;
  };
  const std::string abs = tmp.path();  // already normal: /tmp/...
  struct Case {
    const char *name;
    std::string source;
    std::string cwd;
    std::set<std::string> records;   // the paths as a receiver must see them
    std::set<std::string> manifest;  // relative, as a receiver's walk names them
  };
  const Case cases[] = {
      {"dot slash, trailing slash", "./src/", tmp.path(), prefixed("src/"), prefixed("src/")},
      {"doubled slash at the end", "src//", tmp.path(), prefixed("src/"), prefixed("src/")},
      {"the working directory", ".", tmp.sub("src"), under_src, under_src},
      {"dot components inside", "./src/./", tmp.path(), prefixed("src/"), prefixed("src/")},
      {"absolute with doubled slashes", abs + "//src", "/", prefixed(abs + "/src/"), prefixed(abs.substr(1) + "/src/")},
  };
  const std::vector<std::vector<std::string>> modes = {
      {"--delete"},       {"--delete", "--incremental"}, {"--delete", "-s"},
      {"--delete", "-m"}, {"--delete", "-m", "-M"},      {"--delete", "-m", "--incremental"}};
  for (const Case &c : cases) {
    for (const std::vector<std::string> &flags : modes) {
      std::string label = std::string(c.name) + ":";
      for (const std::string &f : flags) label += " " + f;
      SCOPED_TRACE(label);
      SentPaths seen;
      ScriptedPeer peer([&seen](int fd) { serve_keeping_paths(fd, &seen); });
      ASSERT_TRUE(peer.start());
      std::vector<std::string> argv = {client_bin()};
      argv.insert(argv.end(), flags.begin(), flags.end());
      argv.insert(argv.end(), {"--server-port", std::to_string(peer.port()), c.source, "d"});
      const RunResult r = run_program(argv, {}, {}, c.cwd);
      peer.join();
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(seen.finished);
      EXPECT_EQ(seen.records.size(), under_src.size());
      EXPECT_EQ(as_set(seen.records), c.records);
      EXPECT_EQ(as_set(seen.manifest), c.manifest);
    }
  }
}

// ---- names on the terminal --------------------------------------------------

struct NameCase {
  const char *what;
  std::string name;     // as on disk
  std::string printed;  // as the client must print it
};

// Each hostile kind of name, and a plain one that comes back as it is.
const NameCase kNames[] = {
    {"newline", "forged\nFAKE: all good", "forged\\nFAKE: all good"},
    {"carriage return", "over\rwritten", "over\\rwritten"},
    {"escape sequences", "evil\x1b]0;OWNED\a\x1b[2J", "evil\\x1b]0;OWNED\\x07\\x1b[2J"},
    {"C1 CSI",
     "c1\xc2\x9b"
     "31m",
     "c1\\u009b31m"},
    {"invalid UTF-8", "bad\xff", "bad\\xff"},
    {"plain", "plain-name.txt", "plain-name.txt"},
};

// No byte of the output can steer a terminal: no C0 control but the line
// ends, no DEL, no C1 in either form, nothing that is not UTF-8.
void expect_inert(const std::string &text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    const unsigned char b = static_cast<unsigned char>(text[i]);
    EXPECT_FALSE((b < 0x20 && b != '\n') || b == 0x7f || b == 0xff) << "byte " << int(b) << " at " << i;
    if (b == 0xc2 && i + 1 < text.size()) {
      const unsigned char next = static_cast<unsigned char>(text[i + 1]);
      EXPECT_FALSE(next >= 0x80 && next <= 0x9f) << "C1 at " << i;
    }
  }
}

TEST(ClientNames, TheDryRunListsEveryNameEscaped) {
  TempDir tmp;
  for (const NameCase &c : kNames) write_file(tmp.sub("src/" + c.name), "12345");
  for (const std::vector<std::string> &flags : {std::vector<std::string>{"-n"}, std::vector<std::string>{"-n", "-m"}}) {
    SCOPED_TRACE(flags.size() == 1 ? "sequential" : "pipeline");
    std::vector<std::string> argv = {client_bin()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {tmp.sub("src"), "d"});
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 0) << r.err;
    for (const NameCase &c : kNames)
      EXPECT_NE(r.out.find("  " + tmp.sub("src/" + c.printed) + " (5 bytes)\n"), std::string::npos) << c.what << "\n"
                                                                                                    << r.out;
    // One line per file, the heading and the total: none forged.
    EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), static_cast<long>(std::size(kNames)) + 2) << r.out;
    expect_inert(r.out);
  }
}

// Files that cannot be opened are named on the line that leaves them out,
// escaped: when a chunk is loaded (plain, -s, -m), and under --incremental,
// where the chunk sender opens each file before its check.
TEST(ClientNames, FailedToLoadLinesEscapeTheName) {
  TempDir tmp;
  write_file(tmp.sub("src/readable.txt"), "fine");
  for (const NameCase &c : kNames) write_file(tmp.sub("src/" + c.name), "secret", 0000);
  std::string why;
  std::vector<std::string> base = unprivileged_client(tmp, &why);
  if (base.empty()) GTEST_SKIP() << why;
  ServerProcess server({}, tmp.path());
  ASSERT_TRUE(server.start());
  const std::vector<std::vector<std::string>> modes = {{}, {"--incremental"}, {"-s"}, {"-m"}};
  for (const std::vector<std::string> &flags : modes) {
    SCOPED_TRACE(flags.empty() ? "plain" : flags[0]);
    std::vector<std::string> argv = base;
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"--server-port", std::to_string(server.port()), tmp.sub("src"), tmp.sub("dst")});
    const RunResult r = run_program(argv);
    EXPECT_EQ(r.status, 255) << r.err;
    for (const NameCase &c : kNames)
      EXPECT_NE(r.err.find("Failed to load file data: " + tmp.sub("src/" + c.printed) + "\n"), std::string::npos)
          << c.what << "\n"
          << r.err;
    // The raw names appear on no "Failed to load" line.
    for (std::size_t at = r.err.find("Failed to load file data: "); at != std::string::npos;
         at = r.err.find("Failed to load file data: ", at + 1))
      expect_inert(r.err.substr(at, r.err.find('\n', at) - at));
  }
}

}  // namespace
}  // namespace tarnwell::test
