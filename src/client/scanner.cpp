#include "scanner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>

#include "config.hpp"
#include "file.hpp"
#include "log.hpp"
#include "queue.hpp"
#include "utils.hpp"

namespace tarnwell {

namespace {

// ---------------------------------------------------------------------------
// The rules of every walk, sequential or parallel: which directories are
// entered, which entries are taken and how, and what counts as left out.
// Both scanners read their directories through visit_entry and nothing else.

struct DirCloser {
  void operator()(DIR *d) const { ::closedir(d); }
};
using DirPtr = std::unique_ptr<DIR, DirCloser>;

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

// What a walk counts besides what it takes.
struct WalkCounts {
  std::size_t left_out = 0;  // reported: the tree was not read whole
  std::size_t skipped = 0;   // by rule: special files, links not taken
};

struct PendingDirectory {
  std::string path;
  std::shared_ptr<const WalkStep> step;  // null for the root, until it is opened
  // Tree mode: the source root, open (null for the root itself until it is
  // opened), and the path below it. The directory is opened beneath the
  // root, never through a link, so that no link or rename made during the
  // walk leads it out of the tree.
  std::shared_ptr<const UniqueFd> root;
  std::string relative;
};

std::uint64_t chunk_budget(std::uint64_t chunk_size) { return chunk_size == 0 ? DEFAULT_CHUNK_SIZE : chunk_size; }

// The options of a walk, borrowed from the scanner that owns them, and
// the one filter they make, shared by every copy of the rules.
struct ScanRules {
  explicit ScanRules(const ScanOptions &o)
      : options(o), chunk_size(chunk_budget(o.chunk_size)), filter(scan_filter(o)) {
    if (!filter) throw std::bad_alloc();
  }

  const ScanOptions &options;
  std::uint64_t chunk_size;  // already defaulted: never 0
  std::shared_ptr<const Filter> filter;

