#include "pipeline.hpp"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <exception>
#include <new>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "check.hpp"
#include "chunk.hpp"
#include "chunk_send.hpp"
#include "client_send.hpp"
#include "file.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "progress.hpp"
#include "queue.hpp"
#include "scanner.hpp"
#include "transfer.hpp"

namespace tarnwell {

namespace {

constexpr int SCAN_WORKERS = 4;

// A chunk on its way, with the loaded bytes it holds against the budget.
struct LoadedChunk {
  std::unique_ptr<Chunk> chunk;
  std::uint64_t bytes = 0;
  ProgressCount count;  // what it counts for in the view, taken before loading
};

// Everything the three threads share. The queues and the budget carry their
// own locks; the rest is written by one thread and read by the next only
// after the queue between them has said it is done.
struct SenderPipeline {
  explicit SenderPipeline(std::unique_ptr<Config> c, std::size_t capacity, std::uint64_t budget)
      : config(std::move(c)), scanned(capacity), loaded(capacity), budget(budget), view(config->show_progress_view) {}

  std::unique_ptr<Config> config;
  Queue<std::unique_ptr<Chunk>> scanned;
  Queue<LoadedChunk> loaded;
  LoadBudget budget;
  std::mutex manifest_mutex;
  std::vector<std::string> manifest;
  // Parts of the tree not read, counted by the scanner (the root itself
  // when it cannot be opened); read by the sender after loaded is done.
  std::size_t unread = 0;
  std::vector<std::string> unreadable;  // the sources behind unread; written like it
  std::size_t skipped = 0;              // entries left out by rule; written like unread
  std::atomic<std::size_t> dropped{0};  // files the loader could not read
  // Set once the server takes the shared stream: frames made ahead would go unused.
  std::atomic<bool> shared_stream{false};
  TransferResult sender_result = TransferResult::Ok;
  // For --stats: each thread writes its own, read after the joins.
  std::uint64_t files_scanned = 0;
  StageTimes scanner_busy;
  StageTimes loader_busy;
  TransferStats sent;  // the sender's counts, its busy time in threads[0]
  ProgressView view;   // fed by all three threads

