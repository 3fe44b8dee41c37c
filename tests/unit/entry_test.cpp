// The ENTRY item: its one writer's bytes, and the reader against a hostile
// peer over a socketpair, with a real store in a temporary directory.
#include "entry.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "extensions.hpp"
#include "protocol.hpp"
#include "store.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::TempDir;
using test::Wire;
using test::write_file;

using Pair = test::SocketPair;

// Every path beneath dir with what it is: a file's bytes, a link's text,
// "dir"; links never followed.
std::map<std::string, std::string> snapshot(const std::string &dir) {
  // The map is keyed by the path relative to dir, so two snapshots compare with one ==, and an
  // added, removed or renamed entry shows up as well as a changed one.
  std::map<std::string, std::string> out;
  namespace fs = std::filesystem;
  // By default this iterator doesn't descend through links to directories, so "ln" in the tests
  // below is one entry and the tree it names stays out of the root's snapshot.
  for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), dir).string();
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    // Mode, modification time and link count go in front of the content. A chmod, a touched time
    // or a new hard link to a file therefore changes the snapshot even where the bytes stay the
    // same.
    std::string what =
        std::to_string(st.st_mode) + " " + std::to_string(st.st_mtim.tv_sec) + " " + std::to_string(st.st_nlink) + " ";
    if (S_ISLNK(st.st_mode)) {
      what += "-> " + fs::read_symlink(it->path()).string();
    } else if (S_ISREG(st.st_mode)) {
      what += test::read_file(it->path().string());
    } else {
      what += "dir";
    }
    out[rel] = what;
  }
  return out;
}

// The widest set the tests here agree on. A test of a missing agreement starts from a smaller set,
// or takes one capability out of this one.
Capabilities all_tree() {
  Capabilities c;
  for (Capability k :
       {Capability::Tree, Capability::Links, Capability::HardLinks, Capability::Sparse, Capability::Xattrs})
    c.add(k);
  return c;
}

// One ENTRY after its status, as a peer may send it.
Wire entry(std::uint32_t kind, std::string_view path, std::optional<std::string_view> target = std::nullopt) {
  // The status is left out because entry_receive_to_store begins reading at the kind.
  Wire w;
  w.u32(kind).str(path);
  // With no target the field is absent altogether, whereas an empty target would still write its
  // length. Where metadata is sent it lies between path and target, so those tests leave the
  // target out here and append it after the metadata.
  if (target) w.str(*target);
  return w;
}

// The kinds as numbers on the wire, written out so that a renumbering in the code under test fails
// here. Number 4, the metadata-only entry, is missing from this list and is checked in the first
// test.
constexpr std::uint32_t DIR = 1, LINK = 2, HARD = 3, SPARSE = 5, XATTRS = 6;

// Reads one entry from bytes with the transfer's agreed set; the rest of
// bytes, after the entry, is left unread in *rest.
Receipt receive(const std::string &bytes, Capabilities agreed, Store &store, bool use_metadata = false,
                std::string *rest = nullptr) {
  Pair p;
  // Writing needs its own thread: an entry such as the 2 MiB sparse one can be larger than the
  // socket's buffers, and a write on this thread would then block before the reader had started.
  // Shutting down the sending side gives the reader an end of stream, so a cut entry fails instead
  // of waiting for more, and the loop that drains the rest comes to an end.
  std::thread writer([&] {
    const bool sent = write_fd_all(p.a, reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size());
    EXPECT_TRUE(sent);
    ::shutdown(p.a, SHUT_WR);
  });
  // Nothing is negotiated here. The agreed set and the metadata flag go straight into the Config,
  // so a test can pair any bytes with any agreement.
  Config config;
  config.agreed = agreed;
  config.use_metadata = use_metadata;
  config.save_to_disk = true;
  const Receipt r = entry_receive_to_store(p.b, config, store);
  // The join comes before the drain, so whatever a refused entry leaves unread has to fit in the
  // socket's buffers. A case that leaves much more behind would keep the writer blocked and this
  // join waiting.
  writer.join();
  if (rest) {
    rest->clear();
    char buf[256];
    ssize_t n;
    while ((n = ::read(p.b, buf, sizeof buf)) > 0) rest->append(buf, static_cast<std::size_t>(n));
  }
  return r;
}