  // A file by its path below the source directory; a link has no size to
  // filter on.
  bool wanted(std::string_view relative, std::uint64_t size, bool sized = true) const {
    return sized ? filter->keeps_file(relative, size) : filter->keeps_path(relative);
  }
};

// The one line for a walk cut short for lack of memory.
void report_out_of_memory() { log_errno("Could not scan the source tree", ENOMEM); }

// A directory opened for reading; null with errno set. O_NONBLOCK: should
// something other than a directory have taken the name since it was
// examined, opening it must not hang. Beneath root when one is given.
DirPtr open_directory(const std::string &path, const UniqueFd *root = nullptr, const std::string &relative = {}) {
  constexpr int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK;
  int fd = root && !relative.empty() ? file_open_beneath(root->get(), relative, flags).release()
                                     : ::open(path.c_str(), flags);
  DIR *dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (!dir) {
    int saved = errno;
    if (fd >= 0) ::close(fd);
    errno = saved;
  }
  return DirPtr(dir);
}

// The first step of a walk: the root as opened. Null when it cannot be
// looked at.
std::shared_ptr<const WalkStep> root_step(DIR *dir) {
  struct stat st;
  if (::fstat(::dirfd(dir), &st) != 0) return nullptr;
  return std::make_shared<const WalkStep>(WalkStep{st.st_dev, st.st_ino, nullptr});
}

// The directory's next entry, or null at its end. A read that fails part
// way is reported and left out: the walk goes on, but the rest of the
// directory is unlisted and it is no longer the whole tree.
struct dirent *read_entry(DIR *dir, const std::string &path, std::size_t &left_out) {
  errno = 0;
  struct dirent *entry = ::readdir(dir);
  if (!entry && errno != 0) {
    log_errno("Could not read directory", path);
    ++left_out;
  }
  return entry;
}

// stat, following links. A link that leads nowhere (dangling or looping) is
// passed over silently; an entry that is gone or cannot be looked at is
// reported and left out, since it is part of the tree. So is a link whose
// target could not be looked at (no search permission on the way, an I/O
// error, a share gone stale): that target may well be there, and the
// receiver must not take it for gone.
// It looks up the name in the open directory dir_fd, not the whole path
// again from the root: the same entry, for a fraction of the lookups.
// In tree mode the entry itself is looked at (lstat), never what it leads to.
bool examine(int dir_fd, const char *name, const std::string &path, struct stat *st, bool tree, WalkCounts &counts) {
  if (::fstatat(dir_fd, name, st, tree ? AT_SYMLINK_NOFOLLOW : 0) == 0) return true;
  const int err = errno;
  std::size_t &left_out = counts.left_out;
  struct stat link;
  const bool nowhere = err == ENOENT || err == ENOTDIR || err == ELOOP;
  if (!tree && nowhere && ::fstatat(dir_fd, name, &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
    ++counts.skipped;
    return false;
  }
  log_errno("Could not list file", path, err);
  ++left_out;
  return false;
}

// What one entry of a directory being read becomes.
struct Entry {
  enum class Kind { Skipped, Directory, Taken } kind = Kind::Skipped;
  PendingDirectory directory;  // Directory: to be walked, one step below its parent
  // Taken: path, size, metadata; contents OnDisk. Directory in tree mode:
  // the directory's own entry, sent before its contents.
  std::unique_ptr<File> file;
};

// A record for the entry at path, with its metadata when the walk keeps it;
// throws std::bad_alloc.
std::unique_ptr<File> make_record(const ScanRules &rules, const std::string &path, const struct stat &st,
                                  FileKind kind) {
  // The path goes on the wire and into the manifest in its normal form: a
  // receiver compares it, as written, with the names its own walk makes.
  std::unique_ptr<File> file = file_create(path_normalize(path));
  if (!file) throw std::bad_alloc();
  file->kind = kind;
  if (rules.options.use_metadata) {
    file->metadata = file_metadata_create(st);
    if (!file->metadata) throw std::bad_alloc();
  }
  return file;
}

// The extended attributes of name in dir_fd into file, under -X: reached
// through the directory's own descriptor, so that only the final name is
// looked up, and followed only where the walk follows links. One that
// cannot be listed is a warning: the entry still goes.
void read_xattrs(const ScanRules &rules, int dir_fd, const char *name, File &file) {
  if (!rules.options.xattrs) return;
  const std::string at = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
  std::optional<XattrList> list = xattr_read(at, !rules.options.tree, xattr_privileged(), file.path);
  if (!list) {
    log_errno("Could not read the extended attributes of", file.path);
    return;
  }
  file.xattrs = std::move(*list);
}

// In tree mode, the source directory's own entry, so that its mode, owner,
// mtime and attributes travel as every other directory's do. None for a
// source that is the destination's own top ("."), which no entry names.
// Throws std::bad_alloc.
std::unique_ptr<File> root_entry(const ScanRules &rules, DIR *dir, const std::string &path) {
  struct stat st;
  if (!rules.options.tree || path_normalize(path).empty() || ::fstat(::dirfd(dir), &st) != 0) return nullptr;
  std::unique_ptr<File> file = make_record(rules, path, st, FileKind::Directory);
  if (rules.options.xattrs) {
    std::optional<XattrList> list =
        xattr_read("/proc/self/fd/" + std::to_string(::dirfd(dir)), false, xattr_privileged(), file->path);
    if (list)
      file->xattrs = std::move(*list);
    else
      log_errno("Could not read the extended attributes of", file->path);
  }
  return file;
}

// A source that is one regular file, by the name given: its record, sent on
// its own and read by its name. Null, with errno as it was, when the source
// is anything else. Throws std::bad_alloc.
std::unique_ptr<File> single_file(const ScanRules &rules, const std::string &path) {
  const int saved = errno;
  struct stat st;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    errno = saved;
    return nullptr;
  }
  std::unique_ptr<File> file = make_record(rules, path, st, FileKind::Regular);
  file->data->size = static_cast<std::size_t>(st.st_size);
  file->contents = Contents::OnDisk;
  // What a walked file keeps, it keeps too.
  if (rules.options.sparse && static_cast<std::uint64_t>(st.st_blocks) * 512 < static_cast<std::uint64_t>(st.st_size))
    file->kind = FileKind::Sparse;
  if (rules.options.xattrs) {
    std::optional<XattrList> list = xattr_read(path, true, xattr_privileged(), file->path);
    if (list)
      file->xattrs = std::move(*list);
    else
      log_errno("Could not read the extended attributes of", file->path);
  }
  return file;
}

// The link's text, verbatim; nullopt, after a report, when it cannot be read.
std::optional<std::string> read_link(int dir_fd, const char *name, const std::string &path, std::size_t size_hint,
                                     std::size_t &left_out) {
  std::string target(size_hint < 64 ? 64 : size_hint + 1, '\0');
  for (;;) {
    const ssize_t n = ::readlinkat(dir_fd, name, target.data(), target.size());
    if (n < 0) {
      log_errno("Could not list file", path);
      ++left_out;
      return std::nullopt;
    }
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return target;
    }
    // Grown since it was looked at: read it again with more room.
    target.resize(target.size() * 2);
  }
}

// Under -l, a source that is itself a symbolic link: its entry, the link
// as it is, never followed. Null, with errno as it was, for anything else
// or a link that cannot be read (reported and counted). Throws
// std::bad_alloc.
std::unique_ptr<File> single_link(const ScanRules &rules, const std::string &path, std::size_t &left_out) {
  const int saved = errno;
  struct stat st;
  if (!rules.options.links || ::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) {
    errno = saved;
    return nullptr;
  }
  std::optional<std::string> target =
      read_link(AT_FDCWD, path.c_str(), path, static_cast<std::size_t>(st.st_size), left_out);
  if (!target) return nullptr;
  std::unique_ptr<File> file = make_record(rules, path, st, FileKind::Symlink);
  file->link_target = std::move(*target);
  return file;
}

// Decides on the entry `name` of the directory dir (open as dir_fd). Throws std::bad_alloc when its record cannot be
// made: the walk is then cut short and counted, never silently thinner.
Entry visit_entry(const ScanRules &rules, int dir_fd, const PendingDirectory &dir, const char *name,
                  WalkCounts &counts) {
  Entry e;
  if (is_dot_entry(name)) return e;

  const bool tree = rules.options.tree;
  std::string path = path_cat(dir.path, name);
  struct stat st;
  if (!examine(dir_fd, name, path, &st, tree, counts)) return e;
  // Below the source directory: what the patterns see, and in tree mode
  // what is opened beneath the root.
  std::string relative = path_cat(dir.relative, name);

  if (S_ISDIR(st.st_mode)) {
    // A pruned directory is neither entered nor sent. A link back to a
    // directory on the way here would walk forever.
    if (rules.filter->prunes_directory(relative)) return e;
    if (on_path(dir.step.get(), st.st_dev, st.st_ino)) return e;
    e.kind = Entry::Kind::Directory;
    if (tree) {
      e.file = make_record(rules, path, st, FileKind::Directory);
      read_xattrs(rules, dir_fd, name, *e.file);
    }
    e.directory = {std::move(path), std::make_shared<const WalkStep>(WalkStep{st.st_dev, st.st_ino, dir.step}),
                   dir.root, std::move(relative)};
    return e;
  }
  if (S_ISLNK(st.st_mode)) {
    // Tree mode only: a link is never followed there. Without -l it is
    // left out and counted, never followed out of the tree.
    if (!rules.options.links) {
      ++counts.skipped;
      return e;
    }
    if (!rules.wanted(relative, 0, false)) return e;
    std::optional<std::string> target =
        read_link(dir_fd, name, path, static_cast<std::size_t>(st.st_size), counts.left_out);
    if (!target) return e;
    e.file = make_record(rules, path, st, FileKind::Symlink);
    e.file->link_target = std::move(*target);
    e.kind = Entry::Kind::Taken;
    return e;
  }
  // Anything but a regular file (FIFO, socket, device) could block or never
  // end when read later.
  if (!S_ISREG(st.st_mode)) {
    ++counts.skipped;
    return e;
  }

  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (!rules.wanted(relative, size)) return e;
  std::unique_ptr<File> file = make_record(rules, path, st, FileKind::Regular);
  read_xattrs(rules, dir_fd, name, *file);
  file->data->size = static_cast<std::size_t>(size);
  file->contents = Contents::OnDisk;
  if (tree) {
    file->source_root = dir.root;
    file->source_relative = std::move(relative);
  }
  // Fewer blocks than the size holds: holes, or a file system that packs
  // data; either way its extents say what must travel.
  if (rules.options.sparse && static_cast<std::uint64_t>(st.st_blocks) * 512 < size) file->kind = FileKind::Sparse;
  if (rules.options.hard_links && st.st_nlink > 1) {
    file->shared_inode = true;
    file->inode_dev = st.st_dev;
    file->inode_ino = st.st_ino;
  }
  e.kind = Entry::Kind::Taken;
  e.file = std::move(file);
  return e;
}

// The names of the inodes with more than one name, in the order their
// chunks are handed out: the first keeps its contents, each further name
// becomes a HardLink to it. It runs where chunks leave the scanner, so
// that a first name is always in the same or an earlier chunk.
class HardLinkIndex {
 public:
  // Throws std::bad_alloc.
  void link(Chunk &chunk) {
    for (auto &slot : chunk.items) {
      if (!slot || !slot->shared_inode || (slot->kind != FileKind::Regular && slot->kind != FileKind::Sparse)) continue;
      auto [it, first] = first_names_.try_emplace({slot->inode_dev, slot->inode_ino}, slot->path);
      if (first) continue;
      slot->kind = FileKind::HardLink;
      slot->link_target = it->second;
      slot->data->size = 0;
      slot->contents = Contents::InMemory;
      slot->source_root.reset();
    }
  }

