#include "file.hpp"

#include <fcntl.h>
#include <sys/sendfile.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "compression.hpp"
#include "delta.hpp"
#include "log.hpp"
#include "protocol.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

// Reads a metadata wire form, mapping a failed read to false.
bool receive_metadata_into(int fd, File &file) {
  int ok = 1;
  file.metadata = metadata_receive(fd, &ok);
  return ok != 0;
}

// Payload of a whole-file record, decompressed under the record's rule.
std::unique_ptr<Data> receive_payload(int fd, const Config &config, std::string_view path) {
  auto payload = receive_data(fd);
  if (!payload) return nullptr;
  if (config.use_compression && !compression_should_skip(path)) return data_decompress(*payload);
  return payload;
}

// The copy's contents, exactly old_size bytes, or null.
Bytes old_data_from_path(const char *full_path, std::uint64_t old_size) {
  Bytes buf = bytes_alloc(static_cast<std::size_t>(old_size));
  if (!buf) return nullptr;
  FilePtr f(std::fopen(full_path, "rbe"));
  if (!f) return nullptr;
  if (std::fread(buf.get(), 1, static_cast<std::size_t>(old_size), f.get()) != old_size) return nullptr;
  return buf;
}

// Delta branch after the client replied DELTA_DATA. Sends STATUS_ERROR on
// any failure.
std::unique_ptr<File> receive_delta_file(int fd, const Config &config, const std::string &check_path,
                                         const std::uint8_t *old_data, std::uint64_t old_size,
                                         std::uint64_t announced_size) {
  auto fail = [fd]() -> std::unique_ptr<File> {
    send_status(fd, STATUS_ERROR);
    return nullptr;
  };
  auto payload = receive_data(fd);
  if (!payload) return fail();
  // A delta travels compressed whenever the transfer compresses, whatever
  // the file's name.
  if (config.use_compression) {
    payload = data_decompress(*payload);
    if (!payload) return fail();
  }
  auto delta = delta_deserialize(*payload);
  payload.reset();
  // The delta rebuilds the file the check announced, whose size passed the
  // delta size limit; anything else would let a few bytes of matches
  // announce an output of any size.
  if (!delta || delta->new_file_size != announced_size) return fail();
  Bytes rebuilt = delta_apply(old_data, old_size, *delta, config.delta_block_size);
  // Only an empty result with nothing to apply may come back without a buffer.
  if (!rebuilt && (delta->new_file_size > 0 || !delta->instructions.empty())) return fail();
  std::uint64_t new_size = delta->new_file_size;
  delta.reset();

  auto file = file_create(check_path);
  if (!file) return fail();
  if (config.use_metadata && !receive_metadata_into(fd, *file)) return fail();
  auto data = data_create(std::move(rebuilt), static_cast<std::size_t>(new_size));
  if (!data) return fail();
  file->data = std::move(data);
  return file;
}

}  // namespace

std::unique_ptr<File> file_create(std::string_view path) {
  try {
    auto file = std::make_unique<File>();
    file->path.assign(path.data(), path.size());
    file->data = data_create_reserve(0);
    if (!file->data) return nullptr;
    return file;
  } catch (const std::bad_alloc &) {
    std::perror("ERROR: Could not allocate memory for file struct");
    return nullptr;
  }
}

std::unique_ptr<FileMetadata> file_metadata_create(const struct stat &st) {
  try {
    auto m = std::make_unique<FileMetadata>();
    m->mode = st.st_mode;
    m->uid = st.st_uid;
    m->gid = st.st_gid;
    m->mtime_sec = st.st_mtim.tv_sec;
    m->mtime_nsec = st.st_mtim.tv_nsec;
    return m;
  } catch (const std::bad_alloc &) {
    std::perror("ERROR: Could not allocate memory for file metadata");
    return nullptr;
  }
}

bool file_load_data(File &file) {
  Data &d = *file.data;
  if (!d.data && d.size > 0) {
    d.data = bytes_alloc(d.size);
    if (!d.data) {
      std::perror("Could not allocate memory for file data");
      return false;
    }
  }
  std::size_t got = 0;
  UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::perror("Could not open the file!");
  } else {
    while (got < d.size) {
      ssize_t r = ::read(in.get(), d.bytes() + got, d.size - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<std::size_t>(r);
    }
    if (got != d.size) {
      std::perror("Read unexpected number of bytes from File!");
      got = 0;
    }
  }
  if (got == d.size) return true;
  log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file");
  return false;
}