  // After the sender has stopped early, or a thread could not be started:
  // every producer returns at once.
  void stop() {
    budget.stop();
    loaded.stop();
    scanned.stop();
  }
};

// What a thread's body threw, as one line naming the thread: it fails the
// transfer instead of ending the process.
void report_thread_failure(const char *thread) {
  try {
    throw;
  } catch (const std::bad_alloc &) {
    std::fprintf(stderr, "Error: memory allocation failed in the %s thread\n", thread);
  } catch (const std::exception &e) {
    std::fprintf(stderr, "Error: the %s thread failed: %s\n", thread, e.what());
  } catch (...) {
    std::fprintf(stderr, "Error: the %s thread failed\n", thread);
  }
}

// Walks one source into scanned; the parts of it not read. *stopped is set
// when the sender wants no more.
std::size_t scan_tree(SenderPipeline &p, const std::string &source, bool *stopped) {
  const Config &c = *p.config;
  ParallelScannerPtr scanner = parallel_scanner_create(scan_root(source), scan_options(c), SCAN_WORKERS);
  if (!scanner) {
    // An unreadable root is no empty tree: a manifest of nothing would
    // delete everything on the receiver.
    return 1;
  }
  for (;;) {
    std::unique_ptr<Chunk> chunk;
    {
      StageTimer timer(p.scanner_busy, Stage::Scan);
      chunk = parallel_scanner_next(*scanner);
    }
    if (!chunk) break;
    for (const auto &f : chunk->items)
      if (f) ++p.files_scanned;
    const ProgressCount count = progress_count(*chunk);
    p.view.found(count.files, count.bytes);
    if (c.use_delete) {
      std::lock_guard<std::mutex> lock(p.manifest_mutex);
      for (const auto &f : chunk->items)
        if (f) p.manifest.push_back(manifest_entry(f->path));
    }
    if (!p.scanned.enqueue_blocking(std::move(chunk))) {
      *stopped = true;
      return 1;
    }
  }
  // Every worker has ended, since next gave null; the scanner's end joins them.
  p.skipped += parallel_scanner_skipped(*scanner);
  return parallel_scanner_left_out(*scanner);
}

// Each source in turn, its chunks into the one stream.
void scan_directory_multithreaded(SenderPipeline &p) {
  try {
    bool stopped = false;
    for (const std::string &source : run_sources(*p.config)) {
      const std::size_t unread = scan_tree(p, source, &stopped);
      p.unread += unread;
      if (stopped) break;
      if (unread > 0) p.unreadable.push_back(source);
    }
  } catch (...) {
    // A walk cut short: what it missed must not be deleted on the receiver.
    report_thread_failure("scanner");
    ++p.unread;
  }
  p.view.scan_over();
  p.scanned.set_done();
}

void load_files_multithreaded(SenderPipeline &p) {
  const Config &c = *p.config;
  while (std::optional<std::unique_ptr<Chunk>> chunk = p.scanned.dequeue_blocking()) {
    LoadedChunk item;
    item.bytes = chunk_load_bytes(**chunk, c);
    item.count = progress_count(**chunk);
    if (!p.budget.acquire(item.bytes)) break;
    try {
      {
        StageTimer timer(p.loader_busy, Stage::Load);
        p.dropped += prepare_chunk(**chunk, c);
      }
      // Frames made here overlap the sender's work on earlier chunks.
      {
        StageTimer timer(p.loader_busy, Stage::Compress);
        if (!p.shared_stream.load()) compress_chunk_ahead(**chunk, c);
      }
    } catch (...) {
      // The chunk is left out, as files that cannot be loaded are, and the
      // loader goes on: the scanner behind it must not wait for room.
      report_thread_failure("loader");
      std::size_t files = 0;
      for (const auto &f : (*chunk)->items)
        if (f) ++files;
      p.dropped += files > 0 ? files : 1;
      chunk->reset();
      p.budget.release(item.bytes);
      continue;
    }
    item.chunk = std::move(*chunk);
    const std::uint64_t bytes = item.bytes;
    if (!p.loaded.enqueue_blocking(std::move(item))) {
      p.budget.release(bytes);
      break;
    }
  }
  p.loaded.set_done();
}

TransferResult send_all(SenderPipeline &p, Transfer &transfer, StageTimes &busy);

// Failed, with nothing more sent, when anything went wrong: a connection
// that could not be made fails the pipeline's run like any other.
TransferResult send_chunks(SenderPipeline &p, StageTimes &busy) {
  std::unique_ptr<Transfer> transfer;
  bool unserved = false;
  {
    StageTimer timer(busy, Stage::Send);
    transfer = open_transfer(*p.config, &unserved);
  }
  // A server without what the options need refuses the run as asked, as
  // in the sequential driver.
  if (!transfer) return unserved ? TransferResult::SetupFailed : TransferResult::Failed;
  p.shared_stream = transfer->client().capabilities.has(Capability::SharedContext);
  p.sent.ran = true;
  try {
    return send_all(p, *transfer, busy);
  } catch (...) {
    // A record may be cut short: the stream is out of step.
    report_thread_failure("sender");
    report_deletion_skipped(*p.config);
    transfer->abandon();
    return TransferResult::Failed;
  }
}

// Everything after the handshake: the chunks, the manifest, the end.
TransferResult send_all(SenderPipeline &p, Transfer &transfer, StageTimes &busy) {
  const Config &c = *p.config;
  const std::shared_ptr<const WireCounters> wire = connection_counters(transfer.fd());
  const auto count_wire = [&] {
    if (!wire) return;
    p.sent.wire_sent = wire->sent.load();
    p.sent.wire_received = wire->received.load();
  };
  // The pipeline shows no progress line, whatever --progress says; the
  // whole-run view works here too.
  Progress progress(false);
  p.view.watch(wire);
  while (std::optional<LoadedChunk> item = p.loaded.dequeue_blocking()) {
    // Chunks already waiting are checked in one batch with this one: the
    // walk makes a chunk per directory, and each batch costs a round trip.
    while (c.use_incremental && transfer.client().capabilities.has(Capability::CheckBatch) &&
           item->chunk->items.size() < static_cast<std::size_t>(MAX_CHECK_BATCH)) {
      std::optional<LoadedChunk> more = p.loaded.try_dequeue();
      if (!more) break;
      for (auto &f : more->chunk->items) item->chunk->items.push_back(std::move(f));
      item->bytes += more->bytes;
      item->count.files += more->count.files;
      item->count.bytes += more->count.bytes;
    }
    p.view.begin(item->count.bytes);
    const ChunkSent sent = send_chunk(transfer.client(), *item->chunk, c);
    item->chunk.reset();
    p.budget.release(item->bytes);
    busy += sent.busy;
    if (!p.sent.add(sent)) {
      count_wire();
      transfer_fail_chunk(transfer, sent, progress, c);
      return TransferResult::Failed;
    }
    p.view.done(item->count.files, item->count.bytes);
    // A server that can write nothing more says so at once.
    if (transfer_answered_early(transfer)) {
      count_wire();
      return transfer_finish_early(transfer, progress, c);
    }
  }
  // loaded is done, so the loader and the scanner have finished.
  for (const std::string &source : p.unreadable) hint_unreadable_source(source);
  const std::size_t left_out = p.sent.left_out + p.dropped.load() + p.unread;
  std::vector<std::string> manifest;
  {
    std::lock_guard<std::mutex> lock(p.manifest_mutex);
    manifest.swap(p.manifest);
  }
  TransferResult result;
  {
    StageTimer timer(busy, Stage::Send);
    result = finish_transfer(transfer, manifest_to_send(c, manifest, p.unread), left_out == 0, progress, c);
  }
  report_skipped_entries(p.skipped, c);
  count_wire();
  transfer_add_told(transfer, c, &p.sent);
  return result;
}

TransferResult send_chunks_multithreaded(SenderPipeline &p) {
  StageTimes busy;
  TransferResult result = TransferResult::Failed;
  try {
    result = send_chunks(p, busy);
    p.sent.threads = {{"sender", ALL_STAGES & ~stage_bit(Stage::Scan), busy}};
  } catch (...) {
    report_thread_failure("sender");
  }
  return result;
}

long sysconf_or_zero(int name) {
  const long v = ::sysconf(name);
  return v > 0 ? v : 0;
}

}  // namespace

bool LoadBudget::acquire(std::uint64_t bytes) {
  std::unique_lock<std::mutex> lock(mutex_);
  room_.wait(lock, [&] { return stopped_ || held_ == 0 || held_ + bytes <= limit_; });
  if (stopped_) return false;
  held_ += bytes;
  return true;
}

void LoadBudget::release(std::uint64_t bytes) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    held_ = bytes > held_ ? 0 : held_ - bytes;
  }
  room_.notify_all();
}

