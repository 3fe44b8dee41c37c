// Server role of the CHECK exchange against a hand-written client.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.hpp"
#include "check.hpp"
#include "compression.hpp"
#include "delta.hpp"
#include "extensions.hpp"
#include "file.hpp"
#include "protocol.hpp"
#include "record_reader.hpp"
#include "record_senders.hpp"
#include "record_writer.hpp"
#include "store.hpp"
#include "test_support.hpp"
#include "wire.hpp"

namespace tarnwell {
namespace {

using test::CaptureFd;
using test::random_bytes;
using test::set_mtime;
using test::SocketPair;
using test::TempDir;
using test::write_file;

// Built from pointer and length, so zero bytes inside a serialized delta survive; a string made
// from the pointer alone would end at the first of them.
std::string str(const Data &d) { return std::string(reinterpret_cast<const char *>(d.bytes()), d.size); }

// Stands in for the file a sender has in memory: the contents are copied into fresh Data of
// exactly that size. With no metadata given the File keeps none, which the item test below uses to
// see what is sent in its place.
std::unique_ptr<File> loaded(const std::string &path, const std::string &contents, const FileMetadata *m = nullptr) {
  auto f = file_create(path);
  f->data = data_create_empty(contents.size());
  if (!contents.empty()) std::memcpy(f->data->bytes(), contents.data(), contents.size());
  if (m) f->metadata = std::make_unique<FileMetadata>(*m);
  return f;
}

// The time is set after the write, because writing the contents gives the file the current time.
// The tests compare whole seconds, so a copy planted in the other order would match no announced
// mtime.
void plant(const std::string &path, const std::string &contents, std::int64_t sec, long nsec = 0) {
  write_file(path, contents);
  set_mtime(path, sec, nsec);
}

// Items 2 to 4 of the exchange, then the server's answer.
Status ask(int fd, const std::string &path, std::uint64_t size, std::int64_t mtime) {
  // Starts at a value no test expects, so a failed receive also fails the caller's comparison
  // instead of passing by chance. The item sent here ends at the mtime, so this helper fits only
  // sessions where no mode and owner are agreed; those send their own item.
  Status answer = static_cast<Status>(-1);
  EXPECT_TRUE(send_str(fd, path) && send_u64(fd, size) && send_i64(fd, mtime));
  EXPECT_TRUE(receive_status(fd, &answer));
  return answer;
}

// The statuses the server sends after its part, ending with the test's own
// FINISHED marker, show that it read exactly what the client sent.
void expect_tail(int fd, std::vector<Status> want) {
  // run() sends this marker once the server's part has returned. If the server left bytes unread,
  // or sent one status too many, the sequence read here no longer lines up with the expected one.
  want.push_back(STATUS_FINISHED);
  for (Status w : want) {
    Status s = static_cast<Status>(-1);
    ASSERT_TRUE(receive_status(fd, &s));
    EXPECT_EQ(s, w);
  }
}

struct Outcome {
  Receipt receipt = Receipt::Failed;
  std::string log;
};

// The client runs on its own thread with one end of the socket pair while the server's part runs
// on the calling thread with the other, since each waits for the other's messages. The log is
// taken before FINISHED is sent, and the join comes last because the client waits for that marker.
// A failed ASSERT inside a client lambda leaves just that lambda, not the test.
template <class Client>
Outcome run(const Config &cfg, Client client) {
  SocketPair sp;
  std::thread t([&] { client(sp.a); });
  Outcome out;
  // An unset root opens the store just as an empty one does, so both forms can go through the same
  // helper.
  auto store = Store::open("", cfg.receive_root_directory.value_or(""));
  EXPECT_TRUE(store);
  CaptureFd err;
  out.receipt = receive_incremental_check(sp.b, cfg, *store);
  out.log = err.finish();
  send_status(sp.b, STATUS_FINISHED);
  t.join();
  return out;
}

// Uses lstat, so a symbolic link is reported as itself and not as its target. The link tests rely
// on this to see that the link is still in place.
struct stat stat_of(const std::string &path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The agreed capabilities stay empty, so a test that needs the partial or tree behaviour adds them
// itself. The block size of 2048 is the one the delta tests reckon with, unless a test sets
// another.
Config config(const std::string &root, bool use_delta = false, bool use_compression = false) {
  Config c;
  c.receive_root_directory = root;
  c.save_to_disk = true;
  c.use_incremental = true;
  c.use_metadata = true;
  c.use_delta = use_delta;
  c.use_compression = use_compression;
  c.compression_level = use_compression ? 3 : 0;
  c.delta_block_size = 2048;
  return c;
}

// A regular file with mode 0644, whose time is 42 nanoseconds past the second. The check item
// carries whole seconds, so finding 42 on the written file shows that its time came from the
// metadata in the record and not from the check.
const FileMetadata kMeta{0100644, 1000, 1000, 1700000000, 42};

// The root starts empty, so a receipt of Written also means that the missing parent "sub" was
// made. Both settings of compression are run, as the record has to be read in the form the
// configuration names.
TEST(IncrementalCheck, MissingCopyGetsNextAndReadsTheRecordWithoutPath) {
  const std::string contents = "new contents of a new file\n";
  for (bool use_compression : {false, true}) {
    TempDir root;
    Config cfg = config(root.path(), false, use_compression);
    auto out = run(cfg, [&](int fd) {
      EXPECT_EQ(ask(fd, "sub/new.txt", contents.size(), kMeta.mtime_sec), STATUS_NEXT);
      auto f = loaded("sub/new.txt", contents, &kMeta);
      EXPECT_TRUE(file_send_single_calls(*f, fd, true, cfg.compression_level, false));
      expect_tail(fd, {});
    });
    ASSERT_EQ(out.receipt, Receipt::Written) << out.log;
    EXPECT_EQ(test::read_file(root.sub("sub/new.txt")), contents);
    EXPECT_EQ(stat_of(root.sub("sub/new.txt")).st_mtim.tv_nsec, kMeta.mtime_nsec);
  }
}

// One row of the table below: the copy planted at the receiver, what the client announces about
// its own file, and the answer expected. The copy's second is the same in each row, so the
// announced mtime alone decides whether the times agree.
struct Decision {
  const char *name;
  std::size_t copy_size;
  long copy_nsec;
  std::uint64_t asked_size;
  std::int64_t asked_mtime;
  bool use_delta;
  Status answer;
};

TEST(IncrementalCheck, DecisionTable) {
  const std::int64_t sec = 1600000000;
  // The first two rows show that nanoseconds do not count, even at 999999999. An earlier second is
  // a change just as a later one is: the test is for equality, not for which is newer. In the
  // delta rows 16383 is tried once as the copy's size and once as the new file's, each time
  // against 30000, so either side alone can rule a delta out. In the last row the new file is 12.5
  // times the size of the copy.
  const Decision cases[] = {
      {"same size and second", 10, 5, 10, sec, false, STATUS_OK},
      {"only the nanoseconds differ", 10, 999999999, 10, sec, false, STATUS_OK},
      {"other second", 10, 0, 10, sec + 1, false, STATUS_NEXT},
      {"earlier second", 10, 0, 10, sec - 1, false, STATUS_NEXT},
      {"other size", 10, 0, 11, sec, false, STATUS_NEXT},
      {"changed, no delta asked", 30000, 0, 30001, sec + 5, false, STATUS_NEXT},
      {"copy below the delta minimum", 16383, 0, 30000, sec + 5, true, STATUS_NEXT},
      {"new file below the delta minimum", 30000, 0, 16383, sec + 5, true, STATUS_NEXT},
      {"sizes too far apart", 20000, 0, 250000, sec + 5, true, STATUS_NEXT},
  };
  for (const auto &c : cases) {
    TempDir root;
    plant(root.sub("f.bin"), random_bytes(c.copy_size, 1), sec, c.copy_nsec);
    auto out = run(config(root.path(), c.use_delta), [&](int fd) {
      Status s = ask(fd, "f.bin", c.asked_size, c.asked_mtime);
      EXPECT_EQ(s, c.answer) << c.name;
      if (s == STATUS_NEXT) {
        // The record holds one byte whatever size the check announced. It is still written, so the
        // announced size serves the decision and is not held against a whole record that follows.
        auto f = loaded("f.bin", "x", &kMeta);
        EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
      }
      expect_tail(fd, {});
    });
    if (c.answer == STATUS_OK) {
      EXPECT_EQ(out.receipt, Receipt::Skipped) << c.name;
    } else {
      EXPECT_EQ(out.receipt, Receipt::Written) << c.name;
      EXPECT_EQ(test::read_file(root.sub("f.bin")), "x");
    }
  }
}

TEST(IncrementalCheck, LinkAtTheCopysPlaceIsNoCopy) {
  // Equal size and second, but the copy is a link to a file outside the
  // destination: neither "unchanged" nor a signature of the outside file.
  const std::int64_t sec = 1600000000;
  // The destination is a directory inside this one, with the outside file beside it. The link
  // therefore leaves the destination while everything stays within one temporary tree.
  TempDir outer;
  const std::string outside = outer.sub("secret.bin");
  plant(outside, random_bytes(30000, 3), sec);
  ASSERT_EQ(::mkdir(outer.sub("root").c_str(), 0755), 0);
  ASSERT_EQ(::symlink(outside.c_str(), outer.sub("root/f.bin").c_str()), 0);
  for (bool use_delta : {false, true}) {
    // Each size tempts a different wrong answer. With 30000 the target has the announced size and
    // second, so following the link would give OK; with 30001 the sizes differ, and with delta on,
    // following it would give a signature of the outside file.
    for (std::uint64_t asked : {std::uint64_t{30000}, std::uint64_t{30001}}) {
      auto out = run(config(outer.sub("root"), use_delta), [&](int fd) {
        EXPECT_EQ(ask(fd, "f.bin", asked, sec), STATUS_NEXT) << use_delta << " " << asked;
        auto f = loaded("f.bin", "x", &kMeta);
        EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
        expect_tail(fd, {});
      });
      // The record is read, but not written through the link.
      EXPECT_EQ(out.receipt, Receipt::NotWritten);
      EXPECT_NE(out.log.find("a link is in the way: f.bin"), std::string::npos) << out.log;
    }
  }
  // The link must still be a link, not replaced by the file received, and its target must be
  // unchanged. Calling random_bytes again with the same length and seed gives the planted bytes
  // back, so no copy of them needs to be kept.
  EXPECT_EQ(stat_of(outer.sub("root/f.bin")).st_mode & S_IFMT, static_cast<mode_t>(S_IFLNK));
  EXPECT_EQ(test::read_file(outside), random_bytes(30000, 3));
}

TEST(IncrementalCheck, LinkedParentIsNoCopyAndIsNotWrittenThrough) {
  const std::int64_t sec = 1600000000;
  TempDir outer;
  plant(outer.sub("outside/x.bin"), random_bytes(30000, 4), sec);
  ASSERT_EQ(::mkdir(outer.sub("root").c_str(), 0755), 0);
  // Here the last part of the path is a plain file and the link is its parent directory. A check
  // of the final name alone would find nothing wrong with it.
  ASSERT_EQ(::symlink(outer.sub("outside").c_str(), outer.sub("root/sub").c_str()), 0);
  for (std::uint64_t asked : {std::uint64_t{30000}, std::uint64_t{30001}}) {
    auto out = run(config(outer.sub("root"), true), [&](int fd) {
      EXPECT_EQ(ask(fd, "sub/x.bin", asked, sec), STATUS_NEXT) << asked;
      auto f = loaded("sub/x.bin", "x", &kMeta);
      EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
      expect_tail(fd, {});
    });
    EXPECT_EQ(out.receipt, Receipt::NotWritten) << out.log;
  }
  EXPECT_EQ(test::read_file(outer.sub("outside/x.bin")), random_bytes(30000, 4));
  // Contents alone would not show metadata applied through the linked directory. The record
  // carries second 1700000000, so finding 1600000000 here shows that the outside file's time was
  // not touched either.
  EXPECT_EQ(stat_of(outer.sub("outside/x.bin")).st_mtim.tv_sec, sec);
}

// An old copy and a changed version that shares most of its blocks.
struct Versions {
  std::string old_contents;
  std::string new_contents;
};
// With blocks of 2048 the old copy has 20, the last of 1088 bytes. The overwritten bytes 5000 to
// 5099 lie in block 2 (4096 to 6143) and the insertion at 20000 splits block 9 (18432 to 20479),
// leaving 18 blocks intact. The 77 inserted bytes move the later blocks off multiples of 2048, so
// matching them takes a search at other offsets. With the 13 bytes of tail the new file has 40090.
Versions versions() {
  Versions v;
  v.old_contents = random_bytes(40000, 7);
  v.new_contents = v.old_contents;
  std::memset(v.new_contents.data() + 5000, 'E', 100);
  v.new_contents.insert(20000, random_bytes(77, 8));
  v.new_contents += "appended tail";
  return v;
}

// The client's side of a delta: the signature in, the delta out.
std::unique_ptr<Data> client_delta(int fd, const std::string &new_contents, std::uint32_t block_size) {
  // Failures are reported with EXPECT and a null return, because the fatal ASSERT forms need a
  // function that returns void. Callers assert on the result, so a client without a delta stops
  // there.
  auto sig_data = receive_data(fd);
  EXPECT_TRUE(sig_data);
  if (!sig_data) return nullptr;
  auto sig = delta_signature_deserialize(*sig_data);
  EXPECT_TRUE(sig);
  if (!sig) return nullptr;
  // Ties this helper to the old copy made by versions(): the signature has to describe all 40000
  // bytes of it, so a test with another copy cannot use the helper as it is.
  EXPECT_EQ(sig->file_size, 40000u);
  auto delta = delta_compute(new_contents.data(), new_contents.size(), *sig, block_size);
  EXPECT_TRUE(delta);
  if (!delta) return nullptr;
  EXPECT_TRUE(delta_is_worthwhile(delta.get(), new_contents.size()));
  return delta_serialize(*delta);
}

TEST(IncrementalCheck, DeltaRebuildsTheChangedFile) {
  const Versions v = versions();
  // An exempt name: the delta frame is compressed all the same.
  for (const char *name : {"data.bin", "photo.jpg"}) {
    for (bool use_compression : {false, true}) {
      TempDir root;
      plant(root.sub(name), v.old_contents, 1600000000);
      Config cfg = config(root.path(), true, use_compression);
      auto out = run(cfg, [&](int fd) {
        ASSERT_EQ(ask(fd, name, v.new_contents.size(), kMeta.mtime_sec), STATUS_DELTA_SIGNATURE);
        auto payload = client_delta(fd, v.new_contents, cfg.delta_block_size);
        ASSERT_TRUE(payload);
        // The whole serialized delta becomes one compressed payload. The metadata sent after it is
        // not part of that payload.
        if (use_compression) payload = data_compress(*payload, 3);
        EXPECT_TRUE(send_status(fd, STATUS_DELTA_DATA));
        EXPECT_TRUE(send_data(fd, *payload));
        EXPECT_TRUE(metadata_send(fd, &kMeta));  // after the payload
        expect_tail(fd, {});
      });
      ASSERT_EQ(out.receipt, Receipt::Written) << name << " " << use_compression << "\n" << out.log;
      EXPECT_TRUE(test::read_file(root.sub(name)) == v.new_contents);
      struct stat st = stat_of(root.sub(name));
      // The copy was planted at second 1600000000, so both time checks fail if a rebuilt file
      // keeps the old copy's time or gets the current one.
      EXPECT_EQ(st.st_mtim.tv_sec, kMeta.mtime_sec);
      EXPECT_EQ(st.st_mtim.tv_nsec, kMeta.mtime_nsec);
    }
  }
}

// Under the partial bit, where the old copy may be a kept partial, a delta
// carries the SHA-256 of the file it rebuilds: the file is written only
// when what was rebuilt has that hash, the old copy staying as it was
// otherwise, and a hash of another length breaks the stream.
TEST(IncrementalCheck, UnderThePartialBitTheRebuiltFileMustHaveTheSendersHash) {
  const Versions v = versions();
  // Gives the raw digest, not hexadecimal, in a string of the digest's size. A string is handy
  // here, as the cases cut it short or change one byte.
  const auto sha = [](const std::string &s) {
    std::string out(DELTA_FILE_HASH_SIZE, '\0');
    DeltaFileHash h;
    EXPECT_TRUE(h.update(reinterpret_cast<const std::uint8_t *>(s.data()), s.size()));
    EXPECT_TRUE(h.finish(reinterpret_cast<std::uint8_t *>(out.data())));
    return out;
  };
  // The changed bit is in byte 31, the last of the 32 that SHA-256 gives. A comparison that stops
  // early would take this hash as equal.
  std::string flipped = sha(v.new_contents);
  flipped[31] = static_cast<char>(flipped[31] ^ 1);
  struct Case {
    const char *name;
    std::string hash;
    Receipt receipt;
  };
  // The old copy's own hash must fail, which shows that the hash is held against the rebuilt bytes
  // and not against the file they were rebuilt from. The short one has 31 bytes and is a fault in
  // the stream, not a mismatch.
  const Case cases[] = {
      {"the new file's", sha(v.new_contents), Receipt::Written},
      {"one bit off", flipped, Receipt::NotWritten},
      {"the old copy's", sha(v.old_contents), Receipt::NotWritten},
      {"one byte short", sha(v.new_contents).substr(1), Receipt::Failed},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    plant(root.sub("f.bin"), v.old_contents, 1600000000);
    Config cfg = config(root.path(), true);
    // This bit is what makes the server expect a hash. The delta tests without it send none, and
    // their streams still end in step.
    cfg.agreed.add(Capability::Partial);
    auto out = run(cfg, [&](int fd) {
      ASSERT_EQ(ask(fd, "f.bin", v.new_contents.size(), kMeta.mtime_sec), STATUS_DELTA_SIGNATURE);
      auto payload = client_delta(fd, v.new_contents, cfg.delta_block_size);
      ASSERT_TRUE(payload);
      EXPECT_TRUE(send_status(fd, STATUS_DELTA_DATA));
      EXPECT_TRUE(send_data(fd, *payload));
      EXPECT_TRUE(metadata_send(fd, &kMeta));
      EXPECT_TRUE(send_buffer(fd, c.hash.data(), c.hash.size()));
      // A mismatch is found after the whole answer was read, so the session can go on and the
      // client sees no error. A hash of the wrong length gets an ERROR before the marker.
      if (c.receipt == Receipt::Failed) {
        expect_tail(fd, {STATUS_ERROR});
      } else {
        expect_tail(fd, {});
      }
    });
    EXPECT_EQ(out.receipt, c.receipt) << out.log;
    // Compared inside EXPECT_TRUE, so a failure does not print two strings of some 40000 bytes, as
    // EXPECT_EQ would.
    EXPECT_TRUE(test::read_file(root.sub("f.bin")) ==
                (c.receipt == Receipt::Written ? v.new_contents : v.old_contents));
    if (c.receipt == Receipt::NotWritten) {
      EXPECT_NE(out.log.find("Not written, the rebuilt file does not match the one sent: f.bin"), std::string::npos)
          << out.log;
    }
  }
}

// The client may turn a delta down after it has seen the signature. It reads the signature off the
// stream first, then sends NEXT itself and the whole record behind it.
TEST(IncrementalCheck, NextAfterTheSignatureGetsTheWholeRecord) {
  const Versions v = versions();
  TempDir root;
  plant(root.sub("big.txt"), v.old_contents, 1600000000);
  Config cfg = config(root.path(), true, true);
  auto out = run(cfg, [&](int fd) {
    ASSERT_EQ(ask(fd, "big.txt", v.new_contents.size(), 1700000000), STATUS_DELTA_SIGNATURE);
    EXPECT_TRUE(receive_data(fd));
    EXPECT_TRUE(send_status(fd, STATUS_NEXT));
    auto f = loaded("big.txt", v.new_contents, &kMeta);
    EXPECT_TRUE(file_send_single_calls(*f, fd, true, 3, false));
    expect_tail(fd, {});  // no second NEXT from the server
  });
  ASSERT_EQ(out.receipt, Receipt::Written) << out.log;
  EXPECT_TRUE(test::read_file(root.sub("big.txt")) == v.new_contents);
}

// The signature is made with the block size the handshake names. One too
// small would give the copy back byte for byte, one too large makes every
// match a huge read: neither gets a signature.
TEST(IncrementalCheck, BlockSizesOutsideTheBoundsGetNoSignature) {
  const Versions v = versions();
  struct Case {
    std::uint32_t block_size;
    Status answer;
  };
  // The two bounds are tried from both sides: 512 and 1048576 get a signature, 511 and 1048577 do
  // not. The copy has 40000 bytes, so at the upper bound a single block covers all of it.
  const Case cases[] = {{1, STATUS_NEXT},
                        {511, STATUS_NEXT},
                        {512, STATUS_DELTA_SIGNATURE},
                        {1u << 20, STATUS_DELTA_SIGNATURE},
                        {(1u << 20) + 1, STATUS_NEXT}};
  for (const Case &c : cases) {
    TempDir root;
    plant(root.sub("f.bin"), v.old_contents, 1600000000);
    Config cfg = config(root.path(), true);
    cfg.delta_block_size = c.block_size;
    auto out = run(cfg, [&](int fd) {
      Status s = ask(fd, "f.bin", v.new_contents.size(), 1700000000);
      EXPECT_EQ(s, c.answer) << c.block_size;
      if (s == STATUS_DELTA_SIGNATURE) {
        auto sig_data = receive_data(fd);
        ASSERT_TRUE(sig_data);
        auto sig = delta_signature_deserialize(*sig_data);
        ASSERT_TRUE(sig);
        EXPECT_EQ(sig->block_size, c.block_size);
        // Rounds up, so a short last block counts: 40000 bytes in blocks of 512 make 78 full
        // blocks and one of 64 bytes, 79 in all, and in blocks of 1048576 they make 1.
        EXPECT_EQ(sig->block_count, (40000 + c.block_size - 1) / c.block_size);
        // The signature made in pieces is the one made from the whole copy.
        auto whole = delta_signature_create(v.old_contents.data(), v.old_contents.size(), c.block_size);
        ASSERT_TRUE(whole);
        ASSERT_EQ(sig->blocks.size(), whole->blocks.size());
        for (std::size_t i = 0; i < sig->blocks.size(); ++i) {
          EXPECT_EQ(sig->blocks[i].adler32, whole->blocks[i].adler32) << i;
          EXPECT_EQ(sig->blocks[i].xxhash, whole->blocks[i].xxhash) << i;
        }
        // Sent only where a signature came. Where the server itself answered NEXT, the record
        // follows at once, and another status would be read as the start of that record.
        EXPECT_TRUE(send_status(fd, STATUS_NEXT));
      }
      auto f = loaded("f.bin", v.new_contents, &kMeta);
      EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
      expect_tail(fd, {});
    });
    EXPECT_EQ(out.receipt, Receipt::Written) << c.block_size << out.log;
  }
}

// Matches are read from the old copy while the delta arrives; a copy that
// changed since its signature was made would give a wrong file.
TEST(IncrementalCheck, OldCopyChangedDuringTheDeltaIsNotWritten) {
  const Versions v = versions();
  TempDir root;
  plant(root.sub("f.bin"), v.old_contents, 1600000000);
  Config cfg = config(root.path(), true);
  // As long as the old copy but made from another seed, so the file's size does not give the
  // change away.
  const std::string changed = random_bytes(v.old_contents.size(), 99);
  auto out = run(cfg, [&](int fd) {
    ASSERT_EQ(ask(fd, "f.bin", v.new_contents.size(), kMeta.mtime_sec), STATUS_DELTA_SIGNATURE);
    // The order matters: the delta is computed from the signature of the old bytes, then the file
    // is rewritten, and only then is the delta announced. The matches therefore name blocks whose
    // contents have changed by the time the server gets the delta.
    auto payload = client_delta(fd, v.new_contents, cfg.delta_block_size);
    ASSERT_TRUE(payload);
    // Rewritten in place, as another writer on the receiver would.
    UniqueFd w(::open(root.sub("f.bin").c_str(), O_WRONLY));
    ASSERT_GE(w.get(), 0);
    ASSERT_EQ(::pwrite(w.get(), changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
    EXPECT_TRUE(send_status(fd, STATUS_DELTA_DATA));
    EXPECT_TRUE(send_data(fd, *payload));
    EXPECT_TRUE(metadata_send(fd, &kMeta));
    expect_tail(fd, {});  // the stream stays in step: no error answer
  });
  EXPECT_EQ(out.receipt, Receipt::NotWritten) << out.log;
  EXPECT_NE(out.log.find("changed during the delta: f.bin"), std::string::npos) << out.log;
  // What the other writer put there stays. The receiver neither installs its wrong result nor
  // brings the old contents back.
  EXPECT_TRUE(test::read_file(root.sub("f.bin")) == changed);
}

TEST(IncrementalCheck, BadDeltaIsAnErrorAndNull) {
  const Versions v = versions();
  // One match that claims to give the whole new file from block 999, while a copy of 40000 bytes
  // in blocks of 2048 has only blocks 0 to 19. The sizes agree with each other and with the
  // announced file, so the block index is what must be refused.
  Delta outside;
  outside.new_file_size = v.new_contents.size();
  outside.instruction_count = 1;
  outside.instructions.resize(1);
  outside.instructions[0].type = DELTA_INSTR_BLOCK_MATCH;
  outside.instructions[0].block_index = 999;
  outside.instructions[0].length = static_cast<std::uint32_t>(v.new_contents.size());
  outside.delta_size = 13;  // type, index, offset, length
  auto outside_bytes = delta_serialize(outside);
  ASSERT_TRUE(outside_bytes);
  // A well-formed delta that rebuilds something other than the announced
  // file: many matches of one block would announce an output of any size.
  Delta inflated;
  // This delta agrees with itself: 1000 matches of 2048 bytes give the 2048000 bytes it claims.
  // The check announced 40090, so only a comparison with that number can refuse it.
  inflated.new_file_size = 2048ull * 1000;
  inflated.instruction_count = 1000;
  inflated.instructions.resize(1000);
  for (auto &in : inflated.instructions) {
    in.type = DELTA_INSTR_BLOCK_MATCH;
    in.length = 2048;
  }
  inflated.delta_size = 13 * 1000;
  auto inflated_bytes = delta_serialize(inflated);
  ASSERT_TRUE(inflated_bytes);

  struct Case {
    const char *name;
    std::string payload;
    bool use_compression;
  };
  // The third payload is the same delta as the first, sent plain in a session that compresses.
  // There it must already fail as a compressed frame.
  const Case cases[] = {
      {"match outside the old copy", str(*outside_bytes), false},
      {"not a delta", "garbage that is not a serialized delta", false},
      {"not a frame under compression", str(*outside_bytes), true},
      {"rebuilds another size than announced", str(*inflated_bytes), false},
  };
  for (const auto &c : cases) {
    TempDir root;
    plant(root.sub("f.bin"), v.old_contents, 1600000000);
    Config cfg = config(root.path(), true, c.use_compression);
    auto out = run(cfg, [&](int fd) {
      ASSERT_EQ(ask(fd, "f.bin", v.new_contents.size(), 1700000000), STATUS_DELTA_SIGNATURE);
      EXPECT_TRUE(receive_data(fd));
      EXPECT_TRUE(send_status(fd, STATUS_DELTA_DATA));
      // Sends the raw bytes in the place where the other tests put serialized Data, so a payload
      // that is no delta at all can be sent too.
      EXPECT_TRUE(send_buffer(fd, c.payload.data(), c.payload.size()));
      EXPECT_TRUE(metadata_send(fd, &kMeta));
      expect_tail(fd, {STATUS_ERROR});
    });
    EXPECT_EQ(out.receipt, Receipt::Failed) << c.name;
    // A refused delta leaves the old copy as it was, so rebuilding must not happen in the file it
    // reads from.
    EXPECT_TRUE(test::read_file(root.sub("f.bin")) == v.old_contents) << c.name;
  }
}

TEST(IncrementalCheck, CutCheckIsAnError) {
  TempDir root;
  auto out = run(config(root.path()), [&](int fd) {
    // The item stops after the size, with the mtime missing. Closing just the sending side then
    // ends the server's read, while the client can still receive the ERROR.
    EXPECT_TRUE(send_str(fd, "f.bin") && send_u64(fd, 10));
    ::shutdown(fd, SHUT_WR);
    expect_tail(fd, {STATUS_ERROR});
  });
  EXPECT_EQ(out.receipt, Receipt::Failed);
}

TEST(IncrementalCheck, DotDotPathIsNextWithoutLookingOutside) {
  TempDir outer;
  const std::string root = outer.sub("r");
  ::mkdir(root.c_str(), 0755);
  // A copy where the path points, identical to what the client announces:
  // looking at it would answer OK (or, with the big one, a signature).
  plant(outer.sub("x"), "seven b", 1600000000);
  // Planted with 40000 bytes and asked for as 40001, so this copy would qualify for a delta if it
  // were looked at. The small one is asked for with its true 7 bytes and second, and would be
  // answered OK.
  plant(outer.sub("big"), random_bytes(40000, 3), 1600000000);
  struct Case {
    const char *path;
    std::uint64_t size;
  };
  // The paths leave the root in different ways: at once, after going down into "a" and up twice,
  // and behind a leading slash. The directory "a" does not exist, so refusing the path cannot
  // depend on finding it.
  for (const Case c : {Case{"../x", 7}, Case{"a/../../x", 7}, Case{"/../x", 7}, Case{"../big", 40001}}) {
    auto out = run(config(root, true), [&](int fd) {
      EXPECT_EQ(ask(fd, c.path, c.size, 1600000000), STATUS_NEXT) << c.path;
      auto f = loaded(c.path, "z");
      EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
      expect_tail(fd, {});
    });
    // The record is read whole, and not written.
    EXPECT_EQ(out.receipt, Receipt::NotWritten) << c.path;
    EXPECT_NE(out.log.find("Refusing unsafe path: "), std::string::npos) << out.log;
  }
  EXPECT_EQ(test::read_file(outer.sub("x")), "seven b");
}

TEST(IncrementalCheck, EmptyRootLooksRelativeToTheWorkingDirectory) {
  TempDir elsewhere;
  TempDir work;
  const std::string absolute = elsewhere.sub("abs.txt");
  // The two copies differ in size and second, so the answer tells which one the server looked at:
  // 11 bytes at second 2000 is the one under the working directory, 22 bytes at 3000 the one at
  // the absolute path.
  plant(absolute, std::string(22, 'A'), 3000);                // the absolute path the client names
  plant(work.path() + absolute, std::string(11, 'R'), 2000);  // the same path under the working directory
  // The working directory belongs to the whole process, so it is saved here and restored at the
  // end for the tests that run later.
  char saved[PATH_MAX];
  ASSERT_NE(::getcwd(saved, sizeof saved), nullptr);
  ASSERT_EQ(::chdir(work.path().c_str()), 0);
  for (bool unset : {false, true}) {
    Config cfg = config("");
    if (unset) cfg.receive_root_directory.reset();
    auto relative = run(cfg, [&](int fd) {
      EXPECT_EQ(ask(fd, absolute, 11, 2000), STATUS_OK);
      expect_tail(fd, {});
    });
    EXPECT_EQ(relative.receipt, Receipt::Skipped);
    // Describes the file at the absolute path exactly. NEXT shows that this file was not
    // consulted, and the record then lands under the working directory while the absolute file
    // keeps its 22 bytes.
    auto absolute_copy = run(cfg, [&](int fd) {
      EXPECT_EQ(ask(fd, absolute, 22, 3000), STATUS_NEXT);
      auto f = loaded(absolute, "n");
      EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
      expect_tail(fd, {});
    });
    EXPECT_EQ(absolute_copy.receipt, Receipt::Written);
    EXPECT_EQ(test::read_file(work.path() + absolute), "n");
    EXPECT_EQ(test::read_file(absolute), std::string(22, 'A'));
    // The record just written replaced this copy with "n". The second round expects OK for 11
    // bytes at second 2000 again, so the copy is put back.
    plant(work.path() + absolute, std::string(11, 'R'), 2000);
  }
  ASSERT_EQ(::chdir(saved), 0);
}

TEST(IncrementalCheck, SavedWholeFileIsUnchangedNextTime) {
  TempDir root;
  Config cfg = config(root.path());
  const std::string contents = "contents with metadata";
  auto first = run(cfg, [&](int fd) {
    EXPECT_EQ(ask(fd, "d/f.txt", contents.size(), kMeta.mtime_sec), STATUS_NEXT);
    FileMetadata m = kMeta;
    // The owner is set to the running user, so applying the metadata asks for no change of owner
    // and needs no privilege.
    m.uid = ::getuid();
    m.gid = ::getgid();
    auto f = loaded("d/f.txt", contents, &m);
    EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
    expect_tail(fd, {});
  });
  ASSERT_EQ(first.receipt, Receipt::Written);
  auto second = run(cfg, [&](int fd) {
    // This holds only if the first pass gave the saved file the sender's mtime. With the time of
    // writing left on it, the same file would be sent again on each run.
    EXPECT_EQ(ask(fd, "d/f.txt", contents.size(), kMeta.mtime_sec), STATUS_OK);
    expect_tail(fd, {});
  });
  EXPECT_EQ(second.receipt, Receipt::Skipped);
}

// ---- metadata in the check, under the tree extension -----------------------

Capabilities tree_caps(bool tree) {
  // The batch capability is there in both cases, so the only difference between the two results is
  // the tree.
  Capabilities c;
  c.add(Capability::CheckBatch);
  if (tree) c.add(Capability::Tree);
  return c;
}

TEST(CheckItem, CarriesModeAndOwnerOnlyUnderTheTreeWithMetadata) {
  struct Case {
    bool tree, metadata, carries;
  };
  // The four combinations of the two conditions: either one alone leaves the item short. Both ends
  // have to reach the same result, since nothing in the item itself says whether the extra fields
  // follow.
  const Case cases[] = {{false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}};
  for (const Case &c : cases)
    EXPECT_EQ(check_carries_metadata(tree_caps(c.tree), c.metadata), c.carries) << c.tree << c.metadata;

  const FileMetadata m{0100640, 1001, 1002, 1700000000, 5};
  auto with = loaded("d/f", "12345", &m);
  auto without = loaded("d/f", "12345");
  const std::string plain = test::Wire().str("d/f").u64(5).i64(1700000000).bytes();
  // Without the extension, the item of 1.3.0 byte for byte.
  EXPECT_EQ(test::wire_bytes([&](int fd) { return check_send_item(fd, *with, false); }), plain);
  EXPECT_EQ(test::wire_bytes([&](int fd) { return check_send_item(fd, *with, true); }),
            plain + test::Wire().u32(0100640).u32(1001).u32(1002).bytes());
  // A file without metadata still sends the three fields, as zeros, and an mtime of 0. The item
  // keeps the length the receiver expects, so the next one starts where it should.
  EXPECT_EQ(test::wire_bytes([&](int fd) { return check_send_item(fd, *without, true); }),
            test::Wire().str("d/f").u64(5).i64(0).u32(0).u32(0).u32(0).bytes());
}

// The one test of a copy against an item, with the owner counted only where
// the receiver could set it (else a copy it cannot chown would be answered
// "metadata only" on every pass).
TEST(CheckItem, CopyStateTable) {
  // The nanoseconds are 5 here, while an item has no field for them; the first row expects
  // Unchanged all the same.
  struct stat copy {};
  copy.st_size = 10;
  copy.st_mtim.tv_sec = 1000;
  copy.st_mtim.tv_nsec = 5;
  copy.st_mode = S_IFREG | 0644;
  copy.st_uid = 7;
  copy.st_gid = 8;
  struct Case {
    const char *name;
    CheckItem item;
    bool owner_settable;
    CopyState want;
  };
  const auto item = [](std::uint64_t size, std::int64_t mtime, bool with, std::uint32_t mode, std::uint32_t uid,
                       std::uint32_t gid) {
    CheckItem i;
    i.size = size;
    i.mtime = mtime;
    i.with_metadata = with;
    i.mode = mode;
    i.uid = uid;
    i.gid = gid;
    return i;
  };
  // Size and second are judged first: a chmod together with a new size is Changed, since the
  // contents have to be sent anyway. The row with 01644 shows that mode bits above the nine
  // permissions count. Where the item has no metadata, its zeros for mode and owner are not
  // compared with the copy.
  const Case cases[] = {
      {"all the same", item(10, 1000, true, S_IFREG | 0644, 7, 8), true, CopyState::Unchanged},
      {"a chmod", item(10, 1000, true, S_IFREG | 0600, 7, 8), false, CopyState::MetadataOnly},
      {"a sticky bit", item(10, 1000, true, S_IFREG | 01644, 7, 8), false, CopyState::MetadataOnly},
      {"a chown where it can be set", item(10, 1000, true, S_IFREG | 0644, 9, 8), true, CopyState::MetadataOnly},
      {"a chgrp where it can be set", item(10, 1000, true, S_IFREG | 0644, 7, 9), true, CopyState::MetadataOnly},
      {"a chown where it cannot", item(10, 1000, true, S_IFREG | 0644, 9, 9), false, CopyState::Unchanged},
      {"no metadata in the item", item(10, 1000, false, 0, 0, 0), true, CopyState::Unchanged},
      {"a chmod and a new size", item(11, 1000, true, S_IFREG | 0600, 7, 8), true, CopyState::Changed},
      {"a chmod and a new second", item(10, 999, true, S_IFREG | 0600, 7, 8), true, CopyState::Changed},
      {"a new size without metadata", item(9, 1000, false, 0, 0, 0), true, CopyState::Changed},
  };
  for (const Case &c : cases) EXPECT_EQ(check_copy_state(copy, c.item, c.owner_settable), c.want) << c.name;
}

// The server's answer, per file and in a batch, to an item with mode and
// owner against a copy of the same size and second.
TEST(IncrementalCheck, AMetadataChangeAloneIsAnsweredMetadataOnly) {
  const std::int64_t sec = 1600000000;
  const bool root_user = ::geteuid() == 0;
  const std::uint32_t uid = ::getuid(), gid = ::getgid();
  struct Case {
    const char *name;
    bool tree;
    std::uint64_t size;
    std::int64_t mtime;
    std::uint32_t mode, uid, gid;
    Status per_file, batched;
  };
  // Root can give a file another owner, so for root the difference counts and the answer is ENTRY.
  // For another user it is left out and the copy counts as unchanged, so the expected answer
  // depends on who runs the test.
  const Status owner_answer = root_user ? STATUS_ENTRY : STATUS_OK;
  const Case cases[] = {
      {"same mode and owner", true, 10, sec, 0100644, uid, gid, STATUS_OK, STATUS_OK},
      {"a chmod alone", true, 10, sec, 0100600, uid, gid, STATUS_ENTRY, STATUS_ENTRY},
      {"a set-id bit alone", true, 10, sec, 0104644, uid, gid, STATUS_ENTRY, STATUS_ENTRY},
      {"the type bits are not the mode", true, 10, sec, 0000644, uid, gid, STATUS_OK, STATUS_OK},
      // Where the receiver cannot give a file another owner, the owner does not count.
      {"an owner change alone", true, 10, sec, 0100644, uid + 1, gid, owner_answer, owner_answer},
      {"a group change alone", true, 10, sec, 0100644, uid, gid + 1, owner_answer, owner_answer},
      {"a chmod and a new second", true, 10, sec + 1, 0100600, uid, gid, STATUS_NEXT, STATUS_NEXT},
      {"a chmod and a new size", true, 11, sec, 0100600, uid, gid, STATUS_NEXT, STATUS_NEXT},
      {"a chmod without the extension", false, 10, sec, 0100600, uid, gid, STATUS_OK, STATUS_OK},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    plant(root.sub("f.bin"), random_bytes(10, 3), sec);
    // The mode is set explicitly, since a newly written file gets one that depends on the umask,
    // and the rows compare against 0644.
    ASSERT_EQ(::chmod(root.sub("f.bin").c_str(), 0644), 0);
    const struct stat before = stat_of(root.sub("f.bin"));
    Config cfg = config(root.path());
    cfg.agreed = tree_caps(c.tree);
    // Shared by the per-file and batch parts, so both send the same bytes. The mode and owner
    // follow the mtime only where the tree was agreed; sent without it, they would be read as the
    // start of the next message.
    const auto item = [&](int fd) {
      EXPECT_TRUE(send_str(fd, "f.bin") && send_u64(fd, c.size) && send_i64(fd, c.mtime));
      if (c.tree) {
        EXPECT_TRUE(send_u32(fd, c.mode) && send_u32(fd, c.uid) && send_u32(fd, c.gid));
      }
    };
    // Per file: the answer, then a whole record where one is asked for.
    auto out = run(cfg, [&](int fd) {
      item(fd);
      Status s = static_cast<Status>(-1);
      EXPECT_TRUE(receive_status(fd, &s));
      EXPECT_EQ(s, c.per_file);
      if (s == STATUS_NEXT) {
        auto f = loaded("f.bin", "x", &kMeta);
        EXPECT_TRUE(file_send_single_calls(*f, fd, true, 0, false));
      }
      expect_tail(fd, {});
    });
    // ENTRY also ends as Skipped: the check asks for the metadata but has written nothing itself.
    EXPECT_EQ(out.receipt, c.per_file == STATUS_NEXT ? Receipt::Written : Receipt::Skipped) << out.log;
    if (c.per_file != STATUS_NEXT) {
      // The answer alone changes nothing: the client's ENTRY does.
      const struct stat now = stat_of(root.sub("f.bin"));
      EXPECT_EQ(now.st_mode, before.st_mode);
      // An unchanged inode shows that the file was not replaced by a new one with the same mode.
      EXPECT_EQ(now.st_ino, before.st_ino);
    }
    // The rows answered NEXT have just replaced the copy with "x" and its metadata, so the batch
    // part starts again from the planted file.
    plant(root.sub("f.bin"), random_bytes(10, 3), sec);
    ASSERT_EQ(::chmod(root.sub("f.bin").c_str(), 0644), 0);

    // In a batch: the same answer among the batch's.
    SocketPair sp;
    std::thread client([&] {
      // The batch starts here with its count, as receive_check_batch is called directly and the
      // status that announces a batch is not sent. The answer comes back as a status, a count and
      // then one status for the single item.
      EXPECT_TRUE(send_int(sp.a, 1));
      item(sp.a);
      EXPECT_TRUE(io_flush(sp.a));
      Status s = static_cast<Status>(-1);
      int count = 0;
      EXPECT_TRUE(receive_status(sp.a, &s) && receive_int(sp.a, &count));
      EXPECT_EQ(s, STATUS_CHECK_BATCH);
      EXPECT_EQ(count, 1);
      EXPECT_TRUE(receive_status(sp.a, &s));
      EXPECT_EQ(s, c.batched);
    });
    auto store = Store::open("", root.path());
    ASSERT_TRUE(store);
    std::size_t not_written = 0;
    EXPECT_TRUE(receive_check_batch(sp.b, cfg, *store, &not_written));
    // Flushed before the join, because the client thread ends only after it has read the answers.
    io_flush(sp.b);
    client.join();
  }
}

// The client takes a metadata-only answer only where its items carried
// the metadata; from any other server it is a status it cannot have.
TEST(ClientCheck, TakesAMetadataOnlyAnswerOnlyWithMetadataItems) {
  for (bool with_metadata : {true, false}) {
    for (bool batched : {false, true}) {
      SCOPED_TRACE(std::string(with_metadata ? "with" : "without") + " metadata, " + (batched ? "batch" : "per file"));
      const FileMetadata m{0100600, 1, 2, 1700000000, 0};
      auto file = loaded("f", "12345", &m);
      SocketPair sp;
      std::thread server([&] {
        Status s;
        int count = 0;
        CheckItem item;
        // A batch has its count between the status and the first item, a single check has not. The
        // item is read with the same metadata setting the client uses, or the two would disagree
        // on its length.
        if (!receive_status(sp.b, &s) || (batched && !receive_int(sp.b, &count)) ||
            !check_receive_item(sp.b, with_metadata, &item))
          return;
        EXPECT_EQ(s, batched ? STATUS_CHECK_BATCH : STATUS_CHECK);
        // Without metadata the mode stays 0 in the received item, which shows that the client did
        // not send the file's mode although the file has one.
        EXPECT_EQ(item.mode, with_metadata ? 0100600u : 0u);
        if (batched) send_status(sp.b, STATUS_CHECK_BATCH) && send_int(sp.b, 1);
        send_status(sp.b, STATUS_ENTRY);
        io_flush(sp.b);
      });
      CaptureFd err;
      bool taken = false;
      if (batched) {
        // The batch takes plain pointers. The files stay owned by the caller and have to outlive
        // the call.
        File *files[] = {file.get()};
        std::vector<BatchAnswer> answers;
        taken = check_in_batch(sp.a, files, 1, with_metadata, &answers) &&
                answers == std::vector<BatchAnswer>{BatchAnswer::MetadataOnly};
      } else {
        std::unique_ptr<DeltaSignature> sig;
        taken = incremental_check(sp.a, *file, with_metadata, &sig) == CheckAnswer::MetadataOnly;
      }
      const std::string log = err.finish();
      server.join();
      // The server sends the same ENTRY in each round, so whether it is accepted depends only on
      // what the client had put in its items. Refusing it must also leave a message in the log.
      EXPECT_EQ(taken, with_metadata);
      if (!with_metadata) {
        EXPECT_NE(log.find("Unexpected server status"), std::string::npos) << log;
      }
    }
  }
}

// Peak resident memory of this process, in KiB.
long peak_rss_kib() {
  // VmHWM is the highest resident size so far, so memory that was taken and given back before the
  // reading still shows. The result is -1 where the file cannot be opened or has no such line.
  std::FILE *f = std::fopen("/proc/self/status", "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  std::fclose(f);
  return kib;
}

// A stand-in server answers the check with a signature far longer than
// any copy related to the file can have, and sends all of it: the client
// refuses it from its length alone, before holding any of it.
TEST(ClientCheck, RefusesASignatureLongerThanTheFileAllows) {
  constexpr std::uint64_t FILE_SIZE = 4u << 20;
  // The stand-in goes on sending into a connection the client gave up on.
  std::signal(SIGPIPE, SIG_IGN);
  struct Case {
    const char *name;
    std::uint64_t announced;
    std::uint64_t sent;
  };
  // The two cases catch different mistakes. The first sends everything it announces, so a client
  // that reads it in would grow by about 64 MiB. The second sends just 4096 bytes, so a client
  // that waits for the rest, or makes room for 1 TiB on the strength of the number, fails without
  // receiving much.
  const Case cases[] = {
      {"64 MiB announced and sent", 64u << 20, 64u << 20},
      {"1 TiB announced, little sent", std::uint64_t{1} << 40, 4096},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    auto file = file_create("big.bin");
    ASSERT_TRUE(file);
    // Only the size is set, with the contents marked as being on disk. The 4 MiB are not
    // allocated, so they do not blur the memory measured below.
    file->data->size = FILE_SIZE;
    file->contents = Contents::OnDisk;
    SocketPair sp;
    std::thread server([&] {
      Status s;
      CheckItem item;
      if (!receive_status(sp.b, &s) || !check_receive_item(sp.b, false, &item)) return;
      if (!send_status(sp.b, STATUS_DELTA_SIGNATURE) || !send_u64(sp.b, c.announced)) return;
      std::vector<std::uint8_t> junk(1u << 20, 0x5a);
      for (std::uint64_t left = c.sent; left > 0;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, junk.size()));
        // A failed send is expected here: the client has given up on the connection. With SIGPIPE
        // ignored, it shows as a false result and ends the loop instead of the process.
        if (!send_n_data(sp.b, junk.data(), n)) break;
        left -= n;
      }
      io_flush(sp.b);
      ::shutdown(sp.b, SHUT_WR);
    });
    const long before = peak_rss_kib();
    std::unique_ptr<DeltaSignature> sig;
    CaptureFd err;
    const CheckAnswer answer = incremental_check(sp.a, *file, false, &sig);
    const std::string log = err.finish();
    // Taken before the connection is shut down and the server joined. The shutdown is needed
    // before the join, since a server blocked on a full socket would otherwise keep waiting for a
    // reader.
    const long grown = peak_rss_kib() - before;
    ::shutdown(sp.a, SHUT_RDWR);
    server.join();
    EXPECT_EQ(answer, CheckAnswer::Failed);
    EXPECT_FALSE(sig);
    EXPECT_NE(log.find("Refusing a signature of " + std::to_string(c.announced) + " bytes for big.bin"),
              std::string::npos)
        << log;
    // The limit is 16 MiB, a quarter of what the first case sends. The server thread is in the
    // same process, so its buffer of 1 MiB counts too and has to fit below the limit.
    EXPECT_LT(grown, 16 * 1024) << "KiB held for the signature";
  }
}

}  // namespace
}  // namespace tarnwell
