#include "check.hpp"

#include <unistd.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "control_frame.hpp"
#include "delta.hpp"
#include "entry.hpp"
#include "log.hpp"
#include "report.hpp"

namespace tarnwell {

bool check_carries_metadata(Capabilities agreed, bool use_metadata) {
  return use_metadata && agreed.has(Capability::Tree);
}

bool check_send_item(int fd, const File &file, bool with_metadata) {
  const FileMetadata none;
  const FileMetadata &m = file.metadata ? *file.metadata : none;
  if (!send_str(fd, file.path) || !send_u64(fd, file.data->size) || !send_i64(fd, m.mtime_sec)) return false;
  return !with_metadata || (send_u32(fd, m.mode) && send_u32(fd, m.uid) && send_u32(fd, m.gid));
}

bool check_receive_item(int fd, bool with_metadata, CheckItem *item) {
  auto path = receive_str(fd, MAX_RECEIVED_PATH);
  if (!path || !receive_u64(fd, &item->size) || !receive_i64(fd, &item->mtime)) return false;
  item->with_metadata = with_metadata;
  if (with_metadata && (!receive_u32(fd, &item->mode) || !receive_u32(fd, &item->uid) || !receive_u32(fd, &item->gid)))
    return false;
  item->path = std::move(*path);
  return true;
}

namespace {

// The item after its path.
bool send_item_rest(int fd, const File &file, bool with_metadata) {
  const FileMetadata none;
  const FileMetadata &m = file.metadata ? *file.metadata : none;
  if (!send_u64(fd, file.data->size) || !send_i64(fd, m.mtime_sec)) return false;
  return !with_metadata || (send_u32(fd, m.mode) && send_u32(fd, m.uid) && send_u32(fd, m.gid));
}

bool receive_item_rest(int fd, bool with_metadata, CheckItem *item) {
  if (!receive_u64(fd, &item->size) || !receive_i64(fd, &item->mtime)) return false;
  item->with_metadata = with_metadata;
  return !with_metadata || (receive_u32(fd, &item->mode) && receive_u32(fd, &item->uid) && receive_u32(fd, &item->gid));
}

}  // namespace

bool check_send_item_after(int fd, const File &file, bool with_metadata, const std::string &previous) {
  const std::size_t most = std::min(previous.size(), file.path.size());
  std::size_t shared = 0;
  while (shared < most && previous[shared] == file.path[shared]) ++shared;
  return send_u32(fd, static_cast<std::uint32_t>(shared)) && send_str(fd, std::string_view(file.path).substr(shared)) &&
         send_item_rest(fd, file, with_metadata);
}

bool check_receive_item_after(int fd, bool with_metadata, const std::string &previous, CheckItem *item) {
  std::uint32_t shared = 0;
  if (!receive_u32(fd, &shared)) return false;
  if (shared > previous.size()) {
    log_message(LOG_LEVEL_ERROR, "Invalid check batch: an item shares %u bytes of a path of %zu", shared,
                previous.size());
    return false;
  }
  auto rest = receive_str(fd, MAX_RECEIVED_PATH - shared);
  if (!rest || !receive_item_rest(fd, with_metadata, item)) return false;
  item->path.assign(previous, 0, shared);
  item->path += *rest;
  return true;
}

bool check_code_item_after(ControlWriter &w, const File &file, bool with_metadata, const std::string &previous) {
  const FileMetadata none;
  const FileMetadata &m = file.metadata ? *file.metadata : none;
  if (!w.put_path_after(file.path, previous) || !w.put_u64(file.data->size) || !w.put_i64(m.mtime_sec)) return false;
  return !with_metadata || (w.put_u32(m.mode) && w.put_u32(m.uid) && w.put_u32(m.gid));
}

bool check_decode_item_after(ControlReader &r, bool with_metadata, const std::string &previous, CheckItem *item) {
  std::string path;
  if (!r.get_path_after(previous, MAX_RECEIVED_PATH, &path) || !r.get_u64(&item->size) || !r.get_i64(&item->mtime))
    return false;
  item->with_metadata = with_metadata;
  if (with_metadata && (!r.get_u32(&item->mode) || !r.get_u32(&item->uid) || !r.get_u32(&item->gid))) return false;
  item->path = std::move(path);
  return true;
}

CopyState check_copy_state(const struct stat &copy, const CheckItem &item, bool owner_settable) {
  if (static_cast<std::uint64_t>(copy.st_size) != item.size || copy.st_mtim.tv_sec != item.mtime)
    return CopyState::Changed;
  if (!item.with_metadata) return CopyState::Unchanged;
  const bool mode_differs = (copy.st_mode & 07777) != (item.mode & 07777);
  const bool owner_differs = owner_settable && (copy.st_uid != item.uid || copy.st_gid != item.gid);
  return mode_differs || owner_differs ? CopyState::MetadataOnly : CopyState::Unchanged;
}

std::unique_ptr<DeltaSignature> check_receive_signature(int fd, const File &file) {
  std::uint64_t n = 0;
  if (!receive_u64(fd, &n)) return nullptr;
  const std::uint64_t most = delta_signature_max_size(file.data->size);
  if (n > most) {
    log_message(LOG_LEVEL_ERROR, "Refusing a signature of %llu bytes for %s: its copy can have one of at most %llu",
                static_cast<unsigned long long>(n), escape_name(file.path).c_str(),
                static_cast<unsigned long long>(most));
    return nullptr;
  }
  Data raw;
  raw.data = bytes_alloc(static_cast<std::size_t>(n));
  raw.size = static_cast<std::size_t>(n);
  if (!raw.data || !receive_n_data(fd, raw.data.get(), raw.size)) return nullptr;
  std::unique_ptr<DeltaSignature> sig = delta_signature_deserialize(raw);
  // The search runs with the signature's own block size: one no receiver
  // signs with is never searched.
  if (sig && (sig->block_size < MIN_SIGNATURE_BLOCK || sig->block_size > MAX_SIGNATURE_BLOCK)) {
    log_message(LOG_LEVEL_ERROR, "Refusing a signature of block size %u for %s", sig->block_size,
                escape_name(file.path).c_str());
    return nullptr;
  }
  return sig;
}

// Items 1 to 6 of the CHECK exchange.
CheckAnswer incremental_check(int fd, const File &file, bool with_metadata, std::unique_ptr<DeltaSignature> *out_sig) {
  out_sig->reset();
  if (!send_status(fd, STATUS_CHECK) || !check_send_item(fd, file, with_metadata)) return CheckAnswer::Failed;
  Status answer;
  if (!receive_status(fd, &answer)) return CheckAnswer::Failed;
  switch (answer) {
    case STATUS_OK:
      return CheckAnswer::Unchanged;
    case STATUS_NEXT:
      return CheckAnswer::WantWhole;
    case STATUS_DELTA_SIGNATURE: {
      std::unique_ptr<DeltaSignature> sig = check_receive_signature(fd, file);
      if (!sig) return CheckAnswer::Failed;
      *out_sig = std::move(sig);
      return CheckAnswer::Signature;
    }
    case STATUS_ENTRY:
      if (with_metadata) return CheckAnswer::MetadataOnly;
      log_message(LOG_LEVEL_ERROR, "Unexpected server status");
      return CheckAnswer::Failed;
    case STATUS_ERROR:
      log_message(LOG_LEVEL_ERROR, "Server reported error for file");
      return CheckAnswer::Failed;
    case STATUS_REPORT:
      // The server stopped early; the driver reads its report.
      if (connection_unread(fd, 4)) return CheckAnswer::Failed;
      log_message(LOG_LEVEL_ERROR, "Unexpected server status");
      return CheckAnswer::Failed;
    default:
      log_message(LOG_LEVEL_ERROR, "Unexpected server status");
      return CheckAnswer::Failed;
  }
}

namespace {

// The head of the server's answer to a batch of n items.
bool receive_batch_head(int fd, int n) {
  Status status;
  int count = 0;
  if (!receive_status(fd, &status)) return false;
  if (status == STATUS_ERROR) {
    log_message(LOG_LEVEL_ERROR, "Server reported error for the batched check");
    return false;
  }
  // The server stopped early; the driver reads its report.
  if (status == STATUS_REPORT && connection_unread(fd, 4)) return false;
  if (status != STATUS_CHECK_BATCH || !receive_int(fd, &count) || count != n) {
    log_message(LOG_LEVEL_ERROR, "Unexpected server status");
    return false;
  }
  return true;
}

}  // namespace

bool check_in_batch(int fd, File *const *files, int n, bool with_metadata, std::vector<BatchAnswer> *answers) {
  if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, n)) return false;
  for (int i = 0; i < n; ++i)
    if (!check_send_item(fd, *files[i], with_metadata)) return false;
  if (!receive_batch_head(fd, n)) return false;
  answers->clear();
  for (int i = 0; i < n; ++i) {
    Status a;
    if (!receive_status(fd, &a)) return false;
    if (a != STATUS_OK && a != STATUS_NEXT && a != STATUS_CHECK && (a != STATUS_ENTRY || !with_metadata)) {
      log_message(LOG_LEVEL_ERROR, "Unexpected server status");
      return false;
    }
    answers->push_back(static_cast<BatchAnswer>(a));
  }
  return true;
}

