// The sequential send driver: the dry run, and the loop that walks the
// tree, prepares each chunk and hands it to the chunk sender.

#include "client_send.hpp"

#include <sys/stat.h>

#include <chrono>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "chunk.hpp"
#include "chunk_send.hpp"
#include "config.hpp"
#include "filter.hpp"
#include "log.hpp"
#include "manifest.hpp"
#include "protocol.hpp"
#include "scanner.hpp"
#include "transfer.hpp"

namespace tarnwell {

namespace {

constexpr double MEGABYTE = 1048576.0;

DirectoryScannerPtr make_scanner(const Config &config) {
  return directory_scanner_create(scan_root(config.send_directory.value_or("")), scan_options(config));
}

}  // namespace

std::string scan_root(const std::string &source) {
  if (manifest_entry(source).empty() && source.find("..") != std::string::npos) {
    char real[PATH_MAX];
    if (::realpath(source.c_str(), real)) return real;
  }
  return source;
}

TransferResult dry_run(const Config &config) {
  auto scanner = make_scanner(config);
  std::printf("Dry run: files to be transferred\n");
  int count = 0;
  std::uint64_t total = 0;
  if (scanner) {
    while (std::unique_ptr<Chunk> chunk = directory_scanner_next(*scanner)) {
      for (const auto &f : chunk->items) {
        if (!f) continue;
        switch (f->kind) {
          case FileKind::Regular:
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
  }
  std::printf("Total: %d files, %.1f MB\n", count, static_cast<double>(total) / MEGABYTE);
  std::fflush(stdout);
  if (scanner) report_skipped_entries(directory_scanner_skipped(*scanner), config);
  // A listing that is not the whole tree fails as the transfer it previews
  // would, so a script that checks first does not go on believing all is well.
  if (!scanner || directory_scanner_left_out(*scanner) > 0) return TransferResult::Failed;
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

void hint_unreadable_source(const Config &config) {
  struct stat st;
  const std::string root = scan_root(config.send_directory.value_or(""));
  if (::stat(root.c_str(), &st) == 0 && !S_ISDIR(st.st_mode))
    std::fputs("Hint: the source must be a directory; to send one file, give its directory and --include <its name>\n",
               stderr);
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
  DirectoryScannerPtr scanner = make_scanner(config);
  if (!scanner) {
    std::fputs("Error: memory allocation failed\n", stderr);
    return TransferResult::Failed;
  }
  const std::shared_ptr<const WireCounters> wire = connection_counters(transfer->fd());
  Progress progress(config.show_progress);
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
    }
    return result;
  };

  for (;;) {
    std::unique_ptr<Chunk> chunk;
    {
      StageTimer timer(busy, Stage::Scan);
      chunk = directory_scanner_next(*scanner);
    }
    if (!chunk) break;
    for (const auto &f : chunk->items)
      if (f) ++counted.scanned;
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
    const ChunkSent sent = send_chunk(transfer->client(), *chunk, config);
    busy += sent.busy;
    if (!counted.add(sent)) {
      transfer_fail_chunk(*transfer, sent, progress, config);
      return report(TransferResult::Failed);
    }
    progress.sent(sent.bytes);
  }
  const std::size_t unread = directory_scanner_left_out(*scanner);
  if (unread > 0) hint_unreadable_source(config);
  // What the walk reported and could not take counts as left out too, or
  // the summary of a failed run would say nothing was.
  counted.left_out += unread;
  TransferResult result;
  {
    StageTimer timer(busy, Stage::Send);
    result =
        finish_transfer(*transfer, manifest_to_send(config, manifest, unread), counted.left_out == 0, progress, config);
  }
  // Skipped by rule: in the summary's left out, but no failure.
  const std::size_t skipped = directory_scanner_skipped(*scanner);
  report_skipped_entries(skipped, config);
  counted.left_out += skipped;
  return report(result);
}

}  // namespace tarnwell
