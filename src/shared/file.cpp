/*
 * Creates file records, opens their contents for reading and loads them into memory.
 * file_load_data goes through file_open_contents to open_regular, which picks the plain path or a
 * lookup beneath the source root and accepts regular files alone; file_read_contents then fills
 * the record's buffer through file_read_full. The helpers that work on an open descriptor hand
 * back a failure as text in *cause and leave printing to the caller. Failed opens report through
 * errno, which has to survive until file_perror_open reads it.
 */
#include "file.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <new>
#include <string>

#include "log.hpp"
#include "utils.hpp"

namespace tarnwell {

std::unique_ptr<File> file_create(std::string_view path) {
  try {
    auto file = std::make_unique<File>();
    file->path.assign(path.data(), path.size());
    // An empty Data keeps the rule that a record's data is non-null, which the readers below rely
    // on when they dereference it unchecked.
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

void file_perror(const char *message, std::string_view path) {
  const int err = errno;
  log_errno(message, path, err);
}

namespace {

// The file's contents opened for reading: by name, or beneath the source
// root in tree mode.
UniqueFd open_source(const std::string &path, int root, const std::string &relative, int flags) {
  // A negative root means the record came without a source root; this open follows links in path,
  // unlike the lookup beneath a root.
  if (root < 0) return UniqueFd(::open(path.c_str(), flags | O_CLOEXEC));
  return file_open_beneath(root, relative, flags);
}

// The scanned file opened for reading, or -1 with errno set. Its name may
// have been given to a FIFO or a device since the scan: opening a FIFO
// would wait for a writer forever, and a device need never end.
UniqueFd open_regular(const std::string &path, int root = -1, const std::string &relative = {}) {
  // With O_NONBLOCK a FIFO opened for reading returns at once even without a writer, and O_NOCTTY
  // keeps a terminal from becoming the controlling one.
  UniqueFd in = open_source(path, root, relative, O_RDONLY | O_NONBLOCK | O_NOCTTY);
  if (in.get() < 0) return in;
  const auto fail = [&in](int err) {
    // The descriptor is closed before errno is set, since closing may itself change errno.
    in.reset();
    errno = err;
    return UniqueFd();
  };
  struct stat st;
  // The type is asked of the open descriptor, not of the name, so the file checked is the one that
  // will be read even if the name changes hands.
  if (::fstat(in.get(), &st) != 0) return fail(errno);
  if (!S_ISREG(st.st_mode)) return fail(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
  // Of the flags F_SETFL changes, only O_NONBLOCK was set at the open.
  if (::fcntl(in.get(), F_SETFL, 0) != 0) return fail(errno);
  return in;
}

}  // namespace

void file_perror_open(const char *message, const std::string &path) {
  // EINVAL is what open_regular sets for something neither regular nor a directory; the system's
  // own text for it would not tell the user that.
  if (errno == EINVAL) {
    std::fprintf(stderr, "%s: %s: it is no longer a regular file\n", message, escape_name(path).c_str());
  } else {
    file_perror(message, path);
  }
}

UniqueFd file_open_regular(const std::string &path) { return open_regular(path); }

UniqueFd file_open_beneath_by_names(int root, const std::string &relative, int flags) {
  UniqueFd dir;
  int at = root;
  std::size_t from = 0;
  for (;;) {
    std::size_t end = relative.find('/', from);
    const bool last = end == std::string::npos;
    if (last) end = relative.size();
    const std::string name = relative.substr(from, end - from);
    if (name == "..") {
      errno = EXDEV;
      return UniqueFd();
    }
    // Empty and "." parts are skipped, so "a//./b" opens a, then b. A path that ends in such a
    // part, like "a/", has no last name to open and gives ENOENT.
    if (!name.empty() && name != ".") {
      const int f = last ? flags | O_NOFOLLOW | O_CLOEXEC : O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
      UniqueFd next(::openat(at, name.c_str(), f));
      if (next.get() < 0) return next;
      if (last) return next;
      // The move closes the previous directory, which is no longer needed once next is open; at
      // must then be taken from dir, as next no longer owns the descriptor.
      dir = std::move(next);
      at = dir.get();
    } else if (last) {
      errno = ENOENT;
      return UniqueFd();
    }
    from = end + 1;
  }
}

UniqueFd file_open_beneath(int root, const std::string &relative, int flags) {
  struct open_how how {};
  how.flags = static_cast<std::uint64_t>(flags | O_NOFOLLOW | O_CLOEXEC);
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, root, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    if (errno == EINTR) continue;
    // EAGAIN: a rename elsewhere raced the lookup, which the walk below
    // does not mind.
    if (errno != ENOSYS && errno != EAGAIN) return UniqueFd();
    return file_open_beneath_by_names(root, relative, flags);
  }
}

UniqueFd file_open_contents(const File &file) {
  UniqueFd in = open_regular(file.path, file.source_root ? file.source_root->get() : -1, file.source_relative);
  if (in.get() < 0) file_perror_open("Could not open the file!", file.path);
  return in;
}

bool file_removed(int in) {
  struct stat st;
  // A removed file stays readable through an open descriptor, so the link count is what reveals
  // the removal.
  return ::fstat(in, &st) == 0 && st.st_nlink == 0;
}

bool file_grew(int in, std::uint64_t size, std::string *cause) {
  struct stat st;
  if (::fstat(in, &st) != 0 || static_cast<std::uint64_t>(st.st_size) <= size) return false;
  *cause = "it grew while it was read";
  return true;
}

std::string file_ended_early(std::uint64_t got, std::uint64_t size) {
  return "it ended after " + std::to_string(got) + " of " + std::to_string(size) + " bytes";
}

bool file_read_full(int in, std::uint8_t *buf, std::size_t n, std::uint64_t *got, std::uint64_t size,
                    std::string *cause) {
  // read may return fewer bytes than asked, hence the loop. *got moves on only after all n bytes
  // arrived; with *got 100, size 300 and an end after 40 more bytes, the cause reads "it ended
  // after 140 of 300 bytes".
  std::size_t done = 0;
  while (done < n) {
    ssize_t r = ::read(in, buf + done, n - done);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      *cause = r < 0 ? errno_text(errno) : file_ended_early(*got + done, size);
      return false;
    }
    done += static_cast<std::size_t>(r);
  }
  *got += n;
  return true;
}

bool file_read_contents(File &file, int in, std::string *cause) {
  Data &d = *file.data;
  if (file_removed(in)) {
    *cause = FILE_REMOVED;
    return false;
  }
  // A buffer already in place, as file_load_data leaves it, is reused; an empty file needs none.
  if (!d.data && d.size > 0) {
    d.data = bytes_alloc(d.size);
    if (!d.data) {
      *cause = errno_text(ENOMEM);
      return false;
    }
  }
  std::uint64_t got = 0;
  if (!file_read_full(in, d.bytes(), d.size, &got, d.size, cause)) return false;
  file.contents = Contents::InMemory;
  return true;
}

bool file_load_data(File &file) {
  Data &d = *file.data;
  if (!d.data && d.size > 0) {
    d.data = bytes_alloc(d.size);
    if (!d.data) {
      file_perror("Could not allocate memory for file data", file.path);
      return false;
    }
  }
  UniqueFd in = file_open_contents(file);
  // An empty file starts out as loaded, so a failed open does not fail it; once the open succeeds,
  // the result of file_read_contents replaces this value.
  bool loaded = d.size == 0;
  if (in.get() >= 0) {
    std::string cause;
    loaded = file_read_contents(file, in.get(), &cause);
    if (!loaded)
      std::fprintf(stderr, "Read unexpected number of bytes from File!: %s: %s\n", escape_name(file.path).c_str(),
                   cause.c_str());
  }
  if (loaded) {
    file.contents = Contents::InMemory;
    return true;
  }
  log_message(LOG_LEVEL_ERROR, "Did not read expected amount of bytes from file: %s", escape_name(file.path).c_str());
  return false;
}

}  // namespace tarnwell