bool check_in_pipelined_batch(int fd, File *const *files, int n, bool with_metadata, std::uint32_t block_size,
                              std::vector<BatchAnswer> *answers, std::vector<std::unique_ptr<DeltaSignature>> *sigs,
                              int control_level) {
  if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, n) || !send_u32(fd, block_size)) return false;
  const std::string none;
  if (control_level > 0) {
    std::unique_ptr<ControlWriter> w = ControlWriter::create(control_level);
    if (!w) return false;
    for (int i = 0; i < n; ++i)
      if (!check_code_item_after(*w, *files[i], with_metadata, i > 0 ? files[i - 1]->path : none)) return false;
    if (!w->send(fd)) return false;
  } else {
    for (int i = 0; i < n; ++i)
      if (!check_send_item_after(fd, *files[i], with_metadata, i > 0 ? files[i - 1]->path : none)) return false;
  }
  if (!receive_batch_head(fd, n)) return false;
  answers->clear();
  sigs->clear();
  std::uint64_t held = 0;
  for (int i = 0; i < n; ++i) {
    Status a;
    if (!receive_status(fd, &a)) return false;
    if (a != STATUS_OK && a != STATUS_NEXT && a != STATUS_CHECK && a != STATUS_DELTA_SIGNATURE &&
        (a != STATUS_ENTRY || !with_metadata)) {
      log_message(LOG_LEVEL_ERROR, "Unexpected server status");
      return false;
    }
    std::unique_ptr<DeltaSignature> sig;
    if (a == STATUS_DELTA_SIGNATURE) {
      sig = check_receive_signature(fd, *files[i]);
      if (!sig) return false;
      held += SIGNATURE_HEADER_SIZE + SIGNATURE_ENTRY_SIZE * std::uint64_t{sig->block_count};
      if (held > SYNC_WINDOW) {
        log_message(LOG_LEVEL_ERROR, "Refusing a batch answer whose signatures pass %llu bytes",
                    static_cast<unsigned long long>(SYNC_WINDOW));
        return false;
      }
    }
    answers->push_back(static_cast<BatchAnswer>(a));
    sigs->push_back(std::move(sig));
  }
  return true;
}