 private:
  std::map<std::pair<dev_t, ino_t>, std::string> first_names_;
};

// A chunk over files; throws std::bad_alloc rather than lose them.
std::unique_ptr<Chunk> make_chunk(std::vector<std::unique_ptr<File>> files) {
  std::unique_ptr<Chunk> chunk = chunk_create(std::move(files));
  if (!chunk) throw std::bad_alloc();
  return chunk;
}

// Run lengths of the split; throws std::bad_alloc.
std::vector<std::size_t> split_runs(std::size_t dirs, int threads) {
  std::size_t t = threads <= 0 ? 4 : static_cast<std::size_t>(threads);
  if (dirs < t) t = dirs;
  std::vector<std::size_t> runs;
  runs.reserve(t);
  for (std::size_t k = 0; k < t; ++k) runs.push_back(dirs / t + (k < dirs % t ? 1 : 0));
  return runs;
}

}  // namespace

// ---------------------------------------------------------------------------
// Sequential scanner.

class DirectoryScanner {
 public:
  // Borrows the rules' options; cancel, when given, ends the walk as soon as
  // it is set (from any thread).
  DirectoryScanner(PendingDirectory start, const ScanRules &rules, const std::atomic<bool> *cancel = nullptr)
      : rules_(rules), cancel_(cancel) {
    directories_.push_back(std::move(start));
  }
  // Owns its options.
  DirectoryScanner(PendingDirectory start, std::unique_ptr<const ScanOptions> options)
      : owned_(std::move(options)), rules_(*owned_), cancel_(nullptr) {
    directories_.push_back(std::move(start));
  }

