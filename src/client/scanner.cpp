#include "scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <new>
#include <utility>

#include "config.hpp"
#include "file.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};

bool is_dot_entry(const char *name) {
  return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

// One directory on the way from the root to a pending or open directory.
// The chain is what a link may not lead back into; a directory met again
// anywhere else is walked again, under its other name.
struct WalkStep {
  dev_t dev;
  ino_t ino;
  std::shared_ptr<const WalkStep> parent;
};

bool on_path(const WalkStep *step, dev_t dev, ino_t ino) {
  for (; step; step = step->parent.get())
    if (step->dev == dev && step->ino == ino) return true;
  return false;
}

struct PendingDirectory {
  std::string path;
  std::shared_ptr<const WalkStep> step;  // null for the root, until it is opened
};

}  // namespace

class DirectoryScanner {
 public:
  DirectoryScanner(const std::string &root, bool use_metadata, std::uint64_t chunk_size,
                   const std::vector<std::string> &exclude_patterns,
                   const std::vector<std::string> &include_patterns, std::uint64_t max_size, std::uint64_t min_size)
      : use_metadata_(use_metadata),
        chunk_size_(chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size),
        exclude_patterns_(exclude_patterns),
        include_patterns_(include_patterns),
        max_size_(max_size),
        min_size_(min_size) {
    directories_.push_back({root, nullptr});
  }

  std::unique_ptr<Chunk> next();
  std::size_t left_out() const { return left_out_; }

  // Ends the walk early; what is left counts as left out, so that nobody
  // takes what was listed for the whole tree.
  void abort() {
    ++left_out_;
    current_dir_.reset();
    current_path_.clear();
    directories_.clear();
  }

 private:
  bool open_next_directory();
  bool wanted(const char *name, std::uint64_t size) const;
  bool examine(const std::string &path, struct stat *st);

  std::deque<PendingDirectory> directories_;  // oldest first
  std::unique_ptr<DIR, DirCloser> current_dir_;
  std::string current_path_;
  std::shared_ptr<const WalkStep> current_step_;
  bool use_metadata_;
  std::uint64_t chunk_size_;
  const std::vector<std::string> &exclude_patterns_;
  const std::vector<std::string> &include_patterns_;
  std::uint64_t max_size_;
  std::uint64_t min_size_;
  std::size_t left_out_ = 0;
};

// Opens the oldest pending directory; a directory that cannot be opened is
// reported and left out with its subtree. False when none is left.
bool DirectoryScanner::open_next_directory() {
  while (!directories_.empty()) {
    PendingDirectory pending = std::move(directories_.front());
    directories_.pop_front();

    // O_NONBLOCK: should something other than a directory have taken the
    // name since it was examined, opening it must not hang.
    int fd = ::open(pending.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK);
    DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
    if (!dir) {
      int saved = errno;
      if (fd >= 0) ::close(fd);
      errno = saved;
      file_perror("Could not open directory", pending.path);
      ++left_out_;
      continue;
    }
    current_dir_.reset(dir);
    if (!pending.step) {  // the root
      struct stat st;
      if (::fstat(::dirfd(dir), &st) == 0)
        pending.step = std::make_shared<const WalkStep>(WalkStep{st.st_dev, st.st_ino, nullptr});
    }
    current_path_ = std::move(pending.path);
    current_step_ = std::move(pending.step);
    return true;
  }
  return false;
}

// Filters look at the name only, never at the path.
bool DirectoryScanner::wanted(const char *name, std::uint64_t size) const {
  for (const std::string &pattern : exclude_patterns_)
    if (glob_match(pattern.c_str(), name)) return false;
  if (!include_patterns_.empty()) {
    bool included = false;
    for (const std::string &pattern : include_patterns_) {
      if (glob_match(pattern.c_str(), name)) {
        included = true;
        break;
      }
    }
    if (!included) return false;
  }
  if (max_size_ != 0 && size > max_size_) return false;
  if (min_size_ != 0 && size < min_size_) return false;
  return true;
}

// stat, following links. A link that leads nowhere (dangling, looping, or
// to something out of reach) is passed over silently; an entry that is gone
// or cannot be looked at is reported, since it is part of the tree.
bool DirectoryScanner::examine(const std::string &path, struct stat *st) {
  if (::stat(path.c_str(), st) == 0) return true;
  const int err = errno;
  struct stat link;
  if (::lstat(path.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) return false;
  errno = err;
  file_perror("Could not list file", path);
  ++left_out_;
  return false;
}

std::unique_ptr<Chunk> DirectoryScanner::next() {
  std::vector<std::unique_ptr<File>> files;
  std::uint64_t total = 0;

  while (current_dir_ || open_next_directory()) {
    // A read error ends the directory like its end does.
    struct dirent *entry = ::readdir(current_dir_.get());
    if (!entry) {
      current_dir_.reset();
      current_path_.clear();
      current_step_.reset();
      continue;
    }
    const char *name = entry->d_name;
    if (is_dot_entry(name)) continue;

    std::string path = path_cat(current_path_, name);
    struct stat st;
    if (!examine(path, &st)) continue;

    if (S_ISDIR(st.st_mode)) {
      // A link back to a directory on the way here would walk forever.
      if (on_path(current_step_.get(), st.st_dev, st.st_ino)) continue;
      directories_.push_back(
          {std::move(path), std::make_shared<const WalkStep>(WalkStep{st.st_dev, st.st_ino, current_step_})});
      continue;
    }
    // Anything but a regular file (FIFO, socket, device) could block or
    // never end when read later.
    if (!S_ISREG(st.st_mode)) continue;

    const auto size = static_cast<std::uint64_t>(st.st_size);
    if (!wanted(name, size)) continue;
    std::unique_ptr<File> file = file_create(path);
    if (!file) continue;
    file->data->size = static_cast<std::size_t>(size);
    file->contents = Contents::OnDisk;
    if (use_metadata_) file->metadata = file_metadata_create(st);
    files.push_back(std::move(file));
    total += size;
    // The directory stays open; the next call resumes with its next entry.
    if (total > chunk_size_) return chunk_create(std::move(files));
  }

  if (files.empty()) return nullptr;
  return chunk_create(std::move(files));
}

void DirectoryScannerDeleter::operator()(DirectoryScanner *s) const { std::unique_ptr<DirectoryScanner> owned(s); }

DirectoryScannerPtr directory_scanner_create(const std::string &root_directory, bool use_metadata,
                                             std::uint64_t chunk_size,
                                             const std::vector<std::string> &exclude_patterns,
                                             const std::vector<std::string> &include_patterns,
                                             std::uint64_t max_size, std::uint64_t min_size) {
  try {
    return DirectoryScannerPtr(std::make_unique<DirectoryScanner>(root_directory, use_metadata, chunk_size,
                                                                  exclude_patterns, include_patterns, max_size,
                                                                  min_size)
                                   .release());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::unique_ptr<Chunk> directory_scanner_next(DirectoryScanner &scanner) {
  try {
    return scanner.next();
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    std::perror("Could not scan the source tree");
    scanner.abort();
    return nullptr;
  }
}

std::size_t directory_scanner_left_out(const DirectoryScanner &scanner) { return scanner.left_out(); }

}  // namespace tarnwell
