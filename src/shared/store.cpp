#include "store.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "log.hpp"
#include "multiprocessing.hpp"
#include "report.hpp"
#include "store_delete.hpp"
#include "store_resolve.hpp"

namespace tarnwell {

namespace {

// A parent directory: borrowed (the root itself) or shared with the
// store's cache of the last one resolved.
struct DirRef {
  std::shared_ptr<UniqueFd> owned;
  int fd = -1;
};

std::shared_ptr<UniqueFd> share(UniqueFd fd) {
  try {
    return std::make_shared<UniqueFd>(std::move(fd));
  } catch (const std::bad_alloc &) {
    return nullptr;
  }
}

// Lets a map of strings be searched with a string_view.
struct KeyHash {
  using is_transparent = void;
  std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

constexpr const char *TEMP_MARK = ".tw";

// ".<name>.tw<pid>-<n>", the base cut so the result stays a legal name.
std::string temp_name(std::string_view name, unsigned n) {
  std::string t = ".";
  t.append(name.substr(0, 200));
  t.append(TEMP_MARK).append(std::to_string(::getpid())).push_back('-');
  t.append(std::to_string(n));
  return t;
}

// The pid of a name made by temp_name, or 0.
pid_t temp_owner(std::string_view name) {
  if (name.size() < 6 || name.front() != '.') return 0;
  std::size_t dash = name.rfind('-');
  std::size_t mark = name.rfind(TEMP_MARK);
  if (dash == std::string_view::npos || mark == std::string_view::npos || mark == 0 || mark > dash) return 0;
  std::string_view pid = name.substr(mark + 3, dash - mark - 3);
  std::string_view n = name.substr(dash + 1);
  auto digits = [](std::string_view s) {
    return !s.empty() && s.size() < 10 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
  };
  if (!digits(pid) || !digits(n)) return 0;
  return static_cast<pid_t>(std::stol(std::string(pid)));
}

}  // namespace

// Opens unnamed files ahead in the directory files last arrived in, on a
// thread of its own: creating the inode is the costliest step of receiving
// a small file, and it then overlaps receiving the one before. A file taken
// is pinned to the directory's descriptor like one opened in line, and one
// never taken leaves no trace.
class UnnamedAhead {
 public:
  static constexpr std::size_t AHEAD = 8;

  static std::unique_ptr<UnnamedAhead> start() {
    std::unique_ptr<UnnamedAhead> a(new (std::nothrow) UnnamedAhead);
    if (!a) return nullptr;
    try {
      a->thread_ = std::thread([p = a.get()] { p->run(); });
    } catch (const std::exception &) {  // no thread, or no memory for its state
      return nullptr;
    }
    return a;
  }