  // Throws std::bad_alloc; the walk can then only be aborted.
  std::unique_ptr<Chunk> next();
  std::size_t left_out() const { return counts_.left_out; }
  std::size_t skipped() const { return counts_.skipped; }
  bool aborted() const { return aborted_; }
  HardLinkIndex &hard_links() { return hard_links_; }

  // Ends the walk early; what is left counts as left out, so that nobody
  // takes what was listed for the whole tree.
  void abort() {
    ++counts_.left_out;
    aborted_ = true;
    current_dir_.reset();
    current_ = {};
    directories_.clear();
  }

 private:
  bool open_next_directory();

  std::deque<PendingDirectory> directories_;  // oldest first
  DirPtr current_dir_;
  PendingDirectory current_;                  // the directory current_dir_ reads
  std::unique_ptr<const ScanOptions> owned_;  // null when the rules' options are borrowed
  ScanRules rules_;
  const std::atomic<bool> *cancel_;
  WalkCounts counts_;
  HardLinkIndex hard_links_;  // used by directory_scanner_next only
  bool aborted_ = false;
  std::unique_ptr<File> single_;  // the source, when it is one regular file
  std::unique_ptr<File> root_;    // the source directory's own entry, until it goes
};

// In tree mode: the root, open, for everything beneath it. Null with errno
// set when it cannot be duplicated.
std::shared_ptr<const UniqueFd> open_root(DIR *dir) {
  UniqueFd fd(::fcntl(::dirfd(dir), F_DUPFD_CLOEXEC, 0));
  if (fd.get() < 0) return nullptr;
  return std::make_shared<const UniqueFd>(std::move(fd));
}

