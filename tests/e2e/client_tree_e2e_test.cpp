// The sending side of the tree extension, against stand-in servers built
// here from the framing primitives: one that speaks 1.3.0 only, and one
// that takes every tree extension and records what arrives. What the
// client sends under -l, -H and --mirror (entries, their order, their
// bytes), what it refuses, and that without those options nothing changes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>
#include <algorithm>
#include <atomic>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config.hpp"
#include "counting_relay.hpp"
#include "extensions.hpp"
#include "manifest_index.hpp"
#include "metadata.hpp"
#include "protocol.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell::test {
namespace {

// One item as the stand-in read it.
struct Item {
  Status status = STATUS_OK;
  std::uint32_t kind = 0;  // ENTRY only
  std::string path;
  std::string target;    // symbolic and hard links
  std::string contents;  // NEXT only
  std::optional<FileMetadata> metadata;
};

struct Recorded {
  bool accepted = false;     // the handshake was read and answered
  std::uint64_t chosen = 0;  // the set the client took (extensions only)
  std::vector<Item> items;   // in arrival order
  std::vector<std::string> manifest;
  // Attribute entries (-X), kept apart: each path with its count of
  // attributes and how many items had come before it.
  struct Attributes {
    std::string path;
    std::uint32_t count;
    std::size_t after;
  };
  std::vector<Attributes> attributes;
  bool finished = false;
  bool anything_after_handshake = false;
};

constexpr std::uint64_t mask_of(std::initializer_list<Capability> caps) {
  Capabilities c;
  for (Capability x : caps) c.add(x);
  return c.mask();
}
constexpr std::uint64_t ALL_TREE = mask_of({Capability::CheckBatch, Capability::Tree, Capability::Links,
                                            Capability::HardLinks, Capability::Sparse, Capability::Xattrs});

// Serves one transfer: answers the handshake OK as 1.3.0 does when served
// is nullopt, else STATUS_EXTENSIONS with the set served; then reads every
// item (records uncompressed) until FINISHED, which it answers OK.
void serve(int fd, std::optional<std::uint64_t> served, Recorded *seen) {
  std::unique_ptr<Config> config = handshake_1_3_0(fd, nullptr, served ? STATUS_EXTENSIONS : STATUS_OK);
  if (!config) return;
  if (served && (!send_u64(fd, *served) || !io_flush(fd) || !receive_u64(fd, &seen->chosen))) return;
  seen->accepted = true;
  const auto read_metadata = [&](Item &item) {
    if (!config->use_metadata) return true;
    int ok = 1;
    std::unique_ptr<FileMetadata> m = metadata_receive(fd, &ok);
    if (!ok) return false;
    if (m) item.metadata = *m;
    return true;
  };
  Status s;
  while (receive_status(fd, &s)) {
    seen->anything_after_handshake = true;
    Item item;
    item.status = s;
    if (s == STATUS_NEXT) {
      std::optional<std::string> path = receive_str(fd);
      if (!path) return;
      item.path = *path;
      if (!read_metadata(item)) return;
      std::unique_ptr<Data> payload = receive_data(fd);
      if (!payload) return;
      item.contents.assign(reinterpret_cast<const char *>(payload->bytes()), payload->size);
    } else if (s == STATUS_ENTRY) {
      std::optional<std::string> path;
      if (!receive_u32(fd, &item.kind) || !(path = receive_str(fd))) return;
      item.path = *path;
      if (item.kind == 6) {  // attributes
        std::uint32_t count = 0;
        if (!receive_u32(fd, &count)) return;
        for (std::uint32_t k = 0; k < 2 * count; ++k)
          if (!receive_str(fd)) return;
        seen->attributes.push_back({item.path, count, seen->items.size()});
        continue;
      }
      if (!read_metadata(item)) return;
      if (item.kind == 2 || item.kind == 3) {
        std::optional<std::string> target = receive_str(fd);
        if (!target) return;
        item.target = *target;
      }
    } else if (s == STATUS_CHUNK) {
      // A batch of regular files (-s), kept whole.
      std::unique_ptr<Data> batch = receive_data(fd);
      if (!batch) return;
      item.contents.assign(reinterpret_cast<const char *>(batch->bytes()), batch->size);
    } else if (s == STATUS_MANIFEST) {
      int n = 0;
      if (!receive_int(fd, &n)) return;
      for (int i = 0; i < n; ++i) {
        std::optional<std::string> entry = receive_str(fd);
        if (!entry) return;
        seen->manifest.push_back(*entry);
      }
      continue;
    } else if (s == STATUS_FINISHED) {
      seen->finished = send_status(fd, STATUS_OK);
      return;
    } else {
      return;  // not read here: the test sees it missing
    }
    seen->items.push_back(std::move(item));
  }
}

// Runs the client against a stand-in; *seen is what it recorded.
RunResult run_against(std::optional<std::uint64_t> served, const std::vector<std::string> &flags, const Site &site,
                      Recorded *seen, std::string *client_bytes = nullptr) {
  ScriptedPeer peer([&](int fd) { serve(fd, served, seen); });
  EXPECT_TRUE(peer.start());
  CountingRelay relay(peer.port());
  EXPECT_TRUE(relay.start());
  relay.keep_client_bytes(1 << 20);
  const RunResult r = run_client(flags, relay.port(), site.src, site.dst);
  peer.join();
  if (client_bytes) *client_bytes = relay.client_bytes();
  return r;
}

std::string summary(const Item &i) {
  switch (i.status) {
    case STATUS_NEXT:
      return "file " + i.path;
    case STATUS_CHUNK:
      return "batch";
    case STATUS_ENTRY:
      return (i.kind == 1   ? "dir "
              : i.kind == 2 ? "symlink "
                            : "hardlink ") +
             i.path + (i.target.empty() ? "" : " -> " + i.target);
    default:
      return "?";
  }
}

std::vector<std::string> summaries(const Recorded &r) {
  std::vector<std::string> out;
  for (const Item &i : r.items) out.push_back(summary(i));
  return out;
}

// ---- refusal against a server without the extension ------------------------

// Each tree option, against a 1.3.0 server, ends the run before any file:
// status 1, one line naming the option, nothing after the handshake. The
// same with -m, and where no offer is made at all (save-to-disk off).
TEST(TreeClient, TreeOptionsAreRefusedByA130Server) {
  struct Case {
    std::vector<std::string> flags;
    const char *named;
    // What the server serves: nothing (1.3.0), or the tree without the
    // sparse files and attributes.
    std::optional<std::uint64_t> served = std::nullopt;
  };
  const std::uint64_t older =
      mask_of({Capability::CheckBatch, Capability::Tree, Capability::Links, Capability::HardLinks});
  const Case cases[] = {
      {{"-l"}, "--links"},
      {{"--links", "-m"}, "--links"},
      {{"-H"}, "--hard-links"},
      {{"-H", "-m"}, "--hard-links"},
      {{"--mirror"}, "--links"},
      {{"--mirror", "-m", "-s"}, "--links"},
      {{"-S"}, "--sparse"},
      {{"--sparse", "-m"}, "--sparse"},
      {{"-X"}, "--xattrs"},
      {{"--xattrs", "-m", "-c"}, "--xattrs"},
      {{"-S"}, "--sparse", older},
      {{"-X", "-l"}, "--xattrs", older},
      {{"--mirror"}, "--sparse", older},
      {{"--mirror", "-m"}, "--sparse", older},
  };
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &f : c.flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Site site;
    write_file(site.src + "/a.txt", "alpha");
    Recorded seen;
    const RunResult r = run_against(c.served, c.flags, site, &seen);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err, std::string("Error: ") + c.named +
                         " needs a server that takes the extensions of this version, and this one does not; "
                         "nothing was sent\n");
    EXPECT_TRUE(seen.accepted);
    EXPECT_FALSE(seen.anything_after_handshake);
  }
}