bool file_send_single_calls(const File &file, int fd, bool use_metadata, int compression_level,
                            bool send_path) {
  if (file.is_stream()) {
    log_message(LOG_LEVEL_ERROR, "Cannot send a file whose contents are not loaded: %s", file.path.c_str());
    return false;
  }
  std::unique_ptr<Data> compressed;
  if (compression_level > 0 && !compression_should_skip(file.path)) {
    compressed = data_compress(*file.data, compression_level);
    if (!compressed) {
      log_message(LOG_LEVEL_ERROR, "Failed to compress file data");
      return false;
    }
  }
  if (send_path && !send_str(fd, file.path)) return false;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return false;
  return send_data(fd, compressed ? *compressed : *file.data);
}

bool file_send_sendfile(const File &file, int fd, bool use_metadata, int compression_level, bool send_path) {
  if (compression_level > 0) return file_send_single_calls(file, fd, use_metadata, compression_level, send_path);
  if (send_path && !send_str(fd, file.path)) return false;
  if (use_metadata && !metadata_send(fd, file.metadata.get())) return false;

  UniqueFd in(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (in.get() < 0) {
    std::perror("Could not open file for sendfile");
    return false;
  }
  const std::uint64_t length = file.data->size;
  // The kernel writes past the framing layer: what it gathered goes first.
  if (!send_u64(fd, length) || !io_flush(fd)) return false;
  off_t offset = 0;
  while (static_cast<std::uint64_t>(offset) < length) {
    ssize_t r = ::sendfile(fd, in.get(), &offset, static_cast<std::size_t>(length - static_cast<std::uint64_t>(offset)));
    if (r < 0) {
      std::perror("sendfile failed");
      return false;
    }
    if (r == 0) {
      // The file is shorter than when it was scanned; calling again would
      // spin on end-of-file.
      log_message(LOG_LEVEL_ERROR, "sendfile stopped early: file changed while sending: %s", file.path.c_str());
      return false;
    }
  }
  return true;
}

std::unique_ptr<File> file_receive(const Config &config, int fd) {
  auto path = receive_str(fd);
  if (!path) return nullptr;
  auto file = file_create(*path);
  if (!file) return nullptr;
  if (config.use_metadata && !receive_metadata_into(fd, *file)) return nullptr;
  auto payload = receive_payload(fd, config, file->path);
  if (!payload) return nullptr;
  file->data = std::move(payload);
  return file;
}

namespace {

// A name beside path that no other writer uses: ".<name>.tw<pid>-<n>".
std::string temp_name_for(std::string_view path, unsigned attempt) {
  static std::atomic<unsigned> counter{0};
  std::size_t slash = path.rfind('/');
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  std::string name(dir);
  name.push_back('.');
  name.append(base.substr(0, 200));
  // Taken in the connection's own process, the first time it writes.
  static const pid_t pid = ::getpid();
  name.append(".tw").append(std::to_string(pid)).push_back('-');
  name.append(std::to_string(counter.fetch_add(1) + attempt));
  return name;
}

bool write_all(int fd, const void *data, std::uint64_t size) {
  const auto *p = static_cast<const std::uint8_t *>(data);
  while (size > 0) {
    std::size_t piece = size > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(size);
    ssize_t w = ::write(fd, p, piece);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    size -= static_cast<std::uint64_t>(w);
  }
  return true;
}

}  // namespace

namespace {

// Creates name exclusively (never through a link), making the parent
// directories of path first when the open says they are missing.
int create_exclusive(const std::string &name, std::string_view path, bool *made_parents) {
  int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd >= 0 || errno != ENOENT || *made_parents) return fd;
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash == 0) return fd;
  *made_parents = true;
  if (!mkdir_r(std::string(path.substr(0, slash)).c_str())) {
    errno = ENOENT;
    return -1;
  }
  return ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

// Writes and closes out; reports with the writer's message.
bool write_and_close(UniqueFd &out, const void *data, std::uint64_t size) {
  bool ok = write_all(out.get(), data, size);
  if (!ok) std::perror("Failed to write all data to disk");
  if (::close(out.release()) != 0 && ok) {
    std::perror("Failed to write all data to disk");
    ok = false;
  }
  return ok;
}

}  // namespace