namespace {

// How the server picks a signature's block size: the handshake's (1.3.0),
// or under SyncPipeline one per file unless the client fixed it.
struct BlockChoice {
  bool per_file = false;
  std::uint32_t fixed = 0;  // per_file only; 0 to size by the copy
};

// The signature of the copy, when one may be offered for it; old then
// holds the copy and the block size it was signed with.
std::unique_ptr<Data> signature_of(const Config &config, Store &store, const std::string &path, std::uint64_t size,
                                   const PartialKey *partial, BlockChoice choice, OldCopy *old) {
  if (!config.use_delta) return nullptr;
  if (!choice.per_file &&
      (config.delta_block_size < MIN_SIGNATURE_BLOCK || config.delta_block_size > MAX_SIGNATURE_BLOCK))
    return nullptr;
  old->fd = store.open_basis(path, partial, &old->st, &old->partial);
  if (old->fd.get() < 0) return nullptr;
  const auto old_size = static_cast<std::uint64_t>(old->st.st_size);
  std::uint32_t bs = config.delta_block_size;
  std::uint64_t least = DELTA_MIN_FILE_SIZE;
  // A size the client fixed keeps today's smallest copy; blocks sized per
  // file make a delta pay from two of the smallest blocks up.
  if (choice.per_file && choice.fixed) {
    bs = choice.fixed;
  } else if (choice.per_file) {
    bs = delta_block_for_size(old_size);
    least = DELTA_MIN_SIZED_FILE;
  }
  // A partial is resumed whatever --delta-max says: sending it whole is
  // what it is kept to avoid.
  const std::uint64_t most = old->partial ? std::numeric_limits<std::uint64_t>::max() : config.delta_max_file_size;
  if (!delta_should_attempt(old_size, size, most, least)) return nullptr;
  if ((old_size + bs - 1) / bs > MAX_SIGNATURE_BLOCKS) return nullptr;
  auto sig = store_signature(old->fd.get(), old_size, bs);
  if (!sig) return nullptr;
  if (choice.per_file) old->block_size = bs;
  return delta_signature_serialize(*sig);
}

// Whether this receiver can give a copy any owner: only then does the owner
// count in the check.
bool owner_settable() { return ::geteuid() == 0; }

Receipt check_exchange(int fd, const Config &config, Store &store, BlockChoice choice) {
  CheckItem item;
  if (!check_receive_item(fd, check_carries_metadata(config.agreed, config.use_metadata), &item))
    return Receipt::Failed;
  connection_set_activity(fd, "checking", item.path);

  // An unsafe path, or one behind a link, has no copy: the store says so
  // without looking outside the root.
  bool reply_next_read = false;  // the client already said NEXT after a signature
  // Under --partial a cut file is kept under the item's size and mtime,
  // and one kept so is signed in place of a copy, or where there is none.
  const PartialKey key{item.size, item.mtime};
  const PartialKey *partial = config.agreed.has(Capability::Partial) ? &key : nullptr;
  struct stat st;
  const bool copy = store.stat_copy(item.path, &st);
  if (copy || (partial && config.use_delta && store.has_partial(item.path, key))) {
    switch (copy ? check_copy_state(st, item, owner_settable()) : CopyState::Changed) {
      case CopyState::Unchanged:
        return send_status(fd, STATUS_OK) ? Receipt::Skipped : Receipt::Failed;
      case CopyState::MetadataOnly:
        // The client's metadata-only ENTRY comes next, as a status of its own.
        return send_status(fd, STATUS_ENTRY) ? Receipt::Skipped : Receipt::Failed;
      case CopyState::Changed:
        break;
    }
    OldCopy old;
    std::unique_ptr<Data> sig = signature_of(config, store, item.path, item.size, partial, choice, &old);
    Status reply = STATUS_ERROR;
    if (sig && send_status(fd, STATUS_DELTA_SIGNATURE) && send_data(fd, *sig)) {
      sig.reset();
      if (receive_status(fd, &reply)) {
        if (reply == STATUS_DELTA_DATA)
          return file_receive_delta(fd, config, store, item.path, old, item.size, partial);
        if (reply == STATUS_NEXT) reply_next_read = true;
      }
    }
  }
  if (!reply_next_read && !send_status(fd, STATUS_NEXT)) return Receipt::Failed;
  return file_receive_body(config, fd, store, item.path, partial);
}

}  // namespace

