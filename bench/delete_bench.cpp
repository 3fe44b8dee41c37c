// The deletion walk over 100,000 receiver files in 1,000 directories: once
// against a manifest that names every file (nothing goes), once deleting
// half of them. Beside it, the lookups alone, hashed and by the
// entry-by-entry rule on a tenth of the size, to show how the rule scales.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "manifest.hpp"
#include "store.hpp"

namespace tarnwell {
namespace {

constexpr int kFiles = 100000;
constexpr int kDirs = 1000;

std::string rel_of(int i) { return "tree/d" + std::to_string(i % kDirs) + "/f" + std::to_string(i); }

struct Tree {
  std::string root;
  Tree() {
    const char *tmp = std::getenv("TMPDIR");
    std::string base = std::string(tmp && *tmp ? tmp : "/tmp") + "/tarnwell-delete-bench-XXXXXX";
    root = ::mkdtemp(base.data()) ? base : std::string();
  }
  ~Tree() {
    if (!root.empty()) std::filesystem::remove_all(root);
  }
  // Makes the files from..to that are missing.
  void fill(int from, int to) {
    for (int i = from; i < to; ++i) {
      const std::string dir = root + "/tree/d" + std::to_string(i % kDirs);
      if (i < kDirs) std::filesystem::create_directories(dir);
      int fd = ::open((root + "/" + rel_of(i)).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
};

Tree &tree() {
  static Tree t;
  static bool filled = (t.fill(0, kFiles), true);
  (void)filled;
  return t;
}

void BM_WalkKeepsEverything(benchmark::State &state) {
  Tree &t = tree();
  ManifestIndex index;
  for (int i = 0; i < kFiles; ++i) index.add(rel_of(i));
  auto store = Store::open("", t.root);
  for (auto _ : state) store->delete_extras(index);
  state.counters["files"] = kFiles;
}
BENCHMARK(BM_WalkKeepsEverything)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_WalkDeletesHalf(benchmark::State &state) {
  Tree &t = tree();
  ManifestIndex index;
  for (int i = 0; i < kFiles; i += 2) index.add(rel_of(i));
  auto store = Store::open("", t.root);
  // The walk's own lines would only measure the terminal.
  std::FILE *saved = std::freopen("/dev/null", "w", stderr);
  (void)saved;
  for (auto _ : state) {
    state.PauseTiming();
    t.fill(0, kFiles);
    state.ResumeTiming();
    store->delete_extras(index);
  }
  state.counters["deleted"] = kFiles / 2;
}
BENCHMARK(BM_WalkDeletesHalf)->Unit(benchmark::kMillisecond)->Iterations(3);

// Only the lookups, for n receiver entries against an n-entry manifest.
void BM_LookupsHashed(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  ManifestIndex index;
  std::vector<std::string> probes;
  for (int i = 0; i < n; ++i) {
    index.add(rel_of(i));
    probes.push_back(rel_of(i + n / 2));
  }
  for (auto _ : state) {
    int kept = 0;
    for (const auto &p : probes) kept += index.has_file(p);
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_LookupsHashed)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_LookupsEntryByEntry(benchmark::State &state) {
  const int n = static_cast<int>(state.range(0));
  std::vector<std::string> entries, probes;
  for (int i = 0; i < n; ++i) {
    entries.push_back(rel_of(i));
    probes.push_back(rel_of(i + n / 2));
  }
  for (auto _ : state) {
    int kept = 0;
    for (const auto &p : probes)
      for (const auto &e : entries)
        if (e == p) {
          ++kept;
          break;
        }
    benchmark::DoNotOptimize(kept);
  }
}
BENCHMARK(BM_LookupsEntryByEntry)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace tarnwell

BENCHMARK_MAIN();
