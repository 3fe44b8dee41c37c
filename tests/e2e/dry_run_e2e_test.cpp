// The dry run that asks the server, end to end: against a receiver with
// changed, new, unchanged and extra files it lists exactly the changed, new
// and extra ones, in either form, from either driver, and the receiver is
// byte for byte what it was; a client that sends a file in a dry run anyway
// is refused and nothing is written.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "confined_site.hpp"
#include "extensions.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

// Every entry below root with what a change would touch: its kind, mode,
// owner, size, modification time and, for a file, its bytes.
std::map<std::string, std::string> snapshot(const std::string &root) {
  std::map<std::string, std::string> out;
  for (const std::string &rel : tree_paths(root)) {
    const std::string path = root + "/" + rel;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    std::ostringstream s;
    s << std::oct << st.st_mode << std::dec << ' ' << st.st_uid << ':' << st.st_gid << ' ' << st.st_size << ' '
      << st.st_mtim.tv_sec << '.' << st.st_mtim.tv_nsec;
    if (S_ISREG(st.st_mode)) s << ' ' << read_file(path);
    out[rel] = s.str();
  }
  return out;
}

std::vector<std::string> sorted_lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  return lines;
}

// A server confined to tmp/srv; the client runs in tmp/work and sends
// "src" to "dst", so the tree lands in srv/dst/src.
class DryRunE2E : public ConfinedSite {
 protected:
  void SetUp() override {
    ConfinedSite::SetUp();
    if (HasFatalFailure()) return;
    prepare();
  }

  // A first copy, then the source moves on from it.
  void prepare() {
    remove_tree(work() + "/src");
    remove_tree(srv() + "/dst");
    write_file(source("same.txt"), "unchanged");
    write_file(source("changed.txt"), "the old contents, long enough for a delta block or two");
    write_file(source("mode.txt"), "only its mode changes");
    write_file(source("sub/deep.txt"), "unchanged too");
    const RunResult first = client({"--mirror", "--incremental"});
    ASSERT_EQ(first.status, 0) << first.err;
    // Then the source moves on: one file changed, one new, one whose mode
    // alone changed; the receiver holds one the source never had.
    write_file(source("changed.txt"), "the new contents, long enough for a delta block or two!");
    set_mtime(source("changed.txt"), 1600000000, 0);
    write_file(source("sub/new.txt"), "new");
    ASSERT_EQ(::chmod(source("mode.txt").c_str(), 0600), 0);
    write_file(srv() + "/dst/src/extra.txt", "only on the receiver");
  }
};

TEST_F(DryRunE2E, ListsExactlyWhatWouldChangeAndChangesNothing) {
  const std::size_t changed = std::string("the new contents, long enough for a delta block or two!").size();
  const std::string changed_line = "  src/changed.txt (" + std::to_string(changed) + " bytes)";
  const struct {
    const char *name;
    std::vector<std::string> flags;
    std::vector<std::string> listed;  // in any order
  } cases[] = {
      {"listing",
       {"-n", "--incremental", "--delete"},
       {"  src/sub/new.txt (3 bytes)", changed_line, "Dry run: files to be transferred", "Total: 2 files, 0.0 MB",
        "deleting src/extra.txt"}},
      {"itemized",
       {"-n", "-i", "--incremental", "--delete"},
       {"deleting src/extra.txt", "send src/changed.txt", "send src/sub/new.txt"}},
      {"itemized, delta",
       {"-n", "-i", "--incremental", "--delta", "--delete"},
       {"deleting src/extra.txt", "delta src/changed.txt", "send src/sub/new.txt"}},
      {"itemized, threaded",
       {"-n", "-i", "-m", "--incremental", "--delete"},
       {"deleting src/extra.txt", "send src/changed.txt", "send src/sub/new.txt"}},
      // The mode travels in the check only with the tree.
      {"itemized, mirror",
       {"-n", "-i", "--mirror", "--incremental", "--delete"},
       {"deleting src/extra.txt", "meta src/mode.txt", "send src/changed.txt", "send src/sub/new.txt"}},
      {"itemized, checks only", {"-n", "-i", "--incremental"}, {"send src/changed.txt", "send src/sub/new.txt"}},
      // Without checks every file would go whole.
      {"itemized, deletion only",
       {"-n", "-i", "--delete"},
       {"deleting src/extra.txt", "send src/changed.txt", "send src/mode.txt", "send src/same.txt",
        "send src/sub/deep.txt", "send src/sub/new.txt"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = snapshot(srv());
    const RunResult r = client(c.flags);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> listed = c.listed;
    std::sort(listed.begin(), listed.end());
    EXPECT_EQ(sorted_lines(r.out), listed) << r.out;
    EXPECT_EQ(snapshot(srv()), before);
  }
  const std::string log = server_->stderr_text();
  EXPECT_NE(log.find("Dry run: nothing is written or deleted"), std::string::npos) << log;
  EXPECT_NE(log.find("  Would delete: src/extra.txt\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("Deleted:"), std::string::npos) << log;
}

// A transfer under -i lists what it sends in the codes of the dry run
// before it, line for line; a dry run after it lists nothing.
TEST_F(DryRunE2E, ATransferListsWhatItsDryRunSaid) {
  const struct {
    const char *name;
    std::vector<std::string> flags;
  } cases[] = {
      {"checked, deleting", {"--incremental", "--delete"}},
      {"threaded", {"-m", "--incremental", "--delete"}},
      {"mirror", {"--mirror", "--incremental", "--delete"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    prepare();
    if (HasFatalFailure()) return;
    std::vector<std::string> dry = {"-n", "-i"}, real = {"-i"};
    dry.insert(dry.end(), c.flags.begin(), c.flags.end());
    real.insert(real.end(), c.flags.begin(), c.flags.end());
    const RunResult preview = client(dry);
    ASSERT_EQ(preview.status, 0) << preview.err;
    EXPECT_FALSE(preview.out.empty());
    const RunResult done = client(real);
    ASSERT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(sorted_lines(done.out), sorted_lines(preview.out)) << done.out;
    const RunResult again = client(dry);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.out, "");
  }
}

// A client that agreed on the dry run and sends a file all the same is
// answered ERROR, and the file is not written.
TEST_F(DryRunE2E, AFileSentInADryRunIsRefused) {
  Handshake h;
  h.send_directory = "src";
  h.receive_directory = "dst";
  h.save_to_disk = EXTENSIONS_OFFER;
  Capabilities chosen;
  chosen.add(Capability::DryRun);
  Wire w = handshake(h);
  w.u64(chosen.mask());
  w.status(STATUS_NEXT).str("planted.txt").str("must not land");
  w.status(STATUS_FINISHED);
  const int fd = connect_loopback(server_->port());
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, w.bytes().data(), w.bytes().size()), static_cast<ssize_t>(w.bytes().size()));
  ::shutdown(fd, SHUT_WR);
  const std::vector<std::uint8_t> got = drain_fd(fd);
  ::close(fd);
  const std::string expected =
      answers({STATUS_EXTENSIONS}) + le64(extensions_served().mask()) + answers({STATUS_ERROR});
  EXPECT_EQ(std::string(got.begin(), got.end()), expected);
  EXPECT_FALSE(path_exists(srv() + "/dst/planted.txt"));
  EXPECT_NE(server_->stderr_text().find("Refusing status 3 in a dry run"), std::string::npos) << server_->stderr_text();
}

}  // namespace
}  // namespace tarnwell::test
