// Delta engine against plain passes over the same 64 MiB: one weak plus one
// strong checksum pass for signing and computing, a memcpy of the output for
// applying. Prints the ratios at the end; targets: no-match compute <= 4x
// and all-match compute <= 2x the checksum pass, apply <= 2x the memcpy. A
// file with scattered edits shows the mixed case, and a peer's signature
// built to make every window a candidate shows the worst case; neither has a
// target of its own.
//
// Signing and applying run the pieces the programs run: SignatureBuilder fed
// a piece at a time, and DeltaApplier fed the serialized delta in pieces,
// rebuilding from memory or, as the server does, from an old copy on disk
// into a file; a literal-heavy delta also comes off a loopback connection,
// its long literals fed through memory or moved into the file.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xxhash.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delta.hpp"
#include "payload.hpp"
#include "protocol.hpp"

namespace tarnwell {
namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr std::uint32_t kBlock = 8192;
constexpr std::size_t kStretch = 4u << 20;  // literal runs of the half-changed file

// A signature of n bytes, fed to the builder a piece at a time.
std::unique_ptr<DeltaSignature> sign(const std::uint8_t *p, std::size_t n) {
  auto builder = SignatureBuilder::create(n, kBlock);
  if (!builder) return nullptr;
  for (std::size_t at = 0; at < n; at += PAYLOAD_PIECE)
    if (!builder->feed(p + at, std::min<std::size_t>(PAYLOAD_PIECE, n - at))) return nullptr;
  return builder->finish();
}

std::vector<std::uint8_t> serialized(const Delta &d) {
  std::vector<std::uint8_t> out;
  delta_write(d, [&out](const std::uint8_t *p, std::size_t n) {
    out.insert(out.end(), p, p + n);
    return true;
  });
  return out;
}

// An unlinked file under $TMPDIR, or -1.
int temp_file() {
  const char *dir = std::getenv("TMPDIR");
  std::string path = std::string(dir && *dir ? dir : "/tmp") + "/tarnwell-bench-XXXXXX";
  const int fd = ::mkostemp(path.data(), O_CLOEXEC);
  if (fd >= 0) ::unlink(path.c_str());
  return fd;
}

struct Fixture {
  std::vector<std::uint8_t> old_data, unrelated;
  std::unique_ptr<DeltaSignature> old_sig, unrelated_sig;
  std::vector<std::uint8_t> all_match;  // serialized: old against its own signature
  std::vector<std::uint8_t> edited;     // old with scattered edits
  std::unique_ptr<Delta> all_match_delta;
  std::vector<std::uint8_t> halved;  // old with every other 4 MiB rewritten
  std::vector<std::uint8_t> halved_delta;
  std::vector<std::uint8_t> target;  // touched once, for the warm memcpy
  int old_fd = -1;                   // old on disk

  Fixture() : old_data(kSize), unrelated(kSize), target(kSize, 1) {
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < kSize; i += 8) {
      std::uint64_t a = rng(), b = rng();
      std::memcpy(&old_data[i], &a, 8);
      std::memcpy(&unrelated[i], &b, 8);
    }
    old_sig = sign(old_data.data(), kSize);
    unrelated_sig = sign(unrelated.data(), kSize);
    auto d = delta_compute(old_data.data(), kSize, *old_sig, kBlock, nullptr, DeltaLiterals::Borrowed);
    all_match = serialized(*d);
    all_match_delta = std::move(d);
    halved = old_data;
    for (std::size_t at = kStretch; at < kSize; at += 2 * kStretch) std::memcpy(&halved[at], &unrelated[at], kStretch);
    d = delta_compute(halved.data(), kSize, *old_sig, kBlock, nullptr, DeltaLiterals::Borrowed);
    delta_join_matches(*d, kBlock);
    halved_delta = serialized(*d);
    old_fd = temp_file();
    if (old_fd < 0 || ::write(old_fd, old_data.data(), kSize) != static_cast<ssize_t>(kSize)) std::abort();
    // About 100 scattered 1 KiB overwrites and a 4 KiB insertion near the front.
    edited = old_data;
    for (int i = 0; i < 100; ++i) {
      const std::size_t at = rng() % (kSize - 1024);
      for (std::size_t k = 0; k < 1024; ++k) edited[at + k] = static_cast<std::uint8_t>(rng());
    }
    edited.insert(edited.begin() + 4096, unrelated.begin(), unrelated.begin() + 4096);
  }
};

