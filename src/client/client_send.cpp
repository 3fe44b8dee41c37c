// The sequential send driver: the dry run, and the loop that walks the
// tree, prepares each chunk and hands it to the chunk sender.

#include "client_send.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "check.hpp"
#include "chunk.hpp"
#include "chunk_send.hpp"
#include "config.hpp"
#include "filter.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "progress.hpp"
#include "protocol.hpp"
#include "scanner.hpp"
#include "transfer.hpp"

namespace tarnwell {

namespace {

constexpr double MEGABYTE = 1048576.0;

DirectoryScannerPtr make_scanner(const Config &config, const std::string &source) {
  return directory_scanner_create(scan_root(source), scan_options(config));
}

}  // namespace

std::vector<std::string> run_sources(const Config &config) {
  if (!config.sources.empty()) return config.sources;
  return {config.send_directory.value_or("")};
}

std::string scan_root(const std::string &source) {
  if (manifest_entry(source).empty() && source.find("..") != std::string::npos) {
    char real[PATH_MAX];
    if (::realpath(source.c_str(), real)) return real;
  }
  return source;
}

namespace {

// What a dry run that asks the server lists of one file.
void list_change(const Config &config, const File &f, BatchAnswer answer) {
  const std::string path = escape_name(f.path);
  const char *code = nullptr;
  const char *how = "";
  switch (answer) {
    case BatchAnswer::Unchanged:
      return;
    case BatchAnswer::WantWhole:
      code = "send";
      break;
    case BatchAnswer::WantCheck:
    case BatchAnswer::Signature:
      // A check that may find a delta; without --delta the file goes whole.
      code = config.use_delta ? "delta" : "send";
      how = config.use_delta ? ", as a delta" : "";
      break;
    case BatchAnswer::MetadataOnly:
      if (config.itemize_changes) {
        std::printf("meta %s\n", path.c_str());
      } else {
        std::printf("  %s (metadata only)\n", path.c_str());
      }
      return;
  }
  if (config.itemize_changes) {
    std::printf("%s %s\n", code, path.c_str());
  } else {
    std::printf("  %s (%zu bytes%s)\n", path.c_str(), f.data->size, how);
  }
}

// The dry run that asks the server.
TransferResult dry_run_asking(const Config &config) {
  bool unserved = false;
  std::unique_ptr<Transfer> transfer = open_transfer(config, &unserved);
  if (!transfer) return TransferResult::SetupFailed;
  const int fd = transfer->fd();
  const Capabilities agreed = transfer->client().capabilities;
  const bool checked = config.use_incremental && agreed.has(Capability::CheckBatch);
  const bool with_metadata = check_carries_metadata(agreed, config.use_metadata);
  if (!config.itemize_changes) std::printf("Dry run: files to be transferred\n");
  std::vector<std::string> manifest;
  std::vector<File *> group;
  std::vector<BatchAnswer> answers;
  int count = 0;
  std::uint64_t total = 0;
  Progress progress(false);
  std::size_t unread = 0;
  std::size_t skipped = 0;
  for (const std::string &source : run_sources(config)) {
    DirectoryScannerPtr scanner = make_scanner(config, source);
    if (!scanner) {
      std::fputs("Error: memory allocation failed\n", stderr);
      transfer->abandon();
      return TransferResult::Failed;
    }
    while (std::unique_ptr<Chunk> chunk = directory_scanner_next(*scanner)) {
      group.clear();
      for (const auto &f : chunk->items) {
        if (!f) continue;
        if (config.use_delete) manifest.push_back(manifest_entry(f->path));
        // Directories and links are no files to send; one with holes goes
        // whole on every run, unchecked.
        if (f->kind == FileKind::Regular) group.push_back(f.get());
        if (f->kind == FileKind::Sparse) {
          list_change(config, *f, BatchAnswer::WantWhole);
          ++count;
          total += f->data->size;
        }
      }
      for (std::size_t start = 0; start < group.size();) {
        const std::size_t n = std::min<std::size_t>(group.size() - start, MAX_CHECK_BATCH);
        if (checked) {
          connection_set_activity(fd, "checking the batch holding", group[start]->path);
          if (!check_in_batch(fd, group.data() + start, static_cast<int>(n), with_metadata, &answers)) {
            log_message(LOG_LEVEL_ERROR, "Failed to send chunk");
            transfer->abandon();
            return TransferResult::Failed;
          }
        } else {
          answers.assign(n, BatchAnswer::WantWhole);
        }
        for (std::size_t k = 0; k < n; ++k) {
          const File &f = *group[start + k];
          list_change(config, f, answers[k]);
          if (answers[k] == BatchAnswer::WantWhole || answers[k] == BatchAnswer::WantCheck) {
            ++count;
            total += f.data->size;
          }
        }
        start += n;
      }
    }
    const std::size_t left_out = directory_scanner_left_out(*scanner);
    if (left_out > 0) hint_unreadable_source(source);
    unread += left_out;
    skipped += directory_scanner_skipped(*scanner);
  }
  connection_set_activity(fd, nullptr);
  std::fflush(stdout);
  // The server's report lists what would be deleted.
  const TransferResult result =
      finish_transfer(*transfer, manifest_to_send(config, manifest, unread), unread == 0, progress, config);
  if (!config.itemize_changes) std::printf("Total: %d files, %.1f MB\n", count, static_cast<double>(total) / MEGABYTE);
  std::fflush(stdout);
  report_skipped_entries(skipped, config);
  return result;
}

}  // namespace

TransferResult dry_run(const Config &config) {
  if (config.wanted.has(Capability::DryRun)) return dry_run_asking(config);
  std::printf("Dry run: files to be transferred\n");
  int count = 0;
  std::uint64_t total = 0;
  std::size_t skipped = 0;
  bool whole = true;
  for (const std::string &source : run_sources(config)) {
    auto scanner = make_scanner(config, source);
    if (!scanner) {
      whole = false;
      continue;
    }
    while (std::unique_ptr<Chunk> chunk = directory_scanner_next(*scanner)) {
      for (const auto &f : chunk->items) {
        if (!f) continue;
        switch (f->kind) {
          case FileKind::Regular:
          case FileKind::Sparse:
            std::printf("  %s (%zu bytes)\n", escape_name(f->path).c_str(), f->data->size);
            break;
          case FileKind::Directory:
            std::printf("  %s/ (directory)\n", escape_name(f->path).c_str());
            continue;
          case FileKind::Symlink:
          case FileKind::HardLink:
            std::printf("  %s %s %s\n", escape_name(f->path).c_str(), f->kind == FileKind::Symlink ? "->" : "=>",
                        escape_name(f->link_target).c_str());
            continue;
        }
        ++count;
        total += f->data->size;
      }
    }
    skipped += directory_scanner_skipped(*scanner);
    if (directory_scanner_left_out(*scanner) > 0) whole = false;
  }
  std::printf("Total: %d files, %.1f MB\n", count, static_cast<double>(total) / MEGABYTE);
  std::fflush(stdout);
  report_skipped_entries(skipped, config);
  // A listing that is not the whole tree fails as the transfer it previews
  // would, so a script that checks first does not go on believing all is well.
  if (!whole) return TransferResult::Failed;
  return TransferResult::Ok;
}

const std::vector<std::string> *manifest_to_send(const Config &config, const std::vector<std::string> &manifest,
                                                 std::size_t unread) {
  if (!config.use_delete) return nullptr;
  if (unread > 0) {
    std::fprintf(stderr, "Deletion skipped: %zu part(s) of the source could not be read\n", unread);
    return nullptr;
  }
  return &manifest;
}

bool send_manifest_rules(int fd, const Config &config) {
  const std::shared_ptr<const Filter> filter = scan_filter(scan_options(config));
  std::string rules;
  if (!filter || !filter->to_wire(&rules)) {
    log_message(LOG_LEVEL_ERROR, "Could not hold the filters to send with the manifest");
    return false;
  }
  const std::string base = manifest_entry(scan_root(config.send_directory.value_or("")));
  return send_str(fd, base) && send_str(fd, rules);
}

void hint_unreadable_source(const std::string &source) {
  struct stat st;
  const std::string root = scan_root(source);
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    std::fputs("Hint: the source must be a directory or a regular file\n", stderr);
}

TransferResult send_files(Config &config, TransferStats *stats) {
  if (config.dry_run) return dry_run(config);

  const auto began = std::chrono::steady_clock::now();
  StageTimes busy;
  std::unique_ptr<Transfer> transfer;
  {
    StageTimer timer(busy, Stage::Send);
    transfer = open_transfer(config);
  }
  if (!transfer) return TransferResult::SetupFailed;
  const std::shared_ptr<const WireCounters> wire = connection_counters(transfer->fd());
  // The whole-run view takes the place of the line when both are asked.
  Progress progress(config.show_progress && !config.show_progress_view);
  ProgressView view(config.show_progress_view);
  view.watch(wire);
  std::vector<std::string> manifest;
  // Its left_out is what was reported and left out on this side: the run
  // then fails even when the server accepts the end of the transfer.
  TransferStats counted;
  const auto report = [&](TransferResult result) {
    if (stats) {
      *stats = counted;
      stats->ran = true;
      if (wire) {
        stats->wire_sent = wire->sent.load();
        stats->wire_received = wire->received.load();
      }
      stats->elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
      stats->threads = {{nullptr, ALL_STAGES, busy}};
      transfer_add_told(*transfer, config, stats);
    }
    return result;
  };

  // Each source is walked in turn, its chunks on the one connection.
  std::size_t unread = 0;
  std::size_t skipped = 0;
  for (const std::string &source : run_sources(config)) {
    DirectoryScannerPtr scanner = make_scanner(config, source);
    if (!scanner) {
      std::fputs("Error: memory allocation failed\n", stderr);
      view.finish(false);
      return report(TransferResult::Failed);
    }
    for (;;) {
      std::unique_ptr<Chunk> chunk;
      {
        StageTimer timer(busy, Stage::Scan);
        chunk = directory_scanner_next(*scanner);
      }
      if (!chunk) break;
      for (const auto &f : chunk->items)
        if (f) ++counted.scanned;
      const ProgressCount count = progress_count(*chunk);
      view.found(count.files, count.bytes);
      if (config.use_delete)
        for (const auto &f : chunk->items)
          if (f) manifest.push_back(manifest_entry(f->path));
      {
        StageTimer timer(busy, Stage::Load);
        counted.left_out += prepare_chunk(*chunk, config);
      }
      {
        StageTimer timer(busy, Stage::Compress);
        // Frames made ahead would go unused in the shared stream.
        if (!transfer->client().capabilities.has(Capability::SharedContext)) compress_chunk_ahead(*chunk, config);
      }
      view.begin(count.bytes);
      const ChunkSent sent = send_chunk(transfer->client(), *chunk, config);
      busy += sent.busy;
      if (!counted.add(sent)) {
        transfer_fail_chunk(*transfer, sent, progress, config);
        view.finish(false);
        return report(TransferResult::Failed);
      }
      view.done(count.files, count.bytes);
      progress.sent(sent.bytes);
      // A server that can write nothing more says so at once.
      if (transfer_answered_early(*transfer)) {
        view.finish(false);
        return report(transfer_finish_early(*transfer, progress, config));
      }
    }
    const std::size_t left_out = directory_scanner_left_out(*scanner);
    if (left_out > 0) hint_unreadable_source(source);
    unread += left_out;
    skipped += directory_scanner_skipped(*scanner);
  }
  view.scan_over();
  // What the walk reported and could not take counts as left out too, or
  // the summary of a failed run would say nothing was.
  counted.left_out += unread;
  TransferResult result;
  {
    StageTimer timer(busy, Stage::Send);
    result =
        finish_transfer(*transfer, manifest_to_send(config, manifest, unread), counted.left_out == 0, progress, config);
  }
  view.finish(result == TransferResult::Ok);
  // Skipped by rule: in the summary's left out, but no failure.
  report_skipped_entries(skipped, config);
  counted.left_out += skipped;
  return report(result);
}

}  // namespace tarnwell