void LoadBudget::stop() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopped_ = true;
  }
  room_.notify_all();
}

std::uint64_t LoadBudget::held() {
  std::lock_guard<std::mutex> lock(mutex_);
  return held_;
}

std::size_t pipeline_queue_capacity(long available_pages, long page_size) {
  if (available_pages <= 0 || page_size <= 0) return 512;
  const unsigned long long mib =
      (static_cast<unsigned long long>(available_pages) * static_cast<unsigned long long>(page_size)) >> 20;
  if (mib > 1000) return 1000;
  if (mib < 10) return 10;
  return static_cast<std::size_t>(mib);
}

std::uint64_t pipeline_load_budget(long available_pages, long page_size) {
  constexpr std::uint64_t MIN = 16u << 20;
  constexpr std::uint64_t MAX = 256u << 20;
  if (available_pages <= 0 || page_size <= 0) return MAX;
  const std::uint64_t quarter = static_cast<std::uint64_t>(available_pages) * static_cast<std::uint64_t>(page_size) / 4;
  return quarter < MIN ? MIN : quarter > MAX ? MAX : quarter;
}

TransferResult send_files_multithreaded(std::unique_ptr<Config> config, TransferStats *stats) {
  if (config->dry_run) return dry_run(*config);
  const auto began = std::chrono::steady_clock::now();
  const long pages = sysconf_or_zero(_SC_AVPHYS_PAGES);
  const long page_size = sysconf_or_zero(_SC_PAGESIZE);
  std::unique_ptr<SenderPipeline> p;
  try {
    p = std::make_unique<SenderPipeline>(std::move(config), pipeline_queue_capacity(pages, page_size),
                                         pipeline_load_budget(pages, page_size));
  } catch (const std::exception &) {
    std::fputs("Error: memory allocation failed\n", stderr);
    return TransferResult::SetupFailed;
  }
  std::vector<std::thread> threads;
  try {
    // Room first: a vector that grew after a thread started could fail
    // with that thread running and not joined.
    threads.reserve(3);
  } catch (const std::bad_alloc &) {
    std::fputs("Error: memory allocation failed\n", stderr);
    return TransferResult::SetupFailed;
  }
  try {
    threads.emplace_back([&p] { scan_directory_multithreaded(*p); });
    threads.emplace_back([&p] { load_files_multithreaded(*p); });
    threads.emplace_back([&p] {
      p->sender_result = send_chunks_multithreaded(*p);
      // Whatever is still coming is not wanted: its producers must not
      // wait for room for ever.
      if (p->sender_result != TransferResult::Ok) p->stop();
    });
  } catch (const std::exception &e) {
    // Without room for a thread's state the cause is memory.
    const auto *system = dynamic_cast<const std::system_error *>(&e);
    log_errno("Error creating threads.\n", system ? system->code().value() : ENOMEM);
    p->stop();
    for (std::thread &t : threads) t.join();
    return TransferResult::SetupFailed;
  }
  for (std::thread &t : threads) t.join();
  // No line for a run that never connected.
  if (p->sent.ran)
    p->view.finish(p->sender_result == TransferResult::Ok);
  else
    p->view.cancel();
  if (stats) {
    *stats = p->sent;
    stats->scanned = p->files_scanned;
    stats->left_out += p->dropped.load() + p->unread + p->skipped;
    stats->elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
    const StageTimes sender = stats->threads.empty() ? StageTimes{} : stats->threads[0].busy;
    stats->threads = {{"scanner", stage_bit(Stage::Scan), p->scanner_busy},
                      {"loader", stage_bit(Stage::Load) | stage_bit(Stage::Compress), p->loader_busy},
                      {"sender", ALL_STAGES & ~stage_bit(Stage::Scan), sender}};
  }
  if (p->sender_result == TransferResult::SetupFailed) return TransferResult::SetupFailed;
  return p->sender_result == TransferResult::Ok ? TransferResult::Ok : TransferResult::Failed;
}

}  // namespace tarnwell