  ~UnnamedAhead() {
    {
      std::lock_guard<std::mutex> g(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
  }

  // An unnamed file opened ahead in dir, or an invalid one; asks for more
  // in dir either way.
  UniqueFd take(const std::shared_ptr<UniqueFd> &dir) {
    UniqueFd f;
    {
      std::lock_guard<std::mutex> g(mutex_);
      if (dir_ != dir) {
        ready_.clear();
        dir_ = dir;
      } else if (!ready_.empty()) {
        f = std::move(ready_.back());
        ready_.pop_back();
      }
    }
    wake_.notify_all();
    return f;
  }

 private:
  UnnamedAhead() = default;

  void run() {
    std::unique_lock<std::mutex> g(mutex_);
    for (;;) {
      wake_.wait(g, [this] { return stop_ || (dir_ && ready_.size() < AHEAD); });
      if (stop_) return;
      std::shared_ptr<UniqueFd> dir = dir_;
      g.unlock();
      UniqueFd f(::openat(dir->get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666));
      g.lock();
      if (f.get() < 0) {
        // The directory refuses them: the receiving thread opens its own.
        if (dir_ == dir) dir_.reset();
        continue;
      }
      if (dir_ == dir) ready_.push_back(std::move(f));
    }
  }

  std::mutex mutex_;
  std::condition_variable wake_;
  std::shared_ptr<UniqueFd> dir_;
  std::vector<UniqueFd> ready_;
  bool stop_ = false;
  std::thread thread_;
};

namespace {

// Causes the report gives where no errno says it.
constexpr const char *REASON_LINK = "a link is in the way";
constexpr const char *REASON_DIRECTORY = "a directory is in the way";
constexpr const char *REASON_UNSAFE = "unsafe path";
constexpr const char *REASON_TIME = "its modification time cannot be stored";

// A log line's reason as the report gives it, without the "Not written, "
// its line starts with.
std::string_view report_reason(std::string_view what) {
  for (const std::string_view lead : {"Not written, ", "Not updated, "})
    if (what.substr(0, lead.size()) == lead) return what.substr(lead.size());
  return what;
}

}  // namespace

struct Store::Impl {
  std::string destination;              // as named, without a server root
  bool beneath = false;                 // a server root confines the destination
  UniqueFd base;                        // the server root
  std::vector<std::string> dest_parts;  // the destination's components beneath it
  StoreOptions options;                 // named_temporaries: the receiving thread's alone
  StoreLimits limits;
  // Whatever both the receiving thread and a committer's write thread touch
  // is guarded by lock: everything from here to pending. Functions named
  // *_locked expect it held; the others take it.
  std::mutex lock;
  UniqueFd root;  // opened on first use
  bool no_openat2 = false;
  unsigned temp_counter = 0;
  std::set<std::pair<dev_t, ino_t>> swept;  // directories already cleared of stale temporaries
  // The last parent resolved: files arrive directory by directory. The
  // descriptor pins the directory it was resolved to, so a link put in its
  // place later cannot redirect what is written there.
  std::string cached_rel;
  std::shared_ptr<UniqueFd> cached;
  // Files handed to the committer and not yet placed, by resolve_key.
  std::unordered_map<std::string, unsigned, KeyHash, std::equal_to<>> pending;
  std::condition_variable pending_shrank;
  // Set and used by the receiving thread only.
  std::unique_ptr<ReceiverPipeline> committer;
  std::unique_ptr<UnnamedAhead> ahead;  // with a committer
  // Files put in place, and their bytes, for the connection's summary.
  std::atomic<std::uint64_t> placed_files{0};
  std::atomic<std::uint64_t> placed_bytes{0};
  // Bytes written to received files, for max_connection_bytes.
  std::atomic<std::uint64_t> written_bytes{0};
  bool deletion_asked = false;  // of a store that refuses it
  // What could not be written or deleted, for the client; shared by both
  // threads, with a lock of its own.
  Report report;
  // What a hard link may name: regular files this transfer placed or a
  // check of it looked at, by resolve_key. Noted only once asked for.
  bool track_sources = false;
  // Under --delete with the tree: a directory in the way of a file or a
  // link is extra, with all it holds, and gives way to it.
  bool replace_directories = false;
  std::set<std::string, std::less<>> sources;
  // Directories made with metadata, whose mode and mtime wait until their
  // contents are in place. Receiving thread only.
  struct DirTime {
    std::string key;
    FileMetadata m;
  };
  std::vector<DirTime> dir_times;
  bool partials_swept = false;  // stale partials removed once per connection

  // The store's directory of partials, never through a link, made (0700)
  // with create; invalid when there is none.
  UniqueFd partial_dir(bool create);
  // Opens the partial kept for received under key, removing the others of
  // its path (all of them without key) and, once, every stale one.
  UniqueFd find_partial(std::string_view received, const PartialKey *key, struct stat *st);
  void keep_partial(ReceivedFile::Impl &f);
  void drop_partials(std::string_view received) { find_partial(received, nullptr, nullptr); }

  // Notes received as a file a hard link may name, when that is tracked.
  void note_source(std::string_view received) {
    std::lock_guard<std::mutex> g(lock);
    if (!track_sources) return;
    try {
      sources.insert(resolve_key(received));
    } catch (const std::bad_alloc &) {
      // Unnoted: a hard link to it is refused, by name, rather than guessed.
    }
  }

  bool entry_parent(std::string_view received, DirRef *dir, std::string *name);
  bool link_parent(std::string_view received, DirRef *dir, std::string *name, struct stat *old);
  bool swap_in_directory(int dir, const std::string &name, mode_t mode, std::string_view path);
  bool make_directory(std::string_view received, const FileMetadata *m);
  bool make_symlink(std::string_view received, std::string_view target, const FileMetadata *m);
  bool make_hardlink(std::string_view received, std::string_view first);
  // The entry at received, opened on its own descriptor for an update, so
  // that nothing swapped in at the name is changed instead; for one the
  // receiver cannot read, an O_PATH descriptor (*readable false), reached
  // by path only through its entry in /proc. Invalid when nothing can be
  // opened there; nullopt, logged, when the path cannot be resolved
  // (missing names what is absent).
  std::optional<UniqueFd> open_for_update(std::string_view received, const char *missing, bool *readable);
  bool apply_metadata(std::string_view received, const FileMetadata &m);
  bool apply_xattrs(std::string_view received, const XattrList &list);

  void forget_cached_locked() {
    cached.reset();
    cached_rel.clear();
  }
  // Removes the directory name of parent with everything beneath it,
  // without following a link, where replace_directories allows it; false
  // (nothing said) when it does not, or when anything stays.
  bool clear_directory(int parent, const std::string &name);
  void forget_cached() {
    std::lock_guard<std::mutex> g(lock);
    forget_cached_locked();
  }

  unsigned next_temp_number() {
    std::lock_guard<std::mutex> g(lock);
    return temp_counter++;
  }

  // An entry made by make(t) under a fresh temporary name beside name in
  // dir, left there for its caller to rename into place; "" with errno set
  // when it could not be made. Old temporaries of dead writers go first.
  template <class Make>
  std::string make_temporary(int dir, const std::string &name, Make &&make) {
    sweep(dir);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      std::string t = temp_name(name, next_temp_number());
      if (make(t)) return t;
      if (errno != EEXIST) break;
    }
    return std::string();
  }

  // Counts a file handed to the committer as pending; false when that
  // cannot be noted.
  bool add_pending(const std::string &key) {
    try {
      std::lock_guard<std::mutex> g(lock);
      ++pending[key];
      return true;
    } catch (const std::bad_alloc &) {
      return false;
    }
  }
  void remove_pending(const std::string &key) {
    {
      std::lock_guard<std::mutex> g(lock);
      auto it = pending.find(key);
      if (it != pending.end() && --it->second == 0) pending.erase(it);
    }
    pending_shrank.notify_all();
  }
  // Waits while a file at received, or (with as_dir) at one of the
  // directories above it, waits for the committer: what is looked at or
  // made there must follow it, as it would when placed in line.
  void wait_pending_locked(std::unique_lock<std::mutex> &held, std::string_view received, bool as_dir) {
    if (pending.empty()) return;
    std::string key;
    try {
      key = resolve_key(received);
    } catch (const std::bad_alloc &) {
      pending_shrank.wait(held, [this] { return pending.empty(); });
      return;
    }
    const auto placed = [this](std::string_view k) { return [this, k] { return pending.find(k) == pending.end(); }; };
    if (!as_dir) {
      pending_shrank.wait(held, placed(key));
      return;
    }
    // Each pending key is matched against the path rather than each of the
    // path's directories looked up: a path of many components would cost
    // the square of its length.
    const auto none_above = [this, &key] {
      for (const auto &entry : pending) {
        const std::string &k = entry.first;
        if (k.size() < key.size() && key[k.size()] == '/' && key.compare(0, k.size(), k) == 0) return false;
      }
      return true;
    };
    pending_shrank.wait(held, none_above);
  }

  int root_fd_locked(bool create) {
    if (root.get() < 0) root = resolve_root(beneath ? base.get() : -1, dest_parts, destination, create);
    return root.get();
  }

  // The directory that holds a received path's file.
  Resolve parent_of_locked(std::string_view received, bool create, DirRef *dir, std::string *name,
                           std::vector<MadeDir> *made = nullptr) {
    std::string rel;
    try {
      if (!resolve_split(received, &rel, name)) return Resolve::Unsafe;
    } catch (const std::bad_alloc &) {
      errno = ENOMEM;
      return Resolve::Error;
    }
    int r = root_fd_locked(create);
    if (r < 0) return errno == ENOENT ? Resolve::Missing : Resolve::Error;
    if (rel.empty()) {
      dir->owned.reset();
      dir->fd = r;
      return Resolve::Ok;
    }
    if (cached && rel == cached_rel) {
      dir->owned = cached;
      dir->fd = cached->get();
      return Resolve::Ok;
    }
    UniqueFd found;
    Resolve result = resolve_dir(r, rel, create, &no_openat2, &found, made);
    if (result != Resolve::Ok) return result;
    forget_cached_locked();
    cached = share(std::move(found));
    if (!cached) return Resolve::Error;
    cached_rel = std::move(rel);
    dir->owned = cached;
    dir->fd = cached->get();
    return Resolve::Ok;
  }

  // The parent of a received file whose directory was removed behind its
  // back (a deletion walk sees no unnamed temporary): made again beneath
  // the root, so that a file received whole is still put in place.
  Resolve remake_parent(std::string_view received, DirRef *dir) {
    std::lock_guard<std::mutex> g(lock);
    forget_cached_locked();
    std::string name;
    return parent_of_locked(received, true, dir, &name);
  }

  // Removes temporaries in dir left by writers that are gone, once per
  // directory and connection.
  void sweep(int dir) {
    struct stat st;
    if (::fstat(dir, &st) != 0) return;
    try {
      std::lock_guard<std::mutex> g(lock);
      if (!swept.insert({st.st_dev, st.st_ino}).second) return;
    } catch (const std::bad_alloc &) {
      return;
    }
    int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    DIR *d = ::fdopendir(fd);
    if (!d) {
      ::close(fd);
      return;
    }
    while (dirent *e = ::readdir(d)) {
      pid_t owner = temp_owner(e->d_name);
      if (owner <= 0 || owner == ::getpid()) continue;
      if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
      struct stat t;
      // A link entry's temporary is a link until it is renamed.
      if (::fstatat(dir, e->d_name, &t, AT_SYMLINK_NOFOLLOW) == 0 && (S_ISREG(t.st_mode) || S_ISLNK(t.st_mode)))
        ::unlinkat(dir, e->d_name, 0);
    }
    ::closedir(d);
  }
};

Store::Store(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Store::~Store() {
  // Its files use the rest of the store until the last is placed.
  impl_->committer.reset();
  impl_->ahead.reset();
}

namespace {

// Makes base the area beneath it, made when missing. Only the area's own
// directory is looked at, so a link planted at its name is refused.
bool open_area(UniqueFd &base, const std::string &area) {
  if (area == "." || area == ".." || area.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    log_message(LOG_LEVEL_ERROR, "Refusing unsafe area: %s", escape_name(area).c_str());
    return false;
  }
  if (::mkdirat(base.get(), area.c_str(), 0700) != 0 && errno != EEXIST) {
    const int err = errno;
    log_message(LOG_LEVEL_ERROR, "Could not make the area %s: %s", escape_name(area).c_str(), errno_text(err).c_str());
    return false;
  }
  UniqueFd fd(::openat(base.get(), area.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) {
    const int err = errno;
    log_message(LOG_LEVEL_ERROR, "Could not open the area %s: %s", escape_name(area).c_str(), errno_text(err).c_str());
    return false;
  }
  base = std::move(fd);
  return true;
}

}  // namespace

std::unique_ptr<Store> Store::open(std::string_view server_root, std::string_view destination, StoreOptions options,
                                   StoreLimits limits) {
  // The kernel reads a name only up to a NUL: "..\0x" would climb out.
  if (destination.find('\0') != std::string_view::npos) {
    log_message(LOG_LEVEL_ERROR, "Refusing unsafe destination: %s", resolve_shown(destination).c_str());
    return nullptr;
  }
  std::unique_ptr<Impl> impl;
  try {
    impl = std::make_unique<Impl>();
    impl->options = options;
    impl->limits = std::move(limits);
    impl->no_openat2 = options.walk_components;
    if (server_root.empty()) {
      impl->destination.assign(destination);
    } else {
      impl->beneath = true;
      if (!resolve_destination(destination, &impl->dest_parts)) {
        log_message(LOG_LEVEL_ERROR, "Refusing destination outside the root: %s", resolve_shown(destination).c_str());
        return nullptr;
      }
      const std::string root(server_root);
      impl->base = resolve_server_root(root);
      if (impl->base.get() < 0) {
        const int err = errno;
        log_message(LOG_LEVEL_ERROR, "Could not open the root %s: %s", resolve_shown(root).c_str(),
                    errno_text(err).c_str());
        return nullptr;
      }
      if (!impl->limits.area.empty() && !open_area(impl->base, impl->limits.area)) return nullptr;
    }
    return std::unique_ptr<Store>(new Store(std::move(impl)));
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate the receiver's store");
    return nullptr;
  }
}

bool Store::stat_copy(std::string_view received, struct stat *st) {
  DirRef dir;
  std::string name;
  {
    std::unique_lock<std::mutex> held(impl_->lock);
    impl_->wait_pending_locked(held, received, false);
    if (impl_->parent_of_locked(received, false, &dir, &name) != Resolve::Ok) return false;
  }
  if (::fstatat(dir.fd, name.c_str(), st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st->st_mode)) return false;
  // A later pass checks an unchanged first name instead of writing it.
  impl_->note_source(received);
  return true;
}

UniqueFd Store::open_copy(std::string_view received, struct stat *st) {
  DirRef dir;
  std::string name;
  {
    std::unique_lock<std::mutex> held(impl_->lock);
    impl_->wait_pending_locked(held, received, false);
    if (impl_->parent_of_locked(received, false, &dir, &name) != Resolve::Ok) return UniqueFd();
  }
  // Non-blocking, so that a FIFO planted at the name cannot stall the open.
  UniqueFd fd(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (fd.get() < 0 || ::fstat(fd.get(), st) != 0 || !S_ISREG(st->st_mode)) return UniqueFd();
  return fd;
}

struct ReceivedFile::Impl {
  Store::Impl *store = nullptr;
  std::string path;                   // as received, for log lines
  std::optional<PartialKey> partial;  // kept under this key if cut
  DirRef dir;
  std::string name;
  UniqueFd fd;
  std::string temp;  // named temporary, or empty for an unnamed one
  bool failed = false;
  bool committed = false;
  std::uint64_t written = 0;      // bytes written so far
  bool metadata_applied = false;  // before the hand-over to a committer
  std::vector<MadeDir> made;      // directories made for this file, outermost first

  ~Impl() {
    if (!committed && !failed && partial && fd.get() >= 0) store->keep_partial(*this);
    fd.reset();
    if (committed) return;
    if (!temp.empty()) ::unlinkat(dir.fd, temp.c_str(), 0);
    // A file that never came leaves no directory made for it, unless
    // something else has been put there since.
    dir = DirRef();
    for (auto it = made.rbegin(); it != made.rend(); ++it)
      if (::unlinkat(it->parent.get(), it->name.c_str(), AT_REMOVEDIR) == 0) store->forget_cached();
  }

  bool open_named() {
    store->sweep(dir.fd);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      std::string t = temp_name(name, store->next_temp_number());
      int f = ::openat(dir.fd, t.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
      if (f >= 0) {
        fd.reset(f);
        temp = std::move(t);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }

  bool open_unnamed() {
    if (store->ahead && dir.owned) {
      UniqueFd ready = store->ahead->take(dir.owned);
      if (ready.get() >= 0) {
        fd = std::move(ready);
        return true;
      }
    }
    int f = ::openat(dir.fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (f < 0) return false;
    fd.reset(f);
    return true;
  }

  // True when the directory the file is to be named in has been removed
  // since it was resolved: an unnamed file does not keep it from going.
  bool parent_removed() const {
    struct stat st;
    const bool gone = ::fstat(dir.fd, &st) == 0 && st.st_nlink == 0;
    errno = ENOENT;
    return gone;
  }

  // Gives the unnamed file the name to, which must not exist.
  bool link_unnamed(const std::string &to) {
    if (::linkat(fd.get(), "", dir.fd, to.c_str(), AT_EMPTY_PATH) == 0) return true;
    if (errno != ENOENT && errno != EPERM) return false;
    // Without the capability the empty path needs, the descriptor's proc link does.
    const std::string proc = "/proc/self/fd/" + std::to_string(fd.get());
    return ::linkat(AT_FDCWD, proc.c_str(), dir.fd, to.c_str(), AT_SYMLINK_FOLLOW) == 0;
  }

  // The path as a log line shows it.
  std::string shown() const { return resolve_shown(path); }

  void warn(const char *what) {
    const int err = errno;
    log_message(LOG_LEVEL_WARNING, "Failed to %s %s: %s", what, shown().c_str(), errno_text(err).c_str());
  }

  // False (logged) when m asks for a modification time the file cannot
  // hold: the file is then refused whole rather than kept with a time the
  // sender never had.
  bool apply(const FileMetadata *m, const struct stat *old) {
    if (m && metadata_applied) return true;
    if (m) {
      const auto refuse = [&] {
        log_message(LOG_LEVEL_ERROR, "Not written, its modification time (%lld s, %lld ns) cannot be stored: %s",
                    static_cast<long long>(m->mtime_sec), static_cast<long long>(m->mtime_nsec), shown().c_str());
        store->report.not_written(path, REASON_TIME);
        return false;
      };
      if (!metadata_mtime_valid(*m)) return refuse();
      // Owner first: chown clears the set-id bits that the mode then sets.
      if (::fchown(fd.get(), m->uid, m->gid) != 0) warn("chown");
      if (::fchmod(fd.get(), static_cast<mode_t>(m->mode & 07777)) != 0) warn("chmod");
      timespec times[2];
      times[0].tv_sec = 0;
      times[0].tv_nsec = UTIME_OMIT;
      times[1].tv_sec = static_cast<time_t>(m->mtime_sec);
      times[1].tv_nsec = static_cast<long>(m->mtime_nsec);
      if (::futimens(fd.get(), times) != 0) {
        if (errno == EINVAL || errno == EOVERFLOW || errno == ERANGE) return refuse();
        warn("set timestamps on");
        return true;
      }
      struct stat now;
      if (::fstat(fd.get(), &now) == 0 && !metadata_mtime_kept(*m, now)) return refuse();
    } else if (old && S_ISREG(old->st_mode)) {
      // As an overwrite in place would: the copy keeps its owner and mode.
      if (::fchown(fd.get(), old->st_uid, old->st_gid) != 0) {
        // Without the privilege the file stays the receiver's own.
      }
      ::fchmod(fd.get(), old->st_mode & 07777);
    }
    return true;
  }

  // What is at the name now: false (logged) when it must not be replaced.
  bool may_replace(const struct stat &old) {
    if (S_ISLNK(old.st_mode)) {
      log_message(LOG_LEVEL_ERROR, "Not written, a link is in the way: %s", shown().c_str());
      store->report.not_written(path, REASON_LINK);
      return false;
    }
    if (S_ISDIR(old.st_mode) && store->clear_directory(dir.fd, name)) return true;
    if (S_ISDIR(old.st_mode)) {
      log_message(LOG_LEVEL_ERROR, "Not written, a directory is in the way: %s", shown().c_str());
      store->report.not_written(path, REASON_DIRECTORY);
      return false;
    }
    return true;
  }

  // Puts the complete file under its name. False with refused set when
  // something in the way was refused (and logged).
  bool place(const FileMetadata *m, bool *refused) {
    struct stat old;
    if (!temp.empty()) {
      const bool exists = ::fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
      if (exists && !may_replace(old)) return !(*refused = true);
      if (!apply(m, exists ? &old : nullptr)) return !(*refused = true);
      if (::close(fd.release()) != 0) return false;
      return ::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) == 0;
    }
    // A new file takes its name at once; only a taken name needs a look.
    if (!apply(m, nullptr)) return !(*refused = true);
    if (link_unnamed(name)) return true;
    if (errno == ENOENT && parent_removed() && store->remake_parent(path, &dir) == Resolve::Ok && link_unnamed(name))
      return true;
    if (errno != EEXIST) return false;
    if (::fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0) {
      if (!may_replace(old)) return !(*refused = true);
      if (!m) apply(nullptr, &old);
    }
    // A replacement needs a name of its own for the moment before the rename.
    store->sweep(dir.fd);
    for (unsigned attempt = 0; attempt < 16; ++attempt) {
      std::string t = temp_name(name, store->next_temp_number());
      if (!link_unnamed(t)) {
        if (errno == EEXIST) continue;
        return false;
      }
      temp = std::move(t);
      return ::renameat(dir.fd, temp.c_str(), dir.fd, name.c_str()) == 0;
    }
    return false;
  }

  // Whether n more bytes (the whole file's, for a declared size) stay
  // within the store's limits; with count, they are counted against the
  // connection's. Otherwise the file fails, logged, with errno EFBIG or
  // EDQUOT.
  bool admit(std::uint64_t n, bool count) {
    const StoreLimits &o = store->limits;
    const std::uint64_t file_total = count ? written + n : n;
    if (o.max_file_size > 0 && (file_total < n || file_total > o.max_file_size))
      return refuse(EFBIG, "larger than the largest file this server accepts", o.max_file_size);
    if (o.max_connection_bytes == 0) return true;
    std::uint64_t before = store->written_bytes.load(std::memory_order_relaxed);
    do {
      if (n > o.max_connection_bytes - std::min(before, o.max_connection_bytes))
        return refuse(EDQUOT, "past the bytes this server lets one connection write", o.max_connection_bytes);
      if (!count) return true;
    } while (!store->written_bytes.compare_exchange_weak(before, before + n, std::memory_order_relaxed));
    return true;
  }
  bool refuse(int err, const char *why, std::uint64_t limit) {
    log_message(LOG_LEVEL_ERROR, "Not written, %s (%llu bytes): %s", why, static_cast<unsigned long long>(limit),
                shown().c_str());
    store->report.not_written(path, err);
    failed = true;
    errno = err;
    return false;
  }

  // Puts the file in place now: true when it is there, a failure logged.
  bool commit_now(const FileMetadata *m) {
    // Taken while the descriptor is open: placing may close it.
    struct stat written;
    const std::uint64_t bytes = ::fstat(fd.get(), &written) == 0 ? static_cast<std::uint64_t>(written.st_size) : 0;
    bool refused = false;
    if (!place(m, &refused)) {
      const int err = errno;
      if (!refused) {
        log_message(LOG_LEVEL_ERROR, "Could not put %s in place: %s", shown().c_str(), errno_text(err).c_str());
        store->report.not_written(path, err);
      }
      return false;
    }
    committed = true;
    if (bytes >= PARTIAL_MIN_SIZE) store->drop_partials(path);
    store->note_source(path);
    store->placed_files.fetch_add(1, std::memory_order_relaxed);
    store->placed_bytes.fetch_add(bytes, std::memory_order_relaxed);
    return true;
  }
};

namespace {

// A committed file on its way to the write thread: what it takes to put it
// in place, and none of its bytes.
class HandedOver final : public Placement {
 public:
  HandedOver(std::string key, const FileMetadata *m) : key_(std::move(key)) {
    if (m) metadata_ = *m;
  }
  // Null when it cannot be made or noted as pending; the file is then put
  // in place in line.
  static std::unique_ptr<HandedOver> make(Store::Impl &store, const std::string &path, const FileMetadata *m) {
    try {
      auto job = std::make_unique<HandedOver>(resolve_key(path), m);
      if (!store.add_pending(job->key_)) return nullptr;
      job->store_ = &store;
      return job;
    } catch (const std::bad_alloc &) {
      return nullptr;
    }
  }
  // Whatever became of the file, what waits for it may go on.
  ~HandedOver() override {
    file_.reset();
    if (store_) store_->remove_pending(key_);
  }
  void adopt(std::unique_ptr<ReceivedFile::Impl> file) { file_ = std::move(file); }
  bool place() override { return file_ && file_->commit_now(metadata_ ? &*metadata_ : nullptr); }
  const std::string &path() const override { return file_ ? file_->path : key_; }

 private:
  std::string key_;
  std::optional<FileMetadata> metadata_;
  Store::Impl *store_ = nullptr;  // set once noted as pending there
  std::unique_ptr<ReceivedFile::Impl> file_;
};

}  // namespace

ReceivedFile::ReceivedFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
ReceivedFile::~ReceivedFile() = default;

std::unique_ptr<ReceivedFile> Store::create(std::string_view received) {
  std::unique_ptr<ReceivedFile::Impl> f;
  try {
    f = std::make_unique<ReceivedFile::Impl>();
    f->path.assign(received);
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate a received file");
    return nullptr;
  }
  f->store = impl_.get();
  bool opened = false;
  // A remembered directory may have been removed since; then it is
  // resolved afresh, once.
  for (int attempt = 0; attempt < 2 && !opened; ++attempt) {
    Resolve resolved;
    {
      std::unique_lock<std::mutex> held(impl_->lock);
      if (attempt == 0) {
        impl_->wait_pending_locked(held, received, true);
      } else {
        if (!f->dir.owned) break;
        impl_->forget_cached_locked();
        f->dir = DirRef();
      }
      resolved = impl_->parent_of_locked(received, true, &f->dir, &f->name, &f->made);
    }
    switch (resolved) {
      case Resolve::Ok:
        break;
      case Resolve::Link:
        log_message(LOG_LEVEL_ERROR, "Not written, a link is in the way: %s", f->shown().c_str());
        impl_->report.not_written(received, REASON_LINK);
        return nullptr;
      case Resolve::Unsafe:
        log_message(LOG_LEVEL_ERROR, "Refusing unsafe path: %s", f->shown().c_str());
        impl_->report.not_written(received, REASON_UNSAFE);
        return nullptr;
      default: {
        const int err = errno;
        log_message(LOG_LEVEL_ERROR, "Could not create directory for %s: %s", f->shown().c_str(),
                    errno_text(err).c_str());
        impl_->report.not_written(received, err);
        return nullptr;
      }
    }
    if (!impl_->options.named_temporaries) {
      opened = f->open_unnamed();
      // File systems without unnamed files say so in one of these ways.
      if (!opened && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL))
        impl_->options.named_temporaries = true;
    }
    if (!opened && impl_->options.named_temporaries) opened = f->open_named();
  }
  if (!opened) {
    const int err = errno;
    log_message(LOG_LEVEL_ERROR, "Could not open File %s: %s", f->shown().c_str(), errno_text(err).c_str());
    impl_->report.not_written(received, err);
    return nullptr;
  }
  try {
    return std::make_unique<ReceivedFile>(std::move(f));
  } catch (const std::bad_alloc &) {
    log_message(LOG_LEVEL_ERROR, "Could not allocate a received file");
    return nullptr;
  }
}

bool ReceivedFile::write(const std::uint8_t *p, std::size_t n) {
  if (!impl_) return false;
  Impl &f = *impl_;
  if (f.failed || f.committed) return false;
  if (!f.admit(n, true)) return false;
  if (write_fd_all(f.fd.get(), p, n)) {
    f.written += n;
    return true;
  }
  moved_write_failed(errno);
  return false;
}

bool ReceivedFile::write_at(std::uint64_t offset, const std::uint8_t *p, std::size_t n) {
  if (!impl_) return false;
  Impl &f = *impl_;
  if (f.failed || f.committed) return false;
  if (!f.admit(n, true)) return false;
  while (n > 0) {
    const ssize_t w = ::pwrite(f.fd.get(), p, n, static_cast<off_t>(offset));
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      moved_write_failed(w < 0 ? errno : EIO);
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
    offset += static_cast<std::uint64_t>(w);
    f.written += static_cast<std::uint64_t>(w);
  }
  return true;
}

bool ReceivedFile::set_size(std::uint64_t size) {
  if (!impl_) return false;
  Impl &f = *impl_;
  if (f.failed || f.committed) return false;
  // Holes take no room: only the file's own limit asks for its size.
  const std::uint64_t most = f.store->limits.max_file_size;
  if (most > 0 && size > most) return f.refuse(EFBIG, "larger than the largest file this server accepts", most);
  if (::ftruncate(f.fd.get(), static_cast<off_t>(size)) == 0) return true;
  moved_write_failed(errno);
  return false;
}

bool ReceivedFile::declare_size(std::uint64_t size) {
  if (!impl_) return false;
  Impl &f = *impl_;
  if (f.failed || f.committed) return false;
  return f.admit(size, false);
}

int ReceivedFile::file_descriptor() const {
  if (!impl_) return -1;
  // Bytes moved past write() would pass uncounted.
  const StoreLimits &limits = impl_->store->limits;
  if (limits.max_file_size > 0 || limits.max_connection_bytes > 0) return -1;
  return impl_->failed || impl_->committed ? -1 : impl_->fd.get();
}

void ReceivedFile::moved_write_failed(int err) {
  if (!impl_ || impl_->failed) return;
  log_message(LOG_LEVEL_ERROR, "Failed to write all data to disk: %s: %s", impl_->shown().c_str(),
              errno_text(err).c_str());
  impl_->store->report.not_written(impl_->path, err);
  impl_->failed = true;
}

bool ReceivedFile::commit(const FileMetadata *m) {
  if (!impl_) return false;
  Impl &f = *impl_;
  if (f.failed || f.committed) return false;
  if (ReceiverPipeline *committer = f.store->committer.get()) {
    // A time the file cannot hold refuses it here, as placing in line
    // would, while the directories made for it can still go with it.
    if (m && !f.apply(m, nullptr)) return false;
    f.metadata_applied = m != nullptr;
    if (std::unique_ptr<HandedOver> job = HandedOver::make(*f.store, f.path, m)) {
      // Later files may lie in a directory made for this one before it is
      // placed, unseen while their temporaries have no name: the directory
      // stays even if this file fails.
      f.made.clear();
      job->adopt(std::move(impl_));
      committer->hand_over(std::move(job));
      return true;
    }
  }
  return f.commit_now(m);
}

namespace {

// "<hash of the path>-": the start of every partial name of one path. The
// path goes in hashed, so that any path makes one short legal name.
std::string partial_prefix(std::string_view received) {
  const std::string key = resolve_key(received);
  std::uint8_t h[DELTA_FILE_HASH_SIZE];
  DeltaFileHash hash;
  if (!hash.update(reinterpret_cast<const std::uint8_t *>(key.data()), key.size()) || !hash.finish(h)) return {};
  static const char digits[] = "0123456789abcdef";
  std::string name;
  for (std::size_t i = 0; i < 16; ++i) {
    name.push_back(digits[h[i] >> 4]);
    name.push_back(digits[h[i] & 15]);
  }
  name.push_back('-');
  return name;
}

// "<prefix><size>-<mtime>".
std::string partial_name(const std::string &prefix, const PartialKey &key) {
  return prefix + std::to_string(key.size) + "-" + std::to_string(key.mtime);
}

// Whether name is one the store gave a partial, or its temporary name:
// 32 hex digits and a '-' after an optional '.'. Anything else there came
// from a client and is its file, which no sweep takes.
bool partial_named(std::string_view name) {
  if (!name.empty() && name[0] == '.') name.remove_prefix(1);
  if (name.size() < 33 || name[32] != '-') return false;
  for (std::size_t i = 0; i < 32; ++i)
    if (!std::isxdigit(static_cast<unsigned char>(name[i]))) return false;
  return true;
}

// Whether a partial with stat st is too old to resume from.
bool partial_stale(const struct stat &st) {
  const std::int64_t now = static_cast<std::int64_t>(::time(nullptr));
  return now - static_cast<std::int64_t>(st.st_mtim.tv_sec) > PARTIAL_MAX_AGE;
}

}  // namespace

UniqueFd Store::Impl::partial_dir(bool create) {
  int r;
  {
    std::lock_guard<std::mutex> g(lock);
    r = root_fd_locked(create);
  }
  if (r < 0) return UniqueFd();
  if (create && ::mkdirat(r, PARTIAL_DIR, 0700) != 0 && errno != EEXIST) return UniqueFd();
  // A link planted at the name is not followed: no partial is kept or used.
  return resolve_child(r, PARTIAL_DIR);
}

UniqueFd Store::Impl::find_partial(std::string_view received, const PartialKey *key, struct stat *st) {
  UniqueFd dir = partial_dir(false);
  if (dir.get() < 0) return UniqueFd();
  std::string prefix, wanted;
  std::vector<std::string> names;
  try {
    prefix = partial_prefix(received);
    if (prefix.empty()) return UniqueFd();
    if (key) wanted = partial_name(prefix, *key);
  } catch (const std::bad_alloc &) {
    return UniqueFd();
  }
  if (!resolve_list(dir.get(), &names)) return UniqueFd();
  bool sweep_stale = false;
  {
    std::lock_guard<std::mutex> g(lock);
    sweep_stale = !partials_swept;
    partials_swept = true;
  }
  UniqueFd found;
  for (const std::string &name : names) {
    const bool ours = name.compare(0, prefix.size(), prefix) == 0;
    struct stat est;
    if (!ours && (!sweep_stale || !partial_named(name))) continue;
    if (::fstatat(dir.get(), name.c_str(), &est, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!ours) {
      if (!S_ISDIR(est.st_mode) && partial_stale(est)) ::unlinkat(dir.get(), name.c_str(), 0);
      continue;
    }
    if (key && name == wanted && S_ISREG(est.st_mode) && !partial_stale(est) && est.st_size > 0 &&
        static_cast<std::uint64_t>(est.st_size) < key->size) {
      // Opened as any old copy is: never through a link, never stalled by a FIFO.
      UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      if (fd.get() >= 0 && ::fstat(fd.get(), st) == 0 && S_ISREG(st->st_mode)) {
        found = std::move(fd);
        continue;
      }
    }
    if (!S_ISDIR(est.st_mode)) ::unlinkat(dir.get(), name.c_str(), 0);
  }
  return found;
}

void Store::Impl::keep_partial(ReceivedFile::Impl &f) {
  struct stat st;
  const PartialKey key = *f.partial;
  if (key.size < PARTIAL_MIN_SIZE || ::fstat(f.fd.get(), &st) != 0 || st.st_size <= 0 ||
      static_cast<std::uint64_t>(st.st_size) >= key.size)
    return;
  try {
    // Whatever was kept for the path before is older than this.
    drop_partials(f.path);
    UniqueFd dir = partial_dir(true);
    const std::string prefix = partial_prefix(f.path);
    if (dir.get() < 0 || prefix.empty()) return;
    const std::string name = partial_name(prefix, key);
    bool kept = false;
    if (!f.temp.empty()) {
      kept = ::renameat(f.dir.fd, f.temp.c_str(), dir.get(), name.c_str()) == 0;
      if (kept) f.temp.clear();
    } else {
      // An unnamed file takes a name of its own there first, then the key's.
      const std::string t = temp_name(name, next_temp_number());
      bool linked = ::linkat(f.fd.get(), "", dir.get(), t.c_str(), AT_EMPTY_PATH) == 0;
      if (!linked && (errno == ENOENT || errno == EPERM)) {
        const std::string proc = "/proc/self/fd/" + std::to_string(f.fd.get());
        linked = ::linkat(AT_FDCWD, proc.c_str(), dir.get(), t.c_str(), AT_SYMLINK_FOLLOW) == 0;
      }
      kept = linked && ::renameat(dir.get(), t.c_str(), dir.get(), name.c_str()) == 0;
      if (linked && !kept) ::unlinkat(dir.get(), t.c_str(), 0);
    }
    if (kept)
      log_message(LOG_LEVEL_INFO, "Kept %llu of %llu bytes of %s as a partial file",
                  static_cast<unsigned long long>(st.st_size), static_cast<unsigned long long>(key.size),
                  f.shown().c_str());
  } catch (const std::bad_alloc &) {
    // Not kept: the next run sends the file whole.
  }
}

UniqueFd Store::open_basis(std::string_view received, const PartialKey *key, struct stat *st, bool *partial) {
  *partial = false;
  if (key && key->size >= PARTIAL_MIN_SIZE && path_is_safe(received)) {
    UniqueFd fd = impl_->find_partial(received, key, st);
    if (fd.get() >= 0) {
      *partial = true;
      return fd;
    }
  }
  return open_copy(received, st);
}

bool Store::has_partial(std::string_view received, const PartialKey &key) {
  struct stat st;
  if (key.size < PARTIAL_MIN_SIZE || !path_is_safe(received)) return false;
  return impl_->find_partial(received, &key, &st).get() >= 0;
}

void Store::drop_partials(std::string_view received) {
  if (path_is_safe(received)) impl_->drop_partials(received);
}

void ReceivedFile::keep_if_cut(PartialKey key) {
  if (impl_) impl_->partial = key;
}

namespace {

// A file being received right now, by this transfer or another.
bool in_flight(std::string_view name) { return temp_owner(name) > 0; }

}  // namespace

bool Store::Impl::clear_directory(int parent, const std::string &name) {
  if (!replace_directories || limits.refuse_delete) return false;
  UniqueFd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return false;
  // Nothing beneath it is named by the source, which has a file there.
  const ManifestIndex none;
  const bool emptied = store_delete_walk(fd.get(), none, in_flight) == 0;
  fd.reset();
  forget_cached();
  return emptied && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

void Store::replace_directories_in_the_way() { impl_->replace_directories = true; }

bool Store::deletion_refused() const { return impl_->deletion_asked; }

std::size_t Store::delete_extras(const ManifestIndex &index, const DeleteSpared *spared, bool dry_run) {
  if (impl_->limits.refuse_delete) {
    impl_->deletion_asked = true;
    log_message(LOG_LEVEL_ERROR, "Refusing to delete: this server does not allow deletion (--refuse-delete)");
    return 0;
  }
  std::unique_lock<std::mutex> held(impl_->lock);
  // What was received before the manifest is judged by it, as if in place.
  impl_->pending_shrank.wait(held, [this] { return impl_->pending.empty(); });
  int root = impl_->root_fd_locked(false);
  if (root < 0) {
    // Nothing was ever written there: nothing to delete either.
    if (errno == ENOENT) return 0;
    const int err = errno;
    log_message(LOG_LEVEL_ERROR, "Could not open the destination to delete in it: %s", errno_text(err).c_str());
    impl_->report.not_deleted(".", err);
    return 1;
  }
  // Whatever the walk removes, no remembered directory may outlive it.
  impl_->forget_cached_locked();
  return store_delete_walk(root, index, in_flight, spared, &impl_->report, dry_run);
}

namespace {

// A refusal or failure is logged and told in the report, in one place each.
void log_refused(Report &report, const char *what, std::string_view path) {
  log_message(LOG_LEVEL_ERROR, "%s: %s", what, resolve_shown(path).c_str());
  report.not_written(path, report_reason(what));
}

void log_failed(Report &report, const char *what, std::string_view path, int err) {
  log_message(LOG_LEVEL_ERROR, "%s %s: %s", what, resolve_shown(path).c_str(), errno_text(err).c_str());
  report.not_written(path, err);
}

void warn_entry(const char *what, std::string_view path) {
  const int err = errno;
  log_message(LOG_LEVEL_WARNING, "Failed to %s %s: %s", what, resolve_shown(path).c_str(), errno_text(err).c_str());
}

bool refuse_time(Report &report, const FileMetadata &m, std::string_view path) {
  log_message(LOG_LEVEL_ERROR, "Not written, its modification time (%lld s, %lld ns) cannot be stored: %s",
              static_cast<long long>(m.mtime_sec), static_cast<long long>(m.mtime_nsec), resolve_shown(path).c_str());
  report.not_written(path, REASON_TIME);
  return false;
}

void mtime_only(const FileMetadata &m, timespec *times) {
  times[0].tv_sec = 0;
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(m.mtime_sec);
  times[1].tv_nsec = static_cast<long>(m.mtime_nsec);
}

// Whether the link name in dir holds exactly target.
bool link_holds(int dir, const std::string &name, std::string_view target) {
  char buf[PATH_MAX];
  const ssize_t n = ::readlinkat(dir, name.c_str(), buf, sizeof buf);
  return n >= 0 && static_cast<std::size_t>(n) < sizeof buf &&
         std::string_view(buf, static_cast<std::size_t>(n)) == target;
}

// A link's own owner and mtime, never those of what it names.
void link_metadata(int dir, const std::string &name, const FileMetadata &m, std::string_view path) {
  if (::fchownat(dir, name.c_str(), m.uid, m.gid, AT_SYMLINK_NOFOLLOW) != 0) warn_entry("chown", path);
  timespec times[2];
  mtime_only(m, times);
  if (::utimensat(dir, name.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) warn_entry("set timestamps on", path);
}

std::size_t depth_of(const std::string &key) {
  return static_cast<std::size_t>(std::count(key.begin(), key.end(), '/'));
}

}  // namespace

// The parent of an entry about to be made at received, once no file
// pending for the committer lies at it or above it. False, logged, when
// nothing may be made there.
bool Store::Impl::entry_parent(std::string_view received, DirRef *dir, std::string *name) {
  Resolve r;
  {
    std::unique_lock<std::mutex> held(lock);
    if (path_is_safe(received)) {
      wait_pending_locked(held, received, true);
      wait_pending_locked(held, received, false);
    }
    r = parent_of_locked(received, true, dir, name);
  }
  switch (r) {
    case Resolve::Ok:
      return true;
    case Resolve::Link:
      log_refused(report, "Not written, a link is in the way", received);
      return false;
    case Resolve::Unsafe:
      log_refused(report, "Refusing unsafe path", received);
      return false;
    default:
      log_failed(report, "Could not create directory for", received, errno);
      return false;
  }
}

// The parent of a link's entry, with what stands at its name now in *old
// (st_mode 0 for nothing); a directory in the way is refused by name,
// unless it is empty: the source turned it into a link, and a pass that
// deleted its contents lets the mirror come right.
bool Store::Impl::link_parent(std::string_view received, DirRef *dir, std::string *name, struct stat *old) {
  if (!entry_parent(received, dir, name)) return false;
  if (::fstatat(dir->fd, name->c_str(), old, AT_SYMLINK_NOFOLLOW) != 0) {
    old->st_mode = 0;
    return true;
  }
  if (S_ISDIR(old->st_mode) &&
      (::unlinkat(dir->fd, name->c_str(), AT_REMOVEDIR) == 0 || clear_directory(dir->fd, *name))) {
    forget_cached();
    old->st_mode = 0;
    return true;
  }
  if (S_ISDIR(old->st_mode)) {
    log_refused(report, "Not written, a directory is in the way", received);
    return false;
  }
  return true;
}

// Under a file or link in the way at name, a new directory swapped in for
// it in one step, the old entry then removed.
bool Store::Impl::swap_in_directory(int dir, const std::string &name, mode_t mode, std::string_view path) {
  const std::string t =
      make_temporary(dir, name, [&](const std::string &t) { return ::mkdirat(dir, t.c_str(), mode) == 0; });
  if (t.empty()) {
    log_failed(report, "Could not make the directory", path, errno);
    return false;
  }
  if (::renameat2(dir, t.c_str(), dir, name.c_str(), RENAME_EXCHANGE) != 0) {
    const int err = errno;
    ::unlinkat(dir, t.c_str(), AT_REMOVEDIR);
    log_failed(report, "Not written, could not replace what is in the way of the directory", path, err);
    return false;
  }
  // The temporary name now holds what was in the way.
  if (::unlinkat(dir, t.c_str(), 0) != 0) warn_entry("remove what was in the way of", path);
  return true;
}

bool Store::Impl::make_directory(std::string_view received, const FileMetadata *m) {
  std::string path = path_normalize(received);
  if (!path.empty() && path.front() == '/') path.erase(0, 1);
  if (path.empty()) {
    log_refused(report, "Refusing a directory entry for the root itself", received);
    return false;
  }
  if (m && !metadata_mtime_valid(*m)) return refuse_time(report, *m, received);
  DirRef dir;
  std::string name;
  if (!entry_parent(path, &dir, &name)) return false;
  // Its owner keeps every right on it until its contents are in place.
  const mode_t mode = m ? static_cast<mode_t>((m->mode & 07777) | S_IRWXU) : 0777;
  if (::mkdirat(dir.fd, name.c_str(), mode) != 0) {
    const int err = errno;
    struct stat old;
    if (err != EEXIST || ::fstatat(dir.fd, name.c_str(), &old, AT_SYMLINK_NOFOLLOW) != 0) {
      log_failed(report, "Could not make the directory", received, err);
      return false;
    }
    if (!S_ISDIR(old.st_mode) && !swap_in_directory(dir.fd, name, mode, received)) return false;
  }
  if (!m) return true;
  UniqueFd d(::openat(dir.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (d.get() < 0) {
    log_failed(report, "Could not open the directory", received, errno);
    return false;
  }
  // Owner first: chown clears the set-id bits that the mode then sets.
  if (::fchown(d.get(), m->uid, m->gid) != 0) warn_entry("chown", received);
  if (::fchmod(d.get(), mode) != 0) warn_entry("chmod", received);
  dir_times.push_back(DirTime{resolve_key(path), *m});
  return true;
}

bool Store::Impl::make_symlink(std::string_view received, std::string_view target, const FileMetadata *m) {
  if (target.empty() || target.find('\0') != std::string_view::npos) {
    log_refused(report, "Refusing a link whose target is empty or holds a NUL byte", received);
    return false;
  }
  if (m && !metadata_mtime_valid(*m)) return refuse_time(report, *m, received);
  DirRef dir;
  std::string name;
  struct stat old;
  if (!link_parent(received, &dir, &name, &old)) return false;
  if (S_ISLNK(old.st_mode) && link_holds(dir.fd, name, target)) {
    if (m) link_metadata(dir.fd, name, *m, received);
    return true;
  }
  const std::string text(target);
  const std::string t = make_temporary(
      dir.fd, name, [&](const std::string &t) { return ::symlinkat(text.c_str(), dir.fd, t.c_str()) == 0; });
  if (t.empty()) {
    log_failed(report, "Could not make the link", received, errno);
    return false;
  }
  if (m) link_metadata(dir.fd, t, *m, received);
  if (::renameat(dir.fd, t.c_str(), dir.fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd, t.c_str(), 0);
    log_failed(report, "Could not put in place the link", received, err);
    return false;
  }
  return true;
}

bool Store::Impl::make_hardlink(std::string_view received, std::string_view first) {
  const auto refuse = [&](const char *why) {
    log_message(LOG_LEVEL_ERROR, "Refusing a hard link %s -> %s: %s", resolve_shown(received).c_str(),
                resolve_shown(first).c_str(), why);
    return false;
  };
  std::string first_dir, first_name;
  if (!resolve_split(first, &first_dir, &first_name)) return refuse("its first name is no path beneath the root");
  const std::string key = resolve_key(first);
  DirRef from;
  Resolve r;
  {
    std::unique_lock<std::mutex> held(lock);
    wait_pending_locked(held, first, false);
    if (sources.find(key) == sources.end()) {
      held.unlock();
      return refuse("its first name is no file this transfer wrote");
    }
    r = parent_of_locked(first, false, &from, &first_name);
  }
  struct stat src;
  if (r != Resolve::Ok || ::fstatat(from.fd, first_name.c_str(), &src, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(src.st_mode))
    return refuse("its first name is no longer a regular file");
  DirRef dir;
  std::string name;
  struct stat old;
  if (!link_parent(received, &dir, &name, &old)) return false;
  if (old.st_mode != 0 && old.st_dev == src.st_dev && old.st_ino == src.st_ino) return true;
  const std::string t = make_temporary(dir.fd, name, [&](const std::string &t) {
    return ::linkat(from.fd, first_name.c_str(), dir.fd, t.c_str(), 0) == 0;
  });
  if (t.empty()) {
    log_failed(report, "Could not make the hard link", received, errno);
    return false;
  }
  if (::renameat(dir.fd, t.c_str(), dir.fd, name.c_str()) != 0) {
    const int err = errno;
    ::unlinkat(dir.fd, t.c_str(), 0);
    log_failed(report, "Could not put in place the hard link", received, err);
    return false;
  }
  // A rename between two names of one file leaves both.
  ::unlinkat(dir.fd, t.c_str(), 0);
  return true;
}

std::optional<UniqueFd> Store::Impl::open_for_update(std::string_view received, const char *missing, bool *readable) {
  DirRef dir;
  std::string name;
  Resolve r;
  {
    std::unique_lock<std::mutex> held(lock);
    wait_pending_locked(held, received, false);
    r = parent_of_locked(received, false, &dir, &name);
  }
  switch (r) {
    case Resolve::Ok:
      break;
    case Resolve::Link:
      log_refused(report, "Not updated, a link is in the way", received);
      return std::nullopt;
    case Resolve::Unsafe:
      log_refused(report, "Refusing unsafe path", received);
      return std::nullopt;
    case Resolve::Error:
      log_failed(report, "Could not update", received, errno);
      return std::nullopt;
    default:
      log_refused(report, missing, received);
      return std::nullopt;
  }
  UniqueFd fd(::openat(dir.fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  *readable = fd.get() >= 0;
  if (!*readable && errno == EACCES) fd = UniqueFd(::openat(dir.fd, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  return fd;
}

bool Store::Impl::apply_metadata(std::string_view received, const FileMetadata &m) {
  if (!metadata_mtime_valid(m)) return refuse_time(report, m, received);
  bool readable = false;
  std::optional<UniqueFd> opened = open_for_update(received, "Not updated, no regular file is there", &readable);
  if (!opened) return false;
  UniqueFd fd = std::move(*opened);
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    log_refused(report, "Not updated, no regular file is there", received);
    return false;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  timespec times[2];
  mtime_only(m, times);
  // Owner first: chown clears the set-id bits that the mode then sets.
  if (::fchownat(fd.get(), "", m.uid, m.gid, AT_EMPTY_PATH) != 0) warn_entry("chown", received);
  const mode_t mode = static_cast<mode_t>(m.mode & 07777);
  if ((readable ? ::fchmod(fd.get(), mode) : ::chmod(self.c_str(), mode)) != 0) warn_entry("chmod", received);
  const int set = readable ? ::futimens(fd.get(), times) : ::utimensat(AT_FDCWD, self.c_str(), times, 0);
  if (set != 0) {
    if (errno == EINVAL || errno == EOVERFLOW || errno == ERANGE) return refuse_time(report, m, received);
    warn_entry("set timestamps on", received);
  }
  return true;
}

bool Store::Impl::apply_xattrs(std::string_view received, const XattrList &list) {
  bool readable = false;
  std::optional<UniqueFd> opened = open_for_update(received, "Not updated, no file or directory is there", &readable);
  if (!opened) return false;
  UniqueFd fd = std::move(*opened);
  std::string proc;
  if (fd.get() >= 0 && !readable) proc = "/proc/self/fd/" + std::to_string(fd.get());
  struct stat st;
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !(S_ISREG(st.st_mode) || S_ISDIR(st.st_mode))) {
    log_refused(report, "Not updated, no file or directory is there", received);
    return false;
  }
  // The attributes are the inode's: a file with other names, perhaps
  // outside the root, is changed only when this transfer wrote it, or
  // left as it is when it already has them.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    bool wrote = false;
    {
      std::lock_guard<std::mutex> g(lock);
      wrote = sources.find(resolve_key(received)) != sources.end();
    }
    if (!wrote) {
      const bool privileged = xattr_privileged();
      std::optional<XattrList> now =
          xattr_read("/proc/self/fd/" + std::to_string(fd.get()), true, privileged, received);
      XattrList wanted;
      for (const Xattr &x : list)
        if (xattr_handled(x.name, privileged)) wanted.push_back(x);
      std::sort(wanted.begin(), wanted.end(), [](const Xattr &a, const Xattr &b) { return a.name < b.name; });
      if (now && *now == wanted) return true;
      log_refused(report, "Not updated, it has names this transfer did not write", received);
      return false;
    }
  }
  std::string cause;
  if (!xattr_apply(fd.get(), proc, list, xattr_privileged(), &cause))
    log_message(LOG_LEVEL_WARNING, "%s: %s", cause.c_str(), resolve_shown(received).c_str());
  return true;
}

bool Store::apply_xattrs(std::string_view received, const XattrList &list) {
  try {
    return impl_->apply_xattrs(received, list);
  } catch (const std::bad_alloc &) {
    log_refused(impl_->report, "Could not allocate the attributes entry", received);
    return false;
  }
}

bool Store::apply_metadata(std::string_view received, const FileMetadata &m) {
  try {
    return impl_->apply_metadata(received, m);
  } catch (const std::bad_alloc &) {
    log_refused(impl_->report, "Could not allocate the metadata entry", received);
    return false;
  }
}

bool Store::make_directory(std::string_view received, const FileMetadata *m) {
  try {
    return impl_->make_directory(received, m);
  } catch (const std::bad_alloc &) {
    log_refused(impl_->report, "Could not allocate the directory entry", received);
    return false;
  }
}

bool Store::make_symlink(std::string_view received, std::string_view target, const FileMetadata *m) {
  try {
    return impl_->make_symlink(received, target, m);
  } catch (const std::bad_alloc &) {
    log_refused(impl_->report, "Could not allocate the link entry", received);
    return false;
  }
}

bool Store::make_hardlink(std::string_view received, std::string_view first) {
  try {
    return impl_->make_hardlink(received, first);
  } catch (const std::bad_alloc &) {
    log_refused(impl_->report, "Could not allocate the hard link entry", received);
    return false;
  }
}

void Store::track_hard_link_sources() {
  std::lock_guard<std::mutex> g(impl_->lock);
  impl_->track_sources = true;
}

std::size_t Store::finish_directories() {
  std::vector<Impl::DirTime> times = std::move(impl_->dir_times);
  impl_->dir_times.clear();
  // A directory's own time goes last among those of its subtree: setting
  // a child's changes nothing in the parent, but making one would.
  std::sort(times.begin(), times.end(),
            [](const Impl::DirTime &a, const Impl::DirTime &b) { return depth_of(a.key) > depth_of(b.key); });
  std::size_t failed = 0;
  for (const Impl::DirTime &t : times) {
    DirRef parent;
    std::string name;
    Resolve r;
    {
      std::lock_guard<std::mutex> g(impl_->lock);
      r = impl_->parent_of_locked(t.key, false, &parent, &name);
    }
    UniqueFd d;
    if (r == Resolve::Ok) d.reset(::openat(parent.fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    timespec times2[2];
    mtime_only(t.m, times2);
    if (d.get() < 0 || ::fchmod(d.get(), static_cast<mode_t>(t.m.mode & 07777)) != 0 ||
        ::futimens(d.get(), times2) != 0) {
      log_failed(impl_->report, "Could not set the mode and time of the directory", t.key,
                 r == Resolve::Ok ? errno : ENOTDIR);
      ++failed;
    }
  }
  return failed;
}

void Store::set_committer(std::unique_ptr<ReceiverPipeline> pipeline) {
  impl_->committer = std::move(pipeline);
  // Only worth a thread where placing already has one.
  if (impl_->committer && !impl_->options.named_temporaries && !impl_->ahead) impl_->ahead = UnnamedAhead::start();
}

std::size_t Store::settle() { return impl_->committer ? impl_->committer->settle() : 0; }

std::uint64_t Store::files_placed() const { return impl_->placed_files.load(std::memory_order_relaxed); }

Report &Store::report() { return impl_->report; }

std::uint64_t Store::bytes_placed() const { return impl_->placed_bytes.load(std::memory_order_relaxed); }

bool store_read_at(int fd, void *buf, std::size_t n, std::uint64_t offset) {
  auto *p = static_cast<std::uint8_t *>(buf);
  while (n > 0) {
    ssize_t r = ::pread(fd, p, n, static_cast<off_t>(offset));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<std::size_t>(r);
    offset += static_cast<std::uint64_t>(r);
  }
  return true;
}

std::unique_ptr<DeltaSignature> store_signature(int fd, std::uint64_t size, std::uint32_t block_size) {
  std::unique_ptr<SignatureBuilder> builder = SignatureBuilder::create(size, block_size);
  if (!builder) return nullptr;
  const std::size_t piece = static_cast<std::size_t>(std::min<std::uint64_t>(size, PAYLOAD_PIECE));
  Bytes buf = bytes_alloc(piece);
  if (!buf) return nullptr;
  for (std::uint64_t off = 0; off < size;) {
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(piece, size - off));
    if (!store_read_at(fd, buf.get(), n, off) || !builder->feed(buf.get(), n)) return nullptr;
    off += n;
  }
  return builder->finish();
}

}  // namespace tarnwell
