#include "check.hpp"

#include <vector>

#include "delta.hpp"
#include "log.hpp"

namespace tarnwell {

bool check_send_item(int fd, std::string_view path, std::uint64_t size, std::int64_t mtime) {
  return send_str(fd, path) && send_u64(fd, size) && send_i64(fd, mtime);
}

bool check_receive_item(int fd, CheckItem *item) {
  auto path = receive_str(fd, MAX_RECEIVED_PATH);
  if (!path || !receive_u64(fd, &item->size) || !receive_i64(fd, &item->mtime)) return false;
  item->path = std::move(*path);
  return true;
}

bool check_copy_unchanged(const struct stat &copy, const CheckItem &item) {
  return static_cast<std::uint64_t>(copy.st_size) == item.size && copy.st_mtim.tv_sec == item.mtime;
}

namespace {

// The signature of the copy, when one may be offered for it.
std::unique_ptr<Data> signature_of(const Config &config, Store &store, const std::string &path, std::uint64_t size,
                                   OldCopy *old) {
  const std::uint32_t bs = config.delta_block_size;
  if (!config.use_delta || bs < MIN_SIGNATURE_BLOCK || bs > MAX_SIGNATURE_BLOCK) return nullptr;
  old->fd = store.open_copy(path, &old->st);
  if (old->fd.get() < 0) return nullptr;
  const auto old_size = static_cast<std::uint64_t>(old->st.st_size);
  if (!delta_should_attempt(old_size, size, config.delta_max_file_size)) return nullptr;
  if ((old_size + bs - 1) / bs > MAX_SIGNATURE_BLOCKS) return nullptr;
  auto sig = store_signature(old->fd.get(), old_size, bs);
  if (!sig) return nullptr;
  return delta_signature_serialize(*sig);
}

Receipt check_exchange(int fd, const Config &config, Store &store) {
  CheckItem item;
  if (!check_receive_item(fd, &item)) return Receipt::Failed;
  connection_set_activity(fd, "checking", item.path);

  // An unsafe path, or one behind a link, has no copy: the store says so
  // without looking outside the root.
  bool reply_next_read = false;  // the client already said NEXT after a signature
  struct stat st;
  if (store.stat_copy(item.path, &st)) {
    if (check_copy_unchanged(st, item)) return send_status(fd, STATUS_OK) ? Receipt::Skipped : Receipt::Failed;
    OldCopy old;
    std::unique_ptr<Data> sig = signature_of(config, store, item.path, item.size, &old);
    Status reply = STATUS_ERROR;
    if (sig && send_status(fd, STATUS_DELTA_SIGNATURE) && send_data(fd, *sig)) {
      sig.reset();
      if (receive_status(fd, &reply)) {
        if (reply == STATUS_DELTA_DATA) return file_receive_delta(fd, config, store, item.path, old, item.size);
        if (reply == STATUS_NEXT) reply_next_read = true;
      }
    }
  }
  if (!reply_next_read && !send_status(fd, STATUS_NEXT)) return Receipt::Failed;
  return file_receive_body(config, fd, store, item.path);
}

}  // namespace

Receipt receive_incremental_check(int fd, const Config &config, Store &store) {
  Receipt r = check_exchange(fd, config, store);
  connection_set_activity(fd, nullptr);
  // An error after the client's last item reaches it as the answer to its
  // next message.
  if (r == Receipt::Failed) send_status(fd, STATUS_ERROR);
  return r;
}

bool receive_check_batch(int fd, const Config &config, Store &store) {
  int count = 0;
  if (!receive_int(fd, &count)) return false;
  if (count < 1 || count > MAX_CHECK_BATCH) {
    log_message(LOG_LEVEL_ERROR, "Invalid check batch: %d items", count);
    return false;
  }
  // Answers are kept, not items: a path is looked at as it arrives.
  std::vector<BatchAnswer> answers;
  answers.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    CheckItem item;
    if (!check_receive_item(fd, &item)) return false;
    struct stat st;
    BatchAnswer a = BatchAnswer::WantWhole;
    if (store.stat_copy(item.path, &st)) {
      if (check_copy_unchanged(st, item))
        a = BatchAnswer::Unchanged;
      else if (config.use_delta)
        a = BatchAnswer::WantCheck;
    }
    answers.push_back(a);
  }
  if (!send_status(fd, STATUS_CHECK_BATCH) || !send_int(fd, count)) return false;
  for (BatchAnswer a : answers)
    if (!send_status(fd, static_cast<Status>(a))) return false;
  return true;
}

}  // namespace tarnwell