Receipt receive_incremental_check(int fd, const Config &config, Store &store) {
  Receipt r = check_exchange(fd, config, store, BlockChoice{});
  connection_set_activity(fd, nullptr);
  // An error after the client's last item reaches it as the answer to its
  // next message.
  if (r == Receipt::Failed) send_status(fd, STATUS_ERROR);
  return r;
}

namespace {

// An item of a pipelined batch whose reply is still due.
struct DueReply {
  std::string path;
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  BatchAnswer answer = BatchAnswer::WantWhole;
  struct stat st {};  // the copy as it was signed (Signature only)
  std::uint32_t block_size = 0;
  bool partial = false;  // signed was a kept partial, not the copy
};

// The client's reply to one item of a pipelined batch.
Receipt receive_batch_reply(int fd, const Config &config, Store &store, const DueReply &due, BlockChoice choice) {
  Status s;
  if (!receive_status(fd, &s)) return Receipt::Failed;
  connection_set_activity(fd, "receiving", due.path);
  // Under --partial a cut file is kept under the item's size and mtime.
  const PartialKey key{due.size, due.mtime};
  const PartialKey *partial = config.agreed.has(Capability::Partial) ? &key : nullptr;
  if (due.answer == BatchAnswer::MetadataOnly) {
    if (s == STATUS_ENTRY) return entry_receive_to_store(fd, config, store);
  } else if (s == STATUS_OK) {
    return Receipt::Skipped;
  } else if (s == STATUS_NEXT) {
    return file_receive_body(config, fd, store, due.path, partial);
  } else if (s == STATUS_DELTA_DATA && due.answer == BatchAnswer::Signature) {
    // The copy is opened again: one that changed since it was signed fails
    // the delta's own check and is left as it is.
    OldCopy old;
    struct stat now;
    old.fd = due.partial ? store.open_basis(due.path, partial, &now, &old.partial) : store.open_copy(due.path, &now);
    old.st = due.st;
    old.block_size = due.block_size;
    return file_receive_delta(fd, config, store, due.path, old, due.size, partial);
  } else if (s == STATUS_CHECK && due.answer == BatchAnswer::WantCheck) {
    return check_exchange(fd, config, store, choice);
  }
  log_message(LOG_LEVEL_ERROR, "Unexpected reply to the batched check for %s", escape_name(due.path).c_str());
  return Receipt::Failed;
}

}  // namespace