// Opens the oldest pending directory; a directory that cannot be opened is
// reported and left out with its subtree. False when none is left.
bool DirectoryScanner::open_next_directory() {
  while (!directories_.empty()) {
    PendingDirectory pending = std::move(directories_.front());
    directories_.pop_front();

    if (!pending.step) {
      // A link that cannot be read is left out, never followed instead.
      const std::size_t unread = counts_.left_out;
      if ((single_ = single_link(rules_, pending.path, counts_.left_out)) || counts_.left_out != unread) continue;
    }
    DirPtr dir = open_directory(pending.path, pending.root.get(), pending.relative);
    if (dir && rules_.options.tree && !pending.root) pending.root = open_root(dir.get());  // the root
    if (!dir && !pending.step && errno == ENOTDIR && (single_ = single_file(rules_, pending.path))) continue;
    if (!dir || (rules_.options.tree && !pending.root)) {
      log_errno("Could not open directory", pending.path);
      ++counts_.left_out;
      continue;
    }
    if (!pending.step) {  // the root
      pending.step = root_step(dir.get());
      root_ = root_entry(rules_, dir.get(), pending.path);
    }
    current_dir_ = std::move(dir);
    current_ = std::move(pending);
    return true;
  }
  return false;
}

std::unique_ptr<Chunk> DirectoryScanner::next() {
  std::vector<std::unique_ptr<File>> files;
  std::uint64_t total = 0;

  while (current_dir_ || open_next_directory()) {
    if (cancel_ && cancel_->load(std::memory_order_relaxed)) {
      abort();
      return nullptr;
    }
    if (root_) files.push_back(std::move(root_));
    struct dirent *entry = read_entry(current_dir_.get(), current_.path, counts_.left_out);
    if (!entry) {
      current_dir_.reset();
      current_ = {};
      continue;
    }
    Entry e = visit_entry(rules_, ::dirfd(current_dir_.get()), current_, entry->d_name, counts_);
    if (e.kind == Entry::Kind::Directory) directories_.push_back(std::move(e.directory));
    if (!e.file) continue;
    total += e.file->data->size;
    files.push_back(std::move(e.file));
    // The directory stays open; the next call resumes with its next entry.
    if (total > rules_.chunk_size) return make_chunk(std::move(files));
  }

  if (single_) files.push_back(std::move(single_));
  if (files.empty()) return nullptr;
  return make_chunk(std::move(files));
}

void DirectoryScannerDeleter::operator()(DirectoryScanner *s) const { std::unique_ptr<DirectoryScanner> owned(s); }