TEST(TreeClient, WithoutSaveToDiskThereIsNoOfferAndTheOptionIsRefused) {
  Site site;
  write_file(site.src + "/a.txt", "alpha");
  Recorded seen;
  ScriptedPeer peer([&](int fd) { serve(fd, std::nullopt, &seen); });
  ASSERT_TRUE(peer.start());
  CountingRelay relay(peer.port());
  ASSERT_TRUE(relay.start());
  relay.keep_client_bytes(4096);
  const RunResult r = run_program({client_bin(), "-l", "--server-port", std::to_string(relay.port()), "--source-dir",
                                   site.src, "--dest-dir", site.dst},
                                  {"-TARNWELL_SAVE_TO_DISK"});
  peer.join();
  // save_to_disk 0: nothing offered, so nothing could be agreed.
  const std::size_t strings = 3 * 8 + std::string(PROTOCOL_VERSION).size() + site.src.size() + site.dst.size();
  EXPECT_EQ(relay.client_bytes().substr(strings, 4), Wire().i32(0).bytes());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err,
            "Error: --links needs a server that takes the extensions of this version, and this one does not; nothing "
            "was sent\n");
  EXPECT_FALSE(seen.anything_after_handshake);
}

// ---- what goes out in tree mode ---------------------------------------------

// A small tree with one of each kind; the special file is left out and
// counted in every mode.
void make_probe_tree(const Site &site) {
  write_file(site.src + "/d/f.txt", "in d");
  write_file(site.src + "/top.txt", "top");
  ASSERT_EQ(::mkdir((site.src + "/empty").c_str(), 0755), 0);
  ASSERT_EQ(::symlink("d/f.txt", (site.src + "/rel").c_str()), 0);
  ASSERT_EQ(::symlink("/nowhere/at/all", (site.src + "/dangling").c_str()), 0);
  ASSERT_EQ(::link((site.src + "/top.txt").c_str(), (site.src + "/d/again.txt").c_str()), 0);
  ASSERT_EQ(::mkfifo((site.src + "/fifo").c_str(), 0644), 0);
}