TEST(EntrySend, TheBytesOfEachKind) {
  struct Case {
    FileKind kind;
    const char *target;
    bool metadata;
    std::string want;
  };
  // The same five values go into every File below, so the expected block and the sent one match
  // number for number.
  const std::string meta = Wire().metadata(040755, 1, 2, 3, 4).bytes();
  // The rows fix the field order: status, kind, path, metadata if asked for, then the target. The
  // hard link row has both optional parts and so shows that the target comes last; a directory has
  // no target field at all, not an empty one.
  const Case cases[] = {
      {FileKind::Directory, "", false, Wire().status(STATUS_ENTRY).u32(1).str("p").bytes()},
      {FileKind::Directory, "", true, Wire().status(STATUS_ENTRY).u32(1).str("p").bytes() + meta},
      {FileKind::Symlink, "../t", false, Wire().status(STATUS_ENTRY).u32(2).str("p").str("../t").bytes()},
      {FileKind::HardLink, "first", true,
       Wire().status(STATUS_ENTRY).u32(3).str("p").bytes() + meta + Wire().str("first").bytes()},
  };
  for (const Case &c : cases) {
    File f;
    f.path = "p";
    f.kind = c.kind;
    f.link_target = c.target;
    // Metadata is present in every case, even where none is expected on the wire, so it is the
    // flag given to entry_send that decides and not whether the File has any.
    f.metadata = std::make_unique<FileMetadata>(FileMetadata{040755, 1, 2, 3, 4});
    EXPECT_EQ(test::wire_bytes([&](int fd) { return entry_send(fd, f, c.metadata); }), c.want)
        << static_cast<int>(c.kind);
  }
  // A regular file's metadata alone: always with its metadata, never a target.
  File f;
  f.path = "p";
  // Set only to show that it has no effect: the expected bytes end with the metadata.
  f.link_target = "ignored";
  f.metadata = std::make_unique<FileMetadata>(FileMetadata{0100600, 1, 2, 3, 4});
  EXPECT_EQ(test::wire_bytes([&](int fd) { return entry_send_metadata_only(fd, f); }),
            Wire().status(STATUS_ENTRY).u32(4).str("p").metadata(0100600, 1, 2, 3, 4).bytes());
}