std::shared_ptr<const Filter> scan_filter(const ScanOptions &options) {
  try {
    auto filter = std::make_shared<Filter>();
    std::string error;
    // A pattern that can match nothing excludes nothing; as the only
    // include it takes nothing, never everything.
    for (const std::string &p : options.exclude_patterns) filter->add(FilterKind::Exclude, p, &error);
    bool included = false;
    for (const std::string &p : options.include_patterns) included |= filter->add(FilterKind::Include, p, &error);
    if (!options.include_patterns.empty() && !included)
      filter->add(FilterKind::Include, std::string_view("\0", 1), &error);
    filter->set_size_limits(options.min_size, options.max_size);
    return filter;
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

ScanOptions scan_options(const Config &config) {
  ScanOptions o;
  o.use_metadata = config.use_metadata;
  o.chunk_size = config.chunk_size;
  o.exclude_patterns = config.exclude_patterns;
  o.include_patterns = config.include_patterns;
  o.max_size = config.max_size;
  o.min_size = config.min_size;
  o.tree = config.use_tree;
  o.links = config.use_links;
  o.hard_links = config.use_hard_links;
  o.sparse = config.use_sparse;
  o.xattrs = config.use_xattrs;
  return o;
}

DirectoryScannerPtr directory_scanner_create(const std::string &root_directory, const ScanOptions &options) {
  try {
    return DirectoryScannerPtr(
        std::make_unique<DirectoryScanner>(PendingDirectory{root_directory, nullptr, nullptr, {}},
                                           std::make_unique<const ScanOptions>(options))
            .release());
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

std::unique_ptr<Chunk> directory_scanner_next(DirectoryScanner &scanner) {
  try {
    std::unique_ptr<Chunk> chunk = scanner.next();
    if (chunk) scanner.hard_links().link(*chunk);
    return chunk;
  } catch (const std::bad_alloc &) {
    report_out_of_memory();
    scanner.abort();
    return nullptr;
  }
}

std::size_t directory_scanner_left_out(const DirectoryScanner &scanner) { return scanner.left_out(); }

std::size_t directory_scanner_skipped(const DirectoryScanner &scanner) { return scanner.skipped(); }

// ---------------------------------------------------------------------------
// Parallel scanner.

class ParallelScanner {
 public:
  explicit ParallelScanner(const ScanOptions &options) : options_(options), rules_(options_) {}
  ParallelScanner(const ParallelScanner &) = delete;
  ParallelScanner &operator=(const ParallelScanner &) = delete;
  ~ParallelScanner();

  // Reads the root, makes its chunks and starts the workers. False, after
  // the report, when the root cannot be opened. Throws std::bad_alloc
  // before any worker has started.
  bool start(const std::string &root, int num_threads);
  std::unique_ptr<Chunk> next();
  std::size_t left_out() const { return left_out_.load(); }
  std::size_t skipped() const { return skipped_.load(); }

 private:
  bool start_worker(std::vector<PendingDirectory> &subdirs, std::size_t first, std::size_t count);
  void work(std::vector<PendingDirectory> dirs);
  bool walk(PendingDirectory dir, WalkCounts &counts);
  void release();

  // The copy that the workers' rules refer to.
  const ScanOptions options_;
  const ScanRules rules_;
  // The root's chunks in order, handed out before the queue; only the
  // consumer's thread touches them, so that any number of them fit.
  std::deque<std::unique_ptr<Chunk>> root_chunks_;
  Queue<std::unique_ptr<Chunk>> results_{100};
  std::atomic<bool> stopping_{false};  // set on release: workers end their walks
  std::atomic<std::size_t> left_out_{0};
  std::atomic<std::size_t> skipped_{0};
  HardLinkIndex hard_links_;  // the consumer's: chunks are linked as they are handed out
  std::mutex mutex_;
  // Guarded by mutex_: workers started and not finished, plus one held by
  // start() until every start was tried. Whoever brings it to 0 sets done.
  int holds_ = 1;
  std::vector<std::thread> threads_;
};

ParallelScanner::~ParallelScanner() {
  stopping_.store(true);
  results_.stop();  // releases workers waiting for room, refuses what follows
  for (std::thread &t : threads_) t.join();
}

bool ParallelScanner::start(const std::string &root, int num_threads) {
  std::size_t unread = 0;
  if (std::unique_ptr<File> link = single_link(rules_, root, unread)) {
    std::vector<std::unique_ptr<File>> files;
    files.push_back(std::move(link));
    root_chunks_.push_back(make_chunk(std::move(files)));
    release();
    return true;
  }
  if (unread > 0) {
    left_out_ += unread;
    return false;
  }
  DirPtr dir = open_directory(root);
  PendingDirectory top{root, nullptr, nullptr, {}};
  if (dir && options_.tree) top.root = open_root(dir.get());
  if (!dir && errno == ENOTDIR) {
    if (std::unique_ptr<File> one = single_file(rules_, root)) {
      std::vector<std::unique_ptr<File>> files;
      files.push_back(std::move(one));
      root_chunks_.push_back(make_chunk(std::move(files)));
      release();
      return true;
    }
  }
  if (!dir || (options_.tree && !top.root)) {
    log_errno("Could not open root directory for parallel scan");
    return false;
  }
  top.step = root_step(dir.get());
  std::vector<std::unique_ptr<File>> files;
  if (std::unique_ptr<File> own = root_entry(rules_, dir.get(), root)) files.push_back(std::move(own));
  std::vector<PendingDirectory> subdirs;
  WalkCounts counts;
  while (struct dirent *entry = read_entry(dir.get(), root, counts.left_out)) {
    Entry e = visit_entry(rules_, ::dirfd(dir.get()), top, entry->d_name, counts);
    if (e.kind == Entry::Kind::Directory) subdirs.push_back(std::move(e.directory));
    if (e.file) files.push_back(std::move(e.file));
  }
  dir.reset();
  left_out_ += counts.left_out;
  skipped_ += counts.skipped;

  // Root batches close once their total reaches the budget.
  std::vector<std::unique_ptr<File>> batch;
  std::uint64_t total = 0;
  for (std::unique_ptr<File> &file : files) {
    total += file->data->size;
    batch.push_back(std::move(file));
    if (total >= rules_.chunk_size) {
      root_chunks_.push_back(make_chunk(std::move(batch)));
      batch.clear();
      total = 0;
    }
  }
  if (!batch.empty()) root_chunks_.push_back(make_chunk(std::move(batch)));

  const std::vector<std::size_t> runs = split_runs(subdirs.size(), num_threads);
  threads_.reserve(runs.size());
  std::size_t first = 0;
  for (std::size_t run : runs) {
    if (!start_worker(subdirs, first, run)) {
      // This worker's directories and every later one's stay unwalked.
      left_out_ += subdirs.size() - first;
      break;
    }
    first += run;
  }
  release();
  return true;
}

// False, after a report, when the worker could not be set up or started.
bool ParallelScanner::start_worker(std::vector<PendingDirectory> &subdirs, std::size_t first, std::size_t count) {
  bool held = false;
  int err = 0;
  try {
    const auto begin = subdirs.begin() + static_cast<std::ptrdiff_t>(first);
    std::vector<PendingDirectory> dirs(std::make_move_iterator(begin),
                                       std::make_move_iterator(begin + static_cast<std::ptrdiff_t>(count)));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++holds_;
    }
    held = true;
    // threads_ has room reserved: only starting the thread can fail here.
    threads_.emplace_back([this, dirs = std::move(dirs)]() mutable { work(std::move(dirs)); });
    return true;
  } catch (const std::system_error &e) {
    err = e.code().value();
  } catch (const std::bad_alloc &) {
    err = ENOMEM;
  }
  if (held) release();  // never the last hold: start() keeps its own
  log_errno("Could not start a scanner thread", err);
  return false;
}

void ParallelScanner::release() {
  bool last;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    last = --holds_ == 0;
  }
  if (last) results_.set_done();
}

void ParallelScanner::work(std::vector<PendingDirectory> dirs) {
  WalkCounts counts;
  for (PendingDirectory &dir : dirs) {
    if (stopping_.load(std::memory_order_relaxed)) break;
    if (!walk(std::move(dir), counts)) break;
  }
  left_out_ += counts.left_out;
  skipped_ += counts.skipped;
  release();
}

// Walks one subdirectory into the result queue. False when the worker must
// end: the consumer stopped the queue, or memory ran out.
bool ParallelScanner::walk(PendingDirectory dir, WalkCounts &counts) {
  std::optional<DirectoryScanner> scanner;
  const auto add = [&](std::size_t more) {
    counts.left_out += (scanner ? scanner->left_out() : 0) + more;
    counts.skipped += scanner ? scanner->skipped() : 0;
  };
  try {
    scanner.emplace(std::move(dir), rules_, &stopping_);
    while (std::unique_ptr<Chunk> chunk = scanner->next()) {
      if (!results_.enqueue_blocking(std::move(chunk))) {
        add(0);
        return false;
      }
    }
    add(0);
    return !scanner->aborted();
  } catch (const std::bad_alloc &) {
    report_out_of_memory();
  } catch (...) {
  }
  add(1);
  return false;
}

std::unique_ptr<Chunk> ParallelScanner::next() {
  std::unique_ptr<Chunk> chunk;
  if (!root_chunks_.empty()) {
    chunk = std::move(root_chunks_.front());
    root_chunks_.pop_front();
  } else if (std::optional<std::unique_ptr<Chunk>> got = results_.dequeue_blocking()) {
    chunk = std::move(*got);
  }
  if (!chunk) return nullptr;
  try {
    hard_links_.link(*chunk);
  } catch (const std::bad_alloc &) {
    // The chunk in hand is lost with its files: the walk is not whole.
    report_out_of_memory();
    ++left_out_;
    return nullptr;
  }
  return chunk;
}

void ParallelScannerDeleter::operator()(ParallelScanner *s) const { std::unique_ptr<ParallelScanner> owned(s); }

ParallelScannerPtr parallel_scanner_create(const std::string &root_directory, const ScanOptions &options,
                                           int num_threads) {
  try {
    auto scanner = std::make_unique<ParallelScanner>(options);
    if (!scanner->start(root_directory, num_threads)) return nullptr;
    return ParallelScannerPtr(scanner.release());
  } catch (const std::bad_alloc &) {
    report_out_of_memory();
    return nullptr;
  }
}

std::unique_ptr<Chunk> parallel_scanner_next(ParallelScanner &scanner) { return scanner.next(); }

std::size_t parallel_scanner_left_out(const ParallelScanner &scanner) { return scanner.left_out(); }

std::size_t parallel_scanner_skipped(const ParallelScanner &scanner) { return scanner.skipped(); }

std::vector<std::size_t> parallel_scanner_runs(std::size_t dirs, int threads) {
  try {
    return split_runs(dirs, threads);
  } catch (const std::bad_alloc &) {
    return {};
  }
}

}  // namespace tarnwell