bool to_disk(const char *path, const void *data, std::uint64_t size) {
  const std::string target(path);
  // A new file is written in place. The kernel applies the umask to 0666.
  // Parent directories are made only when the open says they are missing.
  bool made_parents = false;
  UniqueFd out(create_exclusive(target, target, &made_parents));
  if (out.get() >= 0) return write_and_close(out, data, size);
  if (errno != EEXIST) {
    if (errno != ENOENT || !made_parents) std::perror("Could not open File");
    return false;
  }
  // Something is there already: the contents go to a fresh name beside it
  // and replace it only once complete, so a full disk or a failed write
  // never destroys the copy that was there, and a symbolic link at the
  // target is replaced, not followed out of the destination.
  std::string temp;
  for (unsigned attempt = 0; attempt < 16 && out.get() < 0; ++attempt) {
    temp = temp_name_for(target, attempt);
    out.reset(create_exclusive(temp, target, &made_parents));
    if (out.get() < 0 && errno != EEXIST) break;
  }
  if (out.get() < 0) {
    std::perror("Could not open File");
    return false;
  }
  // The replacement keeps the owner and mode the old copy had, as an
  // overwrite in place would; sent metadata, if any, is applied afterwards.
  struct stat old;
  if (::lstat(path, &old) == 0 && S_ISREG(old.st_mode)) {
    if (::fchown(out.get(), old.st_uid, old.st_gid) != 0) {
      // Without the privilege the file stays the receiver's own.
    }
    ::fchmod(out.get(), old.st_mode & 07777);
  }
  bool ok = write_and_close(out, data, size);
  if (ok && ::rename(temp.c_str(), path) != 0) {
    std::perror("Could not open File");
    ok = false;
  }
  if (!ok) ::unlink(temp.c_str());
  return ok;
}

bool file_save_to_disk(std::string_view root_directory, const File &file) {
  if (!path_is_safe(file.path)) {
    log_message(LOG_LEVEL_ERROR, "Refusing unsafe path: %s", file.path.c_str());
    return false;
  }
  if (file.is_stream()) {
    log_message(LOG_LEVEL_ERROR, "Cannot write a file whose contents are not loaded: %s", file.path.c_str());
    return false;
  }
  std::string full = path_under_root(root_directory, file.path);
  if (!to_disk(full.c_str(), file.data->bytes(), file.data->size)) return false;
  file_restore_metadata(full.c_str(), file.metadata.get());
  return true;
}

std::unique_ptr<File> receive_incremental_check(int fd, const Config &config, bool *skipped) {
  *skipped = false;
  auto path = receive_str(fd);
  std::uint64_t size = 0;
  std::int64_t mtime = 0;
  if (!path || !receive_u64(fd, &size) || !receive_i64(fd, &mtime)) {
    send_status(fd, STATUS_ERROR);
    return nullptr;
  }

  bool reply_next_read = false;  // the client already said NEXT after a signature
  // An unsafe path is treated as a missing copy without touching the file
  // system; its record is read and later refused by file_save_to_disk.
  if (path_is_safe(*path)) {
    std::string full = path_under_root(config.receive_root_directory.value_or(""), *path);
    // A link at the copy's place is no copy: its target may lie outside the
    // destination, and its contents must not leave in a signature.
    struct stat st;
    if (::lstat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
      const std::uint64_t old_size = static_cast<std::uint64_t>(st.st_size);
      if (old_size == size && st.st_mtim.tv_sec == mtime) {
        if (send_status(fd, STATUS_OK)) *skipped = true;
        return nullptr;
      }
      if (config.use_delta && delta_should_attempt(old_size, size, config.delta_max_file_size)) {
        Bytes old = old_data_from_path(full.c_str(), old_size);
        std::unique_ptr<Data> sig_data;
        if (old) {
          auto sig = delta_signature_create(old.get(), old_size, config.delta_block_size);
          if (sig) sig_data = delta_signature_serialize(*sig);
        }
        Status reply = STATUS_ERROR;
        if (sig_data && send_status(fd, STATUS_DELTA_SIGNATURE) && send_data(fd, *sig_data)) {
          sig_data.reset();
          if (receive_status(fd, &reply)) {
            if (reply == STATUS_DELTA_DATA) return receive_delta_file(fd, config, *path, old.get(), old_size, size);
            if (reply == STATUS_NEXT) reply_next_read = true;
          }
        }
      }
    }
  }

  if (!reply_next_read && !send_status(fd, STATUS_NEXT)) return nullptr;
  auto file = file_create(*path);
  if (file && (!config.use_metadata || receive_metadata_into(fd, *file))) {
    auto payload = receive_payload(fd, config, file->path);
    if (payload) {
      file->data = std::move(payload);
      return file;
    }
  }
  send_status(fd, STATUS_ERROR);
  return nullptr;
}

}  // namespace tarnwell