TEST(EntryReceive, EachKindIsMadeAndTheStreamStaysInStep) {
  TempDir tmp;
  const std::string root = tmp.sub("root");
  auto store = Store::open("", root);
  // Tracking is switched on before anything can become a link source; the hard link entry below is
  // accepted only for a file the store knows.
  store->track_hard_link_sources();
  write_file(root + "/first", "x");
  struct stat first {};
  // write_file goes round the store, and the next test refuses a link to a file planted that way.
  // What differs here is this stat_copy call, which comes before the hard link entry. It also
  // yields the inode that d/h is compared with at the end.
  ASSERT_TRUE(store->stat_copy("first", &first));
  // The owner is the user running the test, so setting it needs no privilege. The hard link entry
  // reuses this block, and the checks on d/h look at its inode alone.
  const std::string meta = Wire().metadata(040750, ::getuid(), ::getgid(), 1234567890, 0).bytes();
  const std::string lmeta = Wire().metadata(0120777, ::getuid(), ::getgid(), 1234567891, 0).bytes();
  std::string rest;
  // No entry announces "d", so its parent directory has to be made along the way. The trailing
  // "next" catches a reader that takes one byte too many or too few.
  EXPECT_EQ(receive(entry(DIR, "d/e").bytes() + meta + "next", all_tree(), *store, true, &rest), Receipt::Written);
  EXPECT_EQ(rest, "next");
  // A target that points out of the root is accepted and stored as plain text. What the next test
  // refuses is writing beneath such a link, not the link itself.
  EXPECT_EQ(receive(entry(LINK, "d/l").bytes() + lmeta + Wire().str("../../anywhere").bytes() + "next", all_tree(),
                    *store, true, &rest),
            Receipt::Written);
  EXPECT_EQ(rest, "next");
  EXPECT_EQ(receive(entry(HARD, "d/h").bytes() + meta + Wire().str("first").bytes() + "next", all_tree(), *store, true,
                    &rest),
            Receipt::Written);
  EXPECT_EQ(rest, "next");
  // Creating entries in a directory moves its modification time, so directory modes and times are
  // only looked at once this call has finished them. It must report zero here.
  EXPECT_EQ(store->finish_directories(), 0u);
  struct stat st {};
  ASSERT_EQ(::lstat((root + "/d/e").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode, 040750u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567890);
  ASSERT_EQ(::lstat((root + "/d/l").c_str(), &st), 0);
  EXPECT_EQ(std::filesystem::read_symlink(root + "/d/l"), "../../anywhere");
  EXPECT_EQ(st.st_mtim.tv_sec, 1234567891);
  ASSERT_EQ(::lstat((root + "/d/h").c_str(), &st), 0);
  // An equal inode number is what tells a real hard link from a copy with the same bytes.
  EXPECT_EQ(st.st_ino, first.st_ino);
  // The longest targets allowed are taken.
  const std::string longest(MAX_LINK_TARGET, 'a');
  // This is the upper edge: 4095 bytes are taken here, and the next test has 4096 refused.
  EXPECT_EQ(receive(entry(LINK, "long", longest).bytes(), all_tree(), *store), Receipt::Written);
  EXPECT_EQ(std::filesystem::read_symlink(root + "/long"), longest);
  CaptureFd err;
  // 65536 bytes is within the limit for a hard link's target, so the answer is NotWritten; one
  // byte more is Failed in the next test.
  EXPECT_EQ(receive(entry(HARD, "deep", std::string(MAX_RECEIVED_PATH, 'a')).bytes(), all_tree(), *store),
            Receipt::NotWritten)
      << "read whole, then refused as no file this transfer wrote";
}

// What a hostile peer may send, and what it must come to: nothing changes
// outside the root, each refusal names the entry.
TEST(EntryReceive, AHostilePeerIsRefusedByNameAndNothingOutsideChanges) {
  Capabilities tree_only;
  tree_only.add(Capability::Tree);
  // Links without the tree, to show that a link entry needs both: its own capability is agreed
  // here and the entry is still refused.
  Capabilities links_only;
  links_only.add(Capability::Links);
  links_only.add(Capability::HardLinks);
  struct Case {
    const char *name;
    std::string bytes;
    Capabilities agreed;
    Receipt want;
    std::string line;  // in the log
  };
  // NotWritten means the entry was read to its end and the transfer can go on; Failed means the
  // reader stopped inside it, as for an unknown kind, an entry not agreed on or a target over the
  // limit. The last of these is judged by the announced length: "huge" claims 18446744073709551615
  // bytes and sends none of them, so the check has to come before any allocation or read. The NUL
  // case gives its length of 3 explicitly, since a plain literal would end at "a".
  const Case cases[] = {
      {"a directory under a received link", entry(DIR, "ln/sub").bytes(), all_tree(), Receipt::NotWritten,
       "Not written, a link is in the way: ln/sub\n"},
      {"a link under a received link", entry(LINK, "ln/secret", "x").bytes(), all_tree(), Receipt::NotWritten,
       "Not written, a link is in the way: ln/secret\n"},
      {"a hard link under a received link", entry(HARD, "ln/h", "mine").bytes(), all_tree(), Receipt::NotWritten,
       "Not written, a link is in the way: ln/h\n"},
      {"a hard link to ../outside", entry(HARD, "h", "../outside/secret").bytes(), all_tree(), Receipt::NotWritten,
       "Refusing a hard link h -> ../outside/secret: its first name is no path beneath the root\n"},
      {"a hard link to an absolute path", entry(HARD, "h", "/outside/secret").bytes(), all_tree(), Receipt::NotWritten,
       "Refusing a hard link h -> /outside/secret: its first name is no file this transfer wrote\n"},
      {"a hard link through a received link", entry(HARD, "h", "ln/secret").bytes(), all_tree(), Receipt::NotWritten,
       "Refusing a hard link h -> ln/secret: its first name is no file this transfer wrote\n"},
      {"a hard link to a file this transfer did not write", entry(HARD, "h", "planted").bytes(), all_tree(),
       Receipt::NotWritten, "Refusing a hard link h -> planted: its first name is no file this transfer wrote\n"},
      {"a directory for the root", entry(DIR, "/").bytes(), all_tree(), Receipt::NotWritten,
       "Refusing a directory entry for the root itself: /\n"},
      {"a directory that climbs", entry(DIR, "a/../../outside/new").bytes(), all_tree(), Receipt::NotWritten,
       "Refusing unsafe path: a/../../outside/new\n"},
      {"a link at a path that climbs", entry(LINK, "../outside/l", "x").bytes(), all_tree(), Receipt::NotWritten,
       "Refusing unsafe path: ../outside/l\n"},
      {"a link target with a NUL byte", entry(LINK, "nul", std::string("a\0b", 3)).bytes(), all_tree(),
       Receipt::NotWritten, "Refusing a link whose target is empty or holds a NUL byte: nul\n"},
      {"an overlong link target", entry(LINK, "big", std::string(MAX_LINK_TARGET + 1, 'a')).bytes(), all_tree(),
       Receipt::Failed, "Refusing a link target of 4096 bytes (at most 4095): big\n"},
      {"an overlong hard link target", Wire().u32(HARD).str("big").u64(MAX_RECEIVED_PATH + 1).bytes(), all_tree(),
       Receipt::Failed, "Refusing a link target of 65537 bytes (at most 65536): big\n"},
      {"a target announced beyond all memory", Wire().u32(LINK).str("huge").u64(~0ull).bytes(), all_tree(),
       Receipt::Failed, "Refusing a link target of 18446744073709551615 bytes (at most 4095): huge\n"},
      {"an unknown kind", entry(7, "k7").bytes(), all_tree(), Receipt::Failed,
       "Refusing an entry of unknown kind 7: k7\n"},
      {"a regular file as an entry", entry(0, "k0").bytes(), all_tree(), Receipt::Failed,
       "Refusing an entry of unknown kind 0: k0\n"},
      {"a directory without the tree agreed", entry(DIR, "d").bytes(), Capabilities(), Receipt::Failed,
       "Refusing a directory entry this transfer did not agree on: d\n"},
      {"links agreed but not the tree", entry(LINK, "l", "x").bytes(), links_only, Receipt::Failed,
       "Refusing a symbolic link entry this transfer did not agree on: l\n"},
      {"a link without links agreed", entry(LINK, "l", "x").bytes(), tree_only, Receipt::Failed,
       "Refusing a symbolic link entry this transfer did not agree on: l\n"},
      {"a hard link without hard links agreed", entry(HARD, "h", "mine").bytes(), tree_only, Receipt::Failed,
       "Refusing a hard link entry this transfer did not agree on: h\n"},
      {"an escaped name", entry(DIR, "a/../\n..").bytes(), all_tree(), Receipt::NotWritten,
       "Refusing unsafe path: a/../\\n..\n"},
  };
  for (const Case &c : cases) {
    // Each case gets its own tree and store, so nothing one entry leaves behind can change the
    // verdict on the next.
    TempDir tmp;
    write_file(tmp.sub("outside/secret"), "secret");
    const std::string root = tmp.sub("root");
    // This file lies in the root but never went through the store, which makes it the source that
    // a hard link must not be given.
    write_file(root + "/planted", "planted");
    auto store = Store::open("", root);
    // Tracking has to be on before "mine" is created below, so that the store counts it among the
    // files it wrote.
    store->track_hard_link_sources();
    // The link is made through the store, as a received one would be, and leads to the directory
    // holding the secret. Following it even once would show in the snapshot of outside.
    ASSERT_TRUE(store->make_symlink("ln", tmp.sub("outside"), nullptr));
    // "mine" is a proper hard link source. The case ln/h -> mine can therefore only be refused for
    // its path, and h -> mine only for the missing agreement.
    auto mine = store->create("mine");
    ASSERT_TRUE(mine && mine->commit(nullptr));
    // Both snapshots are taken after the setup and before the entry arrives, so any difference
    // later is the entry's doing.
    const auto outside = snapshot(tmp.sub("outside"));
    const auto inside = snapshot(root);
    CaptureFd err;
    std::string rest;
    EXPECT_EQ(receive(c.bytes + "next", c.agreed, *store, false, &rest), c.want) << c.name;
    const std::string log = err.finish();
    EXPECT_NE(log.find(c.line), std::string::npos) << c.name << "\n" << log;
    // After Failed the position in the stream is undefined for the caller, so the rest is compared
    // only where the transfer may continue.
    if (c.want == Receipt::NotWritten) {
      EXPECT_EQ(rest, "next") << c.name << ": the stream stays in step";
    }
    EXPECT_EQ(snapshot(tmp.sub("outside")), outside) << c.name;
    EXPECT_EQ(snapshot(root), inside) << c.name;
    // The two snapshots don't cover the temporary directory itself. This full listing also catches
    // something created beside "outside" and "root".
    EXPECT_EQ(test::tree_paths(tmp.path()),
              (std::vector<std::string>{"outside", "outside/secret", "root", "root/ln", "root/mine", "root/planted"}))
        << c.name;
  }
}

// A metadata-only entry changes the regular file at its path, and nothing
// else: not what a link there or above it names, not a directory, not a
// file outside; each refusal names the entry and keeps the stream in step.
TEST(EntryReceive, AMetadataEntryUpdatesOnlyTheRegularFileThere) {
  constexpr std::uint32_t META = ENTRY_METADATA_ONLY;
  // The 7 nanoseconds are there to show that the fraction of a second is stored and not cut off.
  const std::string m600 = Wire().metadata(0100600, ::getuid(), ::getgid(), 1500000000, 7).bytes();
  Capabilities links_only;
  links_only.add(Capability::Links);
  struct Case {
    const char *name;
    std::string bytes;
    Capabilities agreed;
    bool use_metadata;
    Receipt want;
    std::string line;  // in the log; empty for none
  };
  // An absent metadata form and a time that can't be stored are still complete fields, so both are
  // NotWritten and the stream goes on. The second has 2000000000 nanoseconds, where a file time
  // allows at most 999999999. The last row carries no metadata bytes, because a transfer without
  // metadata has no such field; the entry is refused for the agreement alone.
  const Case cases[] = {
      {"the file there", entry(META, "mine").bytes() + m600, all_tree(), true, Receipt::Written, ""},
      {"a file under a received link", entry(META, "ln/secret").bytes() + m600, all_tree(), true, Receipt::NotWritten,
       "Not updated, a link is in the way: ln/secret\n"},
      {"a link at the name", entry(META, "lfile").bytes() + m600, all_tree(), true, Receipt::NotWritten,
       "Not updated, no regular file is there: lfile\n"},
      {"a directory at the name", entry(META, "dir").bytes() + m600, all_tree(), true, Receipt::NotWritten,
       "Not updated, no regular file is there: dir\n"},
      {"nothing at the name", entry(META, "dir/missing").bytes() + m600, all_tree(), true, Receipt::NotWritten,
       "Not updated, no regular file is there: dir/missing\n"},
      {"a path that climbs", entry(META, "../outside/secret").bytes() + m600, all_tree(), true, Receipt::NotWritten,
       "Refusing unsafe path: ../outside/secret\n"},
      {"an absent metadata form", entry(META, "mine").bytes() + Wire().u32(0).bytes(), all_tree(), true,
       Receipt::NotWritten, "Refusing a metadata entry without metadata: mine\n"},
      {"a time no file holds", entry(META, "mine").bytes() + Wire().metadata(0100600, 0, 0, 1, 2000000000).bytes(),
       all_tree(), true, Receipt::NotWritten, "cannot be stored: mine\n"},
      {"without the tree agreed", entry(META, "mine").bytes() + m600, links_only, true, Receipt::Failed,
       "Refusing a metadata entry this transfer did not agree on: mine\n"},
      {"in a transfer without metadata", entry(META, "mine").bytes(), all_tree(), false, Receipt::Failed,
       "Refusing a metadata entry this transfer did not agree on: mine\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    // The files start at 0644, so the 0600 in the entry is a visible change wherever it lands.
    write_file(tmp.sub("outside/secret"), "secret", 0644);
    const std::string root = tmp.sub("root");
    write_file(root + "/mine", "mine", 0644);
    std::filesystem::create_directories(root + "/dir");
    ASSERT_EQ(::symlink(tmp.sub("outside").c_str(), (root + "/ln").c_str()), 0);
    // The link leads to a regular file, so a check that followed it would find just what it was
    // looking for and change the secret's mode. The name itself must be examined.
    ASSERT_EQ(::symlink(tmp.sub("outside/secret").c_str(), (root + "/lfile").c_str()), 0);
    struct stat before {};
    ASSERT_EQ(::lstat((root + "/mine").c_str(), &before), 0);
    auto store = Store::open("", root);
    const auto outside = snapshot(tmp.sub("outside"));
    // Not const, unlike its neighbour: the one successful case replaces the line for "mine" before
    // the final comparison.
    auto inside = snapshot(root);
    CaptureFd err;
    std::string rest;
    EXPECT_EQ(receive(c.bytes + "next", c.agreed, *store, c.use_metadata, &rest), c.want);
    const std::string log = err.finish();
    if (!c.line.empty()) {
      EXPECT_NE(log.find(c.line), std::string::npos) << log;
    }
    if (c.want != Receipt::Failed) {
      EXPECT_EQ(rest, "next") << "the stream stays in step";
    }
    EXPECT_EQ(snapshot(tmp.sub("outside")), outside);
    if (c.want == Receipt::Written) {
      struct stat st {};
      ASSERT_EQ(::lstat((root + "/mine").c_str(), &st), 0);
      EXPECT_EQ(st.st_mode, 0100600u);
      EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
      EXPECT_EQ(st.st_mtim.tv_nsec, 7);
      EXPECT_EQ(st.st_ino, before.st_ino) << "the same file, not a new copy";
      // The new state of "mine" has been checked field by field above, so it is taken over here.
      // The comparison after this block then proves that everything else in the root is as it was.
      inside["mine"] = snapshot(root)["mine"];
      EXPECT_EQ(test::read_file(root + "/mine"), "mine");
    }
    EXPECT_EQ(snapshot(root), inside);
  }
}

TEST(EntryReceive, ACutEntryFails) {
  const std::string whole = entry(LINK, "link", "target").bytes();
  TempDir root;
  auto store = Store::open("", root.path());
  // The entry is 30 bytes: 4 of kind, 8 + 4 of path, 8 + 6 of target. The cuts run from 0 to 29,
  // so they fall inside and between all the fields, and the full entry is never sent. All cuts
  // share one store, and the root must still be empty after the last.
  for (std::size_t n = 0; n < whole.size(); ++n) {
    CaptureFd err;
    EXPECT_EQ(receive(whole.substr(0, n), all_tree(), *store), Receipt::Failed) << n;
  }
  EXPECT_TRUE(test::tree_paths(root.path()).empty());
}

// ---- sparse files -------------------------------------------------------------

constexpr std::uint64_t KiB = 1024, MiB = 1024 * KiB;

// A file of size bytes holding data (a byte per extent, repeated) only in
// the given extents; false when the file system here fills holes.
bool make_holey(const std::string &path, std::uint64_t size, const std::vector<Extent> &data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // Extending an empty file this way gives it its size without writing data, so what the loop
  // below doesn't write stays a hole.
  bool ok = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
  // Each extent gets the next letter, 'a' then 'b', so data landing in the wrong extent shows up
  // in a comparison of bytes.
  char c = 'a';
  for (const Extent &e : data) {
    const std::string bytes(e.length, c++);
    ok = ok &&
         ::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(e.offset)) == static_cast<ssize_t>(bytes.size());
  }
  struct stat st {};
  // st_blocks counts units of 512 bytes; fewer allocated bytes than the size means there are
  // holes. Without data the comparison is skipped, as an empty file would fail it with 0 < 0.
  ok = ok && ::fstat(fd, &st) == 0 && (data.empty() || static_cast<std::uint64_t>(st.st_blocks) * 512 < size);
  ::close(fd);
  return ok;
}

TEST(EntrySparse, TheExtentsAreWhereTheDataIs) {
  struct Case {
    const char *name;
    std::uint64_t size;
    std::vector<Extent> data;
  };
  // File systems keep holes in whole blocks, so offsets and lengths are multiples of 64 KiB. With
  // odd values the reported extents would be rounded outwards and not equal the ones written.
  const Case cases[] = {
      {"holes only", 1 * MiB, {}},
      {"empty", 0, {}},
      {"two extents", 8 * MiB, {{64 * KiB, 64 * KiB}, {4 * MiB, 128 * KiB}}},
      {"data at both ends", 2 * MiB, {{0, 64 * KiB}, {2 * MiB - 64 * KiB, 64 * KiB}}},
  };
  TempDir tmp;
  for (const Case &c : cases) {
    const std::string path = tmp.sub(c.name);
    if (!make_holey(path, c.size, c.data)) GTEST_SKIP() << "the file system here fills holes";
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(entry_extents(fd, c.size), c.data) << c.name;
    ::close(fd);
  }
  // A dense file is one extent of all of it.
  write_file(tmp.sub("dense"), std::string(100000, 'd'));
  // 100000 is no multiple of a usual block size, so this also shows that the last extent ends at
  // the file's size and not at the end of its block.
  const int fd = ::open(tmp.sub("dense").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(entry_extents(fd, 100000), (std::vector<Extent>{{0, 100000}}));
  ::close(fd);
}

TEST(EntrySparse, OnlyIncreasingExtentsWithinTheSizeAreValid) {
  struct Case {
    const char *name;
    std::uint64_t size;
    std::vector<Extent> extents;
    bool valid;
  };
  // An extent may begin exactly where the one before ends (0 + 5, then 5) but not earlier (4). In
  // "wraps around" the offset 8 plus the length comes to 3 in 64 bits, which is below the size of
  // 10, so a check that simply added the two would let it through.
  const Case cases[] = {
      {"none", 10, {}, true},
      {"all of it", 10, {{0, 10}}, true},
      {"adjacent", 10, {{0, 5}, {5, 5}}, true},
      {"ends at the size", 10, {{9, 1}}, true},
      {"passes the size", 10, {{9, 2}}, false},
      {"starts beyond the size", 10, {{11, 1}}, false},
      {"wraps around", 10, {{8, UINT64_MAX - 4}}, false},
      {"longer than the size", 10, {{0, 11}}, false},
      {"empty", 10, {{3, 0}}, false},
      {"overlapping", 10, {{0, 5}, {4, 2}}, false},
      {"out of order", 10, {{5, 2}, {0, 2}}, false},
      {"the same twice", 10, {{1, 2}, {1, 2}}, false},
  };
  for (const Case &c : cases) {
    std::string cause;
    EXPECT_EQ(entry_extents_valid(c.extents, c.size, &cause), c.valid) << c.name;
    // The cause is filled in exactly when the answer is false; a valid list must leave it empty.
    EXPECT_EQ(cause.empty(), c.valid) << c.name << ": " << cause;
  }
  std::string cause;
  // One extent over the limit of 65536. The text is checked too, so that the refusal is for the
  // count and not for some extent in the list.
  EXPECT_FALSE(entry_extents_valid(std::vector<Extent>(MAX_SPARSE_EXTENTS + 1), 1 << 30, &cause));
  EXPECT_NE(cause.find("65537 extents"), std::string::npos) << cause;
}

// 64 MiB with two data extents of 1 MiB goes as about 2 MiB, and lands
// with its holes, its size and its metadata.
TEST(EntrySparse, AFileOfTwoExtentsSendsItsDataAndLandsWithItsHoles) {
  TempDir tmp;
  const std::string src = tmp.sub("src");
  const std::vector<Extent> data = {{4 * MiB, 1 * MiB}, {40 * MiB, 1 * MiB}};
  if (!make_holey(src, 64 * MiB, data)) GTEST_SKIP() << "the file system here fills holes";
  std::unique_ptr<File> made = file_create(src);
  File &f = *made;
  f.kind = FileKind::Sparse;
  f.data->size = 64 * MiB;
  f.metadata = std::make_unique<FileMetadata>(FileMetadata{0100640, ::getuid(), ::getgid(), 1500000000, 0});
  // wire_bytes wants only a bool, so the full result is kept outside the lambda. It starts as
  // Failed so that a callback that never ran can't pass for success.
  RecordResult sent = RecordResult::Failed;
  const std::string bytes = test::wire_bytes([&](int fd) {
    sent = entry_send_sparse(fd, f, true);
    return sent == RecordResult::Sent;
  });
  ASSERT_EQ(sent, RecordResult::Sent);
  // After the metadata come the size, the number of extents, and an offset and length for each.
  // The data follows in one run, with nothing between the extents.
  const std::string head = Wire()
                               .status(STATUS_ENTRY)
                               .u32(SPARSE)
                               .str(src)
                               .metadata(0100640, ::getuid(), ::getgid(), 1500000000, 0)
                               .bytes() +
                           Wire().u64(64 * MiB).u32(2).u64(4 * MiB).u64(MiB).u64(40 * MiB).u64(MiB).bytes();
  // This must stop the test on a mismatch: substr below throws if the bytes are shorter than the
  // head.
  ASSERT_EQ(bytes.size(), head.size() + 2 * MiB) << "the data alone, no hole";
  EXPECT_EQ(bytes.substr(0, head.size()), head);
  EXPECT_EQ(bytes.substr(head.size()), std::string(MiB, 'a') + std::string(MiB, 'b'));

  const std::string root = tmp.sub("root");
  auto store = Store::open("", root);
  std::string rest;
  // The item after its status, as the server reads it.
  EXPECT_EQ(receive(bytes.substr(4) + "next", all_tree(), *store, true, &rest), Receipt::Written);
  EXPECT_EQ(rest, "next");
  struct stat st {};
  // src is an absolute path, and the entry lands at that same path beneath the root, with its
  // parent directories made.
  ASSERT_EQ(::stat((root + src).c_str(), &st), 0);
  EXPECT_EQ(st.st_size, static_cast<off_t>(64 * MiB));
  // The data takes 2 MiB. The bound of 4 MiB leaves room for the file system's own blocks, yet is
  // far below the 64 MiB of a file with filled holes.
  EXPECT_LT(static_cast<std::uint64_t>(st.st_blocks) * 512, 4 * MiB);
  EXPECT_EQ(st.st_mode, 0100640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1500000000);
  EXPECT_EQ(test::read_file(root + src), test::read_file(src));
}

TEST(EntrySparse, ACutSparseEntryFailsAndLeavesNothing) {
  // A size of 10 with one extent: 3 bytes at offset 2. The small numbers allow a cut at every
  // byte, in the head as well as in the data.
  const std::string whole = entry(SPARSE, "sp").bytes() + Wire().u64(10).u32(1).u64(2).u64(3).bytes() + "abc";
  TempDir root;
  auto store = Store::open("", root.path());
  for (std::size_t n = 0; n < whole.size(); ++n) {
    CaptureFd err;
    EXPECT_EQ(receive(whole.substr(0, n), all_tree(), *store), Receipt::Failed) << n;
  }
  EXPECT_TRUE(test::tree_paths(root.path()).empty());
  // The same bytes uncut succeed on the same store, so the failures came from the cuts, and none
  // of them left anything that blocks the name.
  EXPECT_EQ(receive(whole, all_tree(), *store), Receipt::Written);
  // Two zeros, "abc" at 2 to 4, then five zeros up to 10. The length is given because the literal
  // holds NUL bytes.
  EXPECT_EQ(test::read_file(root.path() + "/sp"), std::string("\0\0abc\0\0\0\0\0", 10));
}

// ---- extended attributes ------------------------------------------------------

TEST(EntryXattrs, TheBytesAndWhatTheyLeaveOnTheEntry) {
  File f;
  f.path = "p";
  // An empty value is still an attribute, so it has to travel as a string of length zero and not
  // be dropped.
  f.xattrs = {{"user.a", "1"}, {"user.empty", ""}};
  EXPECT_EQ(
      test::wire_bytes([&](int fd) { return entry_send_xattrs(fd, f); }),
      Wire().status(STATUS_ENTRY).u32(XATTRS).str("p").u32(2).str("user.a").str("1").str("user.empty").str("").bytes());

  TempDir tmp;
  const std::string root = tmp.sub("root");
  write_file(root + "/p", "x");
  // This does two jobs: it finds out whether user attributes work here, and it plants one the
  // entry doesn't list, which must be gone afterwards.
  if (::setxattr((root + "/p").c_str(), "user.old", "o", 1, 0) != 0)
    GTEST_SKIP() << "the file system here takes no user.* attributes";
  auto store = Store::open("", root);
  const std::string item =
      entry(XATTRS, "p").bytes() + Wire().u32(2).str("user.a").str("1").str("user.empty").str("").bytes();
  std::string rest;
  // Metadata is off in this transfer, so attributes depend on their own capability and not on that
  // flag.
  EXPECT_EQ(receive(item + "next", all_tree(), *store, false, &rest), Receipt::Written);
  EXPECT_EQ(rest, "next");
  char names[256];
  const ssize_t n = ::listxattr((root + "/p").c_str(), names, sizeof names);
  ASSERT_GT(n, 0);
  std::vector<std::string> got;
  // listxattr returns the names back to back, each ended by a NUL. For "user.a" and "user.empty"
  // that is 7 + 11 = 18 bytes, so the loop stands at 0, then 7, and stops at 18.
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names + at)) + 1) got.emplace_back(names + at);
  // The order of the names is up to the file system, so they are sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<std::string>{"user.a", "user.empty"})) << "the old one is gone";
  // Without the extension agreed the item is refused before any of it is used.
  Capabilities without = all_tree();
  // Everything else stays agreed, so the refusal can only come from this one capability.
  without.remove(Capability::Xattrs);
  CaptureFd err;
  EXPECT_EQ(receive(item, without, *store), Receipt::Failed);
  const std::string text = err.finish();
  EXPECT_NE(text.find("Refusing a file attributes entry this transfer did not agree on: p"), std::string::npos) << text;
}

}  // namespace
}  // namespace tarnwell
