// The names the client puts on the wire: every path it sends (record, check
// item, batch entry, manifest entry) is in one normal form, whatever form
// the source was typed in.

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarnwell::test