// Under --mirror, one chunk goes out as: its directories and links in scan
// order, its regular files, then its hard links; every directory before
// anything beneath it, and each hard link after the first name it names.
TEST(TreeClient, MirrorSendsEntriesAroundTheFilesInOrder) {
  struct Case {
    std::vector<std::string> flags;
    bool one_chunk;  // the sequential walk puts this small tree in one chunk
  };
  const Case cases[] = {
      {{"--mirror"}, true}, {{"--mirror", "-s"}, true}, {{"--mirror", "-m"}, false}, {{"--mirror", "--delete"}, true}};
  for (const Case &c : cases) {
    std::string joined;
    for (const auto &f : c.flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Site site;
    make_probe_tree(site);
    Recorded seen;
    const RunResult r = run_against(ALL_TREE, c.flags, site, &seen);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Note: 1 entry was skipped (special files: FIFOs, sockets, devices)\n");
    EXPECT_TRUE(seen.finished);
    EXPECT_EQ(seen.chosen, mask_of({Capability::Tree, Capability::Links, Capability::HardLinks, Capability::Sparse,
                                    Capability::Xattrs}));

    const std::string s = site.src;
    // -s sends its regular files as a batch the stand-in does not read.
    if (joined.find("-s") != std::string::npos) {
      std::vector<std::string> got = summaries(seen);
      std::sort(got.begin(), got.end());
      EXPECT_EQ(got, (std::vector<std::string>{"batch", "dir " + s, "dir " + s + "/d", "dir " + s + "/empty",
                                               "hardlink " + s + "/d/again.txt -> " + s + "/top.txt",
                                               "symlink " + s + "/dangling -> /nowhere/at/all",
                                               "symlink " + s + "/rel -> d/f.txt"}));
      // The batch between the entries and the hard link.
      EXPECT_EQ(summary(seen.items[5]), "batch");
      EXPECT_EQ(seen.items[6].kind, 3u);
      continue;
    }
    std::vector<std::string> got = summaries(seen);
    std::set<std::string> all(got.begin(), got.end());
    const std::string hard = "hardlink " + s + "/d/again.txt -> " + s + "/top.txt";
    const std::string hard_other = "hardlink " + s + "/top.txt -> " + s + "/d/again.txt";
    EXPECT_EQ(all.size(), got.size()) << "an item went twice";
    // The source directory goes as an entry of its own, first.
    EXPECT_EQ(summary(seen.items[0]), "dir " + s);
    EXPECT_EQ(all.count("dir " + s + "/d") + all.count("dir " + s + "/empty"), 2u);
    EXPECT_EQ(all.count("symlink " + s + "/rel -> d/f.txt"), 1u);
    EXPECT_EQ(all.count("symlink " + s + "/dangling -> /nowhere/at/all"), 1u);
    EXPECT_EQ(all.count("file " + s + "/d/f.txt"), 1u);
    EXPECT_EQ(all.count(hard) + all.count(hard_other), 1u);
    EXPECT_EQ(all.size(), 8u);
    // The first name's contents, once; the other name carries none.
    for (const Item &i : seen.items) {
      if (i.status == STATUS_NEXT && (i.path == s + "/top.txt" || i.path == s + "/d/again.txt")) {
        EXPECT_EQ(i.contents, "top");
      }
    }
    // Order: a directory before what is beneath it, a first name before its hard link.
    std::map<std::string, std::size_t> at;
    for (std::size_t k = 0; k < seen.items.size(); ++k) at[seen.items[k].path] = k;
    EXPECT_LT(at[s + "/d"], at[s + "/d/f.txt"]);
    for (const Item &i : seen.items) {
      if (i.kind == 3) {
        EXPECT_LT(at[i.target], at[i.path]);
      }
    }
    if (c.one_chunk) {
      // dir/symlink entries, then files, then hard links: the kinds never go back.
      const auto rank = [](const Item &i) { return i.status == STATUS_NEXT ? 1 : i.kind == 3 ? 2 : 0; };
      for (std::size_t k = 1; k < seen.items.size(); ++k)
        EXPECT_LE(rank(seen.items[k - 1]), rank(seen.items[k])) << summary(seen.items[k]);
      // Last, the directories' attributes, an empty list for each: the
      // receiver may hold others there already. Files without any have none.
      ASSERT_EQ(seen.attributes.size(), 3u);
      for (const auto &a : seen.attributes) {
        EXPECT_TRUE(a.path == s || a.path == s + "/d" || a.path == s + "/empty") << a.path;
        EXPECT_EQ(a.count, 0u) << a.path;
        EXPECT_EQ(a.after, seen.items.size()) << a.path;
      }
    }
    if (joined.find("--delete") != std::string::npos) {
      // The manifest names the entries too, so that deletion keeps them.
      std::set<std::string> named(seen.manifest.begin(), seen.manifest.end());
      for (const char *p : {"", "/d", "/empty", "/rel", "/dangling", "/d/again.txt", "/top.txt", "/d/f.txt"})
        EXPECT_EQ(named.count(manifest_entry(s + p)), 1u) << p;
      EXPECT_EQ(named.size(), 8u);
    }
  }
}

// The entries' fields as they go out under -l -M: the kind, the path in
// normal form, the entry's own metadata (never its target's), the link's
// text verbatim.
TEST(TreeClient, EntriesCarryTheirOwnMetadataAndTheLinkTextVerbatim) {
  Site site;
  write_file(site.src + "/sub/inner.txt", "x");
  ASSERT_EQ(::chmod((site.src + "/sub").c_str(), 0710), 0);
  set_mtime(site.src + "/sub", 1500000000, 123);
  const std::string text = "./sub//../sub/inner.txt";
  ASSERT_EQ(::symlink(text.c_str(), (site.src + "/link").c_str()), 0);
  const timespec times[2] = {{0, UTIME_OMIT}, {1400000000, 456}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (site.src + "/link").c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  Recorded seen;
  const RunResult r = run_against(ALL_TREE, {"-l", "-M"}, site, &seen);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(seen.chosen, mask_of({Capability::Tree, Capability::Links}));
  ASSERT_EQ(seen.items.size(), 4u);
  std::map<std::string, const Item *> by_path;
  for (const Item &i : seen.items) by_path[i.path] = &i;
  const Item *dir = by_path[site.src + "/sub"];
  const Item *link = by_path[site.src + "/link"];
  ASSERT_TRUE(dir && link);
  EXPECT_EQ(dir->status, STATUS_ENTRY);
  EXPECT_EQ(dir->kind, 1u);
  ASSERT_TRUE(dir->metadata);
  EXPECT_EQ(dir->metadata->mode, S_IFDIR | 0710u);
  EXPECT_EQ(dir->metadata->uid, ::getuid());
  EXPECT_EQ(dir->metadata->mtime_sec, 1500000000);
  EXPECT_EQ(dir->metadata->mtime_nsec, 123);
  EXPECT_EQ(link->kind, 2u);
  EXPECT_EQ(link->target, text);
  ASSERT_TRUE(link->metadata);
  EXPECT_TRUE(S_ISLNK(link->metadata->mode));
  EXPECT_EQ(link->metadata->mtime_sec, 1400000000);
  EXPECT_EQ(link->metadata->mtime_nsec, 456);
  EXPECT_EQ(seen.items[3].path, site.src + "/sub/inner.txt");
  // The source directory's own entry, first, with its own metadata.
  EXPECT_EQ(seen.items[0].path, site.src);
  EXPECT_EQ(seen.items[0].kind, 1u);
  ASSERT_TRUE(seen.items[0].metadata);
  EXPECT_TRUE(S_ISDIR(seen.items[0].metadata->mode));
}

// -H alone: directories are entries, and a link is neither followed nor
// sent; it is counted, and the line names --links.
TEST(TreeClient, HardLinksAloneLeaveSymbolicLinksOutAndSaySo) {
  Site site;
  write_file(site.tmp.sub("outside/secret.txt"), "SECRET");
  write_file(site.src + "/a.txt", "alpha");
  ASSERT_EQ(::symlink(site.tmp.sub("outside").c_str(), (site.src + "/out").c_str()), 0);
  ASSERT_EQ(::symlink(site.tmp.sub("outside/secret.txt").c_str(), (site.src + "/s").c_str()), 0);
  Recorded seen;
  std::string bytes;
  const RunResult r = run_against(ALL_TREE, {"-H", "--stats"}, site, &seen, &bytes);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Note: 2 entries were skipped (links, special files); --links or --mirror sends links as links\n");
  EXPECT_NE(r.out.find(", 2 left out\n"), std::string::npos) << r.out;
  EXPECT_EQ(summaries(seen), (std::vector<std::string>{"dir " + site.src, "file " + site.src + "/a.txt"}));
  EXPECT_EQ(bytes.find("SECRET"), std::string::npos);
}

// Without the tree options the client sends, to a server that takes every
// extension, the very bytes it sends to a 1.3.0 server, apart from the set
// it answers with (empty); and those are the records of 1.3.0, with
// nothing for directories, links that lead nowhere or special files.
TEST(TreeClient, WithoutTreeOptionsTheStreamIsThatOf130) {
  const std::vector<std::vector<std::string>> flag_sets = {{}, {"-M"}, {"--delete"}, {"-s"}, {"-m"}};
  for (const auto &flags : flag_sets) {
    std::string joined;
    for (const auto &f : flags) joined += f + " ";
    SCOPED_TRACE(joined);
    Site site;
    write_file(site.src + "/a.txt", "alpha");
    write_file(site.src + "/sub/b.txt", "beta");
    set_mtime(site.src + "/a.txt", 1500000000, 0);
    set_mtime(site.src + "/sub/b.txt", 1500000000, 0);
    ASSERT_EQ(::mkdir((site.src + "/empty").c_str(), 0755), 0);
    ASSERT_EQ(::symlink("nowhere", (site.src + "/dangling").c_str()), 0);
    Recorded old_seen, new_seen;
    std::string old_bytes, new_bytes;
    const RunResult a = run_against(std::nullopt, flags, site, &old_seen, &old_bytes);
    const RunResult b = run_against(ALL_TREE, flags, site, &new_seen, &new_bytes);
    EXPECT_EQ(a.status, 0) << a.err;
    EXPECT_EQ(b.status, 0) << b.err;
    EXPECT_EQ(new_seen.chosen, 0u);
    // The handshake: three strings and fixed fields, the offer in save_to_disk.
    const std::size_t strings = 3 * 8 + std::string(PROTOCOL_VERSION).size() + site.src.size() + site.dst.size();
    const std::size_t handshake_size = strings + 6 * 4 + 8 + 4 * 4 + 4 + 8;
    ASSERT_GT(old_bytes.size(), handshake_size);
    EXPECT_EQ(old_bytes.substr(strings, 4), Wire().i32(EXTENSIONS_OFFER).bytes());
    EXPECT_EQ(new_bytes,
              old_bytes.substr(0, handshake_size) + Wire().u64(0).bytes() + old_bytes.substr(handshake_size));
    if (flags.empty()) {
      Wire items;
      items.status(STATUS_NEXT).str(site.src + "/a.txt").str("alpha");
      items.status(STATUS_NEXT).str(site.src + "/sub/b.txt").str("beta");
      items.status(STATUS_FINISHED);
      EXPECT_EQ(old_bytes.substr(handshake_size), items.bytes());
    }
  }
}

// A thread flips a source directory between a directory and a link to a
// tree outside while --links scans run, sequential and -m: whatever the
// walk meets, no byte from outside is sent.
TEST(TreeClient, ARaceCannotLeadTheWalkOutOfTheSource) {
  Site site;
  const std::string secret = "OUTSIDE-SECRET-BYTES";
  for (int i = 0; i < 40; ++i) {
    write_file(site.tmp.sub("outside/f" + std::to_string(i)), secret);
    write_file(site.tmp.sub("outside/deep/g" + std::to_string(i)), secret);
    write_file(site.src + "/sub/f" + std::to_string(i), "inside");
    write_file(site.src + "/sub/deep/g" + std::to_string(i), "inside");
  }
  const std::string sub = site.src + "/sub";
  const std::string held = site.tmp.sub("held");
  const std::string outside = site.tmp.sub("outside");
  std::atomic<bool> stop{false};
  std::atomic<long> flips{0};
  std::thread flipper([&] {
    while (!stop.load()) {
      if (::rename(sub.c_str(), held.c_str()) != 0) continue;
      if (::symlink(outside.c_str(), sub.c_str()) == 0) ::unlink(sub.c_str());
      ::rename(held.c_str(), sub.c_str());
      ++flips;
    }
  });
  for (const char *mode : {"", "-m"}) {
    for (int run = 0; run < 15; ++run) {
      SCOPED_TRACE(std::string(mode) + " run " + std::to_string(run));
      std::vector<std::string> flags = {"--links"};
      if (*mode) flags.push_back(mode);
      Recorded seen;
      std::string bytes;
      (void)run_against(ALL_TREE, flags, site, &seen, &bytes);
      EXPECT_EQ(bytes.find(secret), std::string::npos);
      for (const Item &i : seen.items) EXPECT_NE(i.contents, secret) << i.path;
    }
  }
  stop = true;
  flipper.join();
  EXPECT_GT(flips.load(), 0);
}

// The default mode's walk is unchanged, but what it skipped is said: one
// line naming --links/--mirror, counted as left out under --stats, with the
// exit status of a run that sent everything it took.
TEST(TreeClient, TheDefaultModeSaysWhatItSkipped) {
  for (const char *mode : {"", "-m"}) {
    SCOPED_TRACE(mode);
    Site site;
    write_file(site.src + "/a.txt", "alpha");
    ASSERT_EQ(::symlink("nowhere", (site.src + "/dangling").c_str()), 0);
    ASSERT_EQ(::mkfifo((site.src + "/fifo").c_str(), 0644), 0);
    std::vector<std::string> flags = {"--stats"};
    if (*mode) flags.push_back(mode);
    Recorded seen;
    const RunResult r = run_against(std::nullopt, flags, site, &seen);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "Note: 2 entries were skipped (links that lead nowhere, special files); --links or --mirror sends links "
              "as links\n");
    EXPECT_NE(r.out.find("  files:    1 scanned, 1 sent whole, 0 sent as delta, 0 unchanged, 2 left out\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(summaries(seen), (std::vector<std::string>{"file " + site.src + "/a.txt"}));
  }
}

}  // namespace
}  // namespace tarnwell::test