bool receive_check_batch(int fd, const Config &config, Store &store, std::size_t *not_written) {
  int count = 0;
  if (!receive_int(fd, &count)) return false;
  if (count < 1 || count > MAX_CHECK_BATCH) {
    log_message(LOG_LEVEL_ERROR, "Invalid check batch: %d items", count);
    return false;
  }
  const bool pipelined = config.agreed.has(Capability::SyncPipeline);
  BlockChoice choice;
  if (pipelined) {
    choice.per_file = true;
    if (!receive_u32(fd, &choice.fixed)) return false;
    if (choice.fixed != 0 && (choice.fixed < MIN_SIGNATURE_BLOCK || choice.fixed > MAX_SIGNATURE_BLOCK)) {
      log_message(LOG_LEVEL_ERROR, "Invalid check batch: block size %u", choice.fixed);
      return false;
    }
  }
  // Answers are kept, not items: a path is looked at as it arrives. A
  // pipelined batch also keeps what its replies need, and the signatures,
  // at most SYNC_WINDOW bytes of them.
  std::vector<BatchAnswer> answers;
  answers.reserve(static_cast<std::size_t>(count));
  std::vector<DueReply> due;
  std::vector<std::unique_ptr<Data>> sigs;
  std::uint64_t held = 0;
  const bool with_metadata = check_carries_metadata(config.agreed, config.use_metadata);
  const bool settable = owner_settable();
  const bool partials = config.agreed.has(Capability::Partial);
  std::string previous;
  std::unique_ptr<ControlReader> coded;
  if (pipelined && control_compressed(config.agreed, config.use_compression)) {
    coded = ControlReader::open(fd, CONTROL_BATCH_MAX, "check batch");
    if (!coded) return false;
  }
  for (int i = 0; i < count; ++i) {
    CheckItem item;
    if (coded       ? !check_decode_item_after(*coded, with_metadata, previous, &item)
        : pipelined ? !check_receive_item_after(fd, with_metadata, previous, &item)
                    : !check_receive_item(fd, with_metadata, &item))
      return false;
    if (pipelined) previous = item.path;
    struct stat st;
    BatchAnswer a = BatchAnswer::WantWhole;
    std::unique_ptr<Data> sig;
    OldCopy old;
    if (store.stat_copy(item.path, &st)) {
      switch (check_copy_state(st, item, settable)) {
        case CopyState::Unchanged:
          a = BatchAnswer::Unchanged;
          break;
        case CopyState::MetadataOnly:
          a = BatchAnswer::MetadataOnly;
          break;
        case CopyState::Changed:
          if (!config.use_delta) break;
          if (!pipelined) {
            a = BatchAnswer::WantCheck;
            break;
          }
          if (partials) {
            const PartialKey key{item.size, item.mtime};
            sig = signature_of(config, store, item.path, item.size, &key, choice, &old);
          } else {
            sig = signature_of(config, store, item.path, item.size, nullptr, choice, &old);
          }
          if (sig && held + sig->size > SYNC_WINDOW) {
            a = BatchAnswer::WantCheck;
            sig.reset();
          } else if (sig) {
            a = BatchAnswer::Signature;
            held += sig->size;
          }
          break;
      }
    }
    // A file large enough to be kept if cut goes through the per-file
    // check, whose item keys its partial whatever the record's form, and
    // where a partial kept already is signed.
    if (a == BatchAnswer::WantWhole && partials && item.size >= PARTIAL_MIN_SIZE) a = BatchAnswer::WantCheck;
    answers.push_back(a);
    if (pipelined && a != BatchAnswer::Unchanged) {
      due.push_back(DueReply{std::move(item.path), item.size, item.mtime, a, old.st, old.block_size, old.partial});
      if (sig) sigs.push_back(std::move(sig));
    }
  }
  // Every answer rests on items read whole: none goes out before the
  // frame is known to end where they do.
  if (coded && !coded->finish()) return false;
  if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, count)) return false;
  std::size_t next_sig = 0;
  for (BatchAnswer a : answers) {
    if (!send_status(fd, static_cast<Status>(a))) return false;
    if (a == BatchAnswer::Signature) {
      if (!send_data(fd, *sigs[next_sig])) return false;
      sigs[next_sig++].reset();
    }
  }
  // A server that can write nothing more stops at once, mid-batch: the
  // receive loop then gives the client its report and reads no more.
  const bool may_stop = config.agreed.has(Capability::Report);
  for (const DueReply &d : due) {
    const Receipt r = receive_batch_reply(fd, config, store, d, choice);
    connection_set_activity(fd, nullptr);
    if (r == Receipt::Failed) return false;
    if (r == Receipt::NotWritten) ++*not_written;
    if (may_stop && store.report().stopped()) return true;
  }
  return true;
}

}  // namespace tarnwell
