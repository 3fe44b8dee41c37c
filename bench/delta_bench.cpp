// Delta engine against plain passes over the same 64 MiB: one weak plus one
// strong checksum pass for computing, a memcpy of the output for applying.
// Prints the ratios at the end; targets: no-match compute <= 4x and
// all-match compute <= 2x the checksum pass, apply <= 2x the memcpy. A file
// with scattered edits shows the mixed case, and a peer's signature built to
// make every window a candidate shows the worst case; neither has a target
// of its own.
#include <benchmark/benchmark.h>
#include <xxhash.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "delta.hpp"

namespace tarnwell {
namespace {

constexpr std::size_t kSize = 64u << 20;
constexpr std::uint32_t kBlock = 8192;

struct Fixture {
  std::vector<std::uint8_t> old_data, unrelated;
  std::unique_ptr<DeltaSignature> old_sig, unrelated_sig;
  std::unique_ptr<Delta> all_match;
  std::vector<std::uint8_t> edited;  // old with scattered edits
  std::vector<std::uint8_t> target;  // touched once, for the warm memcpy

  Fixture() : old_data(kSize), unrelated(kSize), target(kSize, 1) {
    std::mt19937_64 rng(7);
    for (std::size_t i = 0; i < kSize; i += 8) {
      std::uint64_t a = rng(), b = rng();
      std::memcpy(&old_data[i], &a, 8);
      std::memcpy(&unrelated[i], &b, 8);
    }
    old_sig = delta_signature_create(old_data.data(), kSize, kBlock);
    unrelated_sig = delta_signature_create(unrelated.data(), kSize, kBlock);
    all_match = delta_compute(old_data.data(), kSize, *old_sig, kBlock);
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

void BM_ComputeNoMatch(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    auto d = delta_compute(f.old_data.data(), kSize, *f.unrelated_sig, kBlock);
    if (!d || d->instruction_count != 1) state.SkipWithError("unexpected delta");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_ComputeAllMatch(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    auto d = delta_compute(f.old_data.data(), kSize, *f.old_sig, kBlock);
    if (!d || d->instruction_count != kSize / kBlock) state.SkipWithError("unexpected delta");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kSize));
}

void BM_ComputeScatteredEdits(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    auto d = delta_compute(f.edited.data(), f.edited.size(), *f.old_sig, kBlock);
    if (!d || !delta_is_worthwhile(d.get(), f.edited.size())) state.SkipWithError("unexpected delta");
    benchmark::DoNotOptimize(d);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.edited.size()));
}

void BM_ApplyAllMatch(benchmark::State &state) {
  const auto &f = fixture();
  for (auto _ : state) {
    Bytes out = delta_apply(f.old_data.data(), kSize, *f.all_match, kBlock);
    if (!out) state.SkipWithError("apply failed");
    benchmark::DoNotOptimize(out.get());
  }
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

// memcpy into a fresh buffer, as delta_apply has to: includes first touch.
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
DELTA_BENCH(BM_ComputeNoMatch);
DELTA_BENCH(BM_ComputeAllMatch);
DELTA_BENCH(BM_ComputeScatteredEdits);
DELTA_BENCH(BM_ApplyAllMatch);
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
    ratio("compute, no match / checksum pass", "BM_ComputeNoMatch", "BM_ChecksumPass", 4);
    ratio("compute, all match / checksum pass", "BM_ComputeAllMatch", "BM_ChecksumPass", 2);
    ratio("compute, scattered edits / checksum pass", "BM_ComputeScatteredEdits", "BM_ChecksumPass", 2);
    ratio("apply, all match / memcpy", "BM_ApplyAllMatch", "BM_Memcpy", 2);
    ratio("apply, all match / memcpy into fresh buffer", "BM_ApplyAllMatch", "BM_MemcpyFresh", 2);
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