Fixture &fixture() {
  static Fixture f;
  return f;
}

void BM_ChecksumPass(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(delta_adler32(f.old_data.data(), kSize));
    benchmark::DoNotOptimize(XXH32(f.old_data.data(), kSize, 0));
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_SignatureBuild(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    auto sig = sign(f.old_data.data(), kSize);
    if (!sig || sig->block_count != kSize / kBlock) state.SkipWithError("no signature");
    benchmark::DoNotOptimize(sig);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_ComputeNoMatch(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    auto d = delta_compute(f.old_data.data(), kSize, *f.unrelated_sig, kBlock, nullptr, DeltaLiterals::Borrowed);
    if (!d || d->instruction_count != 1) state.SkipWithError("unexpected delta");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_ComputeAllMatch(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    auto d = delta_compute(f.old_data.data(), kSize, *f.old_sig, kBlock, nullptr, DeltaLiterals::Borrowed);
    if (!d || d->instruction_count != kSize / kBlock) state.SkipWithError("unexpected delta");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_ComputeScatteredEdits(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    auto d = delta_compute(f.edited.data(), f.edited.size(), *f.old_sig, kBlock, nullptr, DeltaLiterals::Borrowed);
    if (!d || !delta_is_worthwhile(d.get(), f.edited.size())) state.SkipWithError("unexpected delta");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.edited.size()));
}

// Writes into a buffer of the new file's size.
class BufferSink final : public PayloadSink {
 public:
  explicit BufferSink(std::uint8_t *p) : p_(p) {}
  bool write(const std::uint8_t *p, std::size_t n) override {
    std::memcpy(p_ + at_, p, n);
    at_ += n;
    return true;
  }

 private:
  std::uint8_t *p_;
  std::size_t at_ = 0;
};

// Writes into a file, as the store's received file does.
class FileSink final : public PayloadSink {
 public:
  FileSink(int fd, bool offer) : fd_(fd), offer_(offer) {}
  bool write(const std::uint8_t *p, std::size_t n) override { return ::write(fd_, p, n) == static_cast<ssize_t>(n); }
  int file_descriptor() const override { return offer_ ? fd_ : -1; }

 private:
  int fd_;
  bool offer_;
};

// Feeds a serialized delta a piece at a time.
DeltaStatus feed_all(DeltaApplier &apply, const std::vector<std::uint8_t> &wire) {
  for (std::size_t at = 0; at < wire.size() && apply.status() == DeltaStatus::NeedInput; at += PAYLOAD_PIECE)
    apply.feed(wire.data() + at, std::min<std::size_t>(PAYLOAD_PIECE, wire.size() - at));
  return apply.status();
}

// The old copy in memory, the new file into a buffer already mapped, as
// the warm memcpy.
void BM_ApplyAllMatch(benchmark::State &state) {
  auto &f = fixture();
  for (auto _ : state) {
    BufferSink sink(f.target.data());
    DeltaApplier apply(DeltaCopy::memory(f.old_data.data(), kSize), kBlock, &sink, kSize);
    if (feed_all(apply, f.all_match) != DeltaStatus::Done || !apply.output_ok()) state.SkipWithError("apply failed");
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// delta_apply, the in-memory wrapper the tests use: a fresh output buffer,
// and the delta written and fed back through the applier.
void BM_ApplyAllMatchWrapper(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    Bytes out = delta_apply(f.old_data.data(), kSize, *f.all_match_delta, kBlock);
    if (!out) state.SkipWithError("apply failed");
    benchmark::DoNotOptimize(out.get());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// As the server: the old copy read from its file, the new one written to a file.
void BM_ApplyAllMatchFromDisk(benchmark::State &state) {
  const auto &f = fixture();
  const int out = temp_file();
  for (auto _ : state) {
    if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) state.SkipWithError("no file");
    FileSink sink(out, true);
    DeltaApplier apply(DeltaCopy::descriptor(f.old_fd, kSize), kBlock, &sink, kSize);
    if (feed_all(apply, f.all_match) != DeltaStatus::Done || !apply.output_ok()) state.SkipWithError("apply failed");
  }
  ::close(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// Half the file as literals of 4 MiB off a loopback connection into a file:
// fed through memory (arg 0) or moved into the file (arg 1).
void BM_ApplyLiteralsFromConnection(benchmark::State &state) {
  const auto &f = fixture();
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr);
  ::listen(listener, 1);
  ::getsockname(listener, reinterpret_cast<sockaddr *>(&addr), &len);
  const int up = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (::connect(up, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) state.SkipWithError("no connection");
  const int down = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  ::close(listener);
  const int out = temp_file();
  for (auto _ : state) {
    std::thread sender([&] { send_n_data(up, f.halved_delta.data(), f.halved_delta.size()); });
    if (::ftruncate(out, 0) != 0 || ::lseek(out, 0, SEEK_SET) != 0) state.SkipWithError("no file");
    FileSink sink(out, state.range(0) != 0);
    std::unique_ptr<PayloadSource> source = payload_from_connection(down, f.halved_delta.size());
    DeltaApplier apply(DeltaCopy::descriptor(f.old_fd, kSize), kBlock, &sink, kSize);
    if (!delta_apply_from(*source, apply) || apply.status() != DeltaStatus::Done || !apply.output_ok())
      state.SkipWithError("apply failed");
    sender.join();
  }
  ::close(up);
  ::close(down);
  ::close(out);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// memcpy into a buffer that is already mapped.
void BM_Memcpy(benchmark::State &state) {
  auto &f = fixture();
  for (auto _ : state) {
    std::memcpy(f.target.data(), f.old_data.data(), kSize);
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// memcpy into a fresh buffer, as applying into memory has to: includes first touch.
void BM_MemcpyFresh(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    Bytes out = bytes_alloc(kSize);
    std::memcpy(out.get(), f.old_data.data(), kSize);
    benchmark::DoNotOptimize(out.get());
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

// A peer's signature of 5,000 blocks that all carry the weak sum of a zero
// block, against a 4 MiB file of zeros, where every window's weak sum is a
// candidate. Strong sums either all differ (arg 0) or are all the same (arg
// 1); neither matches, so no window ever finds its block.
constexpr std::size_t kHostileSize = 4u << 20;
constexpr std::uint32_t kHostileBlocks = 5000;

DeltaSignature hostile_signature(bool same_strong) {
  const std::vector<std::uint8_t> zero_block(kBlock, 0);
  const std::uint32_t weak = delta_adler32(zero_block.data(), kBlock);
  const std::uint32_t strong = delta_xxhash32(zero_block.data(), kBlock);
  DeltaSignature sig;
  sig.file_size = std::uint64_t{kHostileBlocks} * kBlock;
  sig.block_size = kBlock;
  sig.block_count = kHostileBlocks;
  for (std::uint32_t i = 0; i < kHostileBlocks; ++i) sig.blocks.push_back({weak, strong + 1 + (same_strong ? 0 : i)});
  return sig;
}

void BM_ComputeHostileSignature(benchmark::State &state) {
  static const std::vector<std::uint8_t> zeros(kHostileSize, 0);
  const DeltaSignature sig = hostile_signature(state.range(0) != 0);
  DeltaComputeStats stats;
  for (auto _ : state) {
    auto d = delta_compute(zeros.data(), kHostileSize, sig, kBlock, &stats);
    if (!d) state.SkipWithError("no delta");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kHostileSize));
  state.counters["strong_sums"] = static_cast<double>(stats.strong_sums);
}

#define DELTA_BENCH(fn) BENCHMARK(fn)->Unit(benchmark::kMillisecond)->UseRealTime()->Repetitions(5)
DELTA_BENCH(BM_ChecksumPass);
DELTA_BENCH(BM_SignatureBuild);
DELTA_BENCH(BM_ComputeNoMatch);
DELTA_BENCH(BM_ComputeAllMatch);
DELTA_BENCH(BM_ComputeScatteredEdits);
DELTA_BENCH(BM_ApplyAllMatch);
DELTA_BENCH(BM_ApplyAllMatchWrapper);
DELTA_BENCH(BM_ApplyAllMatchFromDisk);
DELTA_BENCH(BM_ApplyLiteralsFromConnection)->ArgName("moved")->Arg(0)->Arg(1);
DELTA_BENCH(BM_Memcpy);
DELTA_BENCH(BM_MemcpyFresh);
DELTA_BENCH(BM_ComputeHostileSignature)->ArgName("same_strong")->Arg(0)->Arg(1);

// Console output as usual, plus the median of each benchmark kept for the
// ratios.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run> &runs) override {
    for (const Run &r : runs)
      if (r.run_type == Run::RT_Aggregate && r.aggregate_name == "median")
        median_[r.run_name.function_name + (r.run_name.args.empty() ? "" : "/" + r.run_name.args)] =
            r.GetAdjustedRealTime();
    ConsoleReporter::ReportRuns(runs);
  }
  void print_ratios() const {
    auto ratio = [&](const char *label, const char *a, const char *b, double target) {
      auto ia = median_.find(a), ib = median_.find(b);
      if (ia == median_.end() || ib == median_.end() || ib->second <= 0) return;
      const double r = ia->second / ib->second;
      std::printf("%-44s %6.2fx  (target <= %.0fx: %s)\n", label, r, target, r <= target ? "met" : "MISSED");
    };
    std::printf("\nRatios of medians:\n");
    ratio("signature build / checksum pass", "BM_SignatureBuild", "BM_ChecksumPass", 2);
    ratio("compute, no match / checksum pass", "BM_ComputeNoMatch", "BM_ChecksumPass", 4);
    ratio("compute, all match / checksum pass", "BM_ComputeAllMatch", "BM_ChecksumPass", 2);
    ratio("compute, scattered edits / checksum pass", "BM_ComputeScatteredEdits", "BM_ChecksumPass", 2);
    ratio("apply, all match / memcpy", "BM_ApplyAllMatch", "BM_Memcpy", 2);
    ratio("apply, all match / memcpy into fresh buffer", "BM_ApplyAllMatch", "BM_MemcpyFresh", 2);
    auto plain = [&](const char *label, const char *a, const char *b) {
      auto ia = median_.find(a), ib = median_.find(b);
      if (ia != median_.end() && ib != median_.end() && ib->second > 0)
        std::printf("%-44s %6.2fx\n", label, ia->second / ib->second);
    };
    plain("apply from disk into a file / memcpy", "BM_ApplyAllMatchFromDisk", "BM_Memcpy");
    plain("literals off a connection, moved / fed", "BM_ApplyLiteralsFromConnection/moved:1",
          "BM_ApplyLiteralsFromConnection/moved:0");
    // The hostile file is smaller than the others: compare time per byte.
    auto ib = median_.find("BM_ChecksumPass");
    for (const char *arg : {"0", "1"}) {
      auto ia = median_.find(std::string("BM_ComputeHostileSignature/same_strong:") + arg);
      if (ia == median_.end() || ib == median_.end() || ib->second <= 0) continue;
      const double r = (ia->second / kHostileSize) / (ib->second / kSize);
      std::printf("compute, hostile signature (same_strong:%s) / checksum pass, per byte %6.2fx\n", arg, r);
    }
  }

 private:
  std::map<std::string, double> median_;
};

}  // namespace
}  // namespace tarnwell

int main(int argc, char **argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  tarnwell::RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  reporter.print_ratios();
  benchmark::Shutdown();
  return 0;
}
