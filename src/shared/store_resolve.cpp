/*
 * Turns paths beneath a root into O_PATH directory descriptors without following links below it.
 * Text is normalised and split first; resolve_dir then asks the kernel for the whole path at once
 * and falls back to walk, which opens one component at a time through step_into. The child, parent
 * and list functions let a caller go down and up a tree one level at a time. Failures are told
 * through errno, which must therefore survive any cleanup.
 */
#include "store_resolve.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <new>

#include "log.hpp"

namespace tarnwell {

namespace {

// Bounds the tries after EAGAIN, so that constant renames cannot hold a lookup for ever; after the
// last one resolve_dir walks instead.
constexpr unsigned RESOLVE_RETRIES = 8;

long sys_openat2(int dirfd, const char *path, std::uint64_t flags, std::uint64_t resolve) {
  // The braces zero the mode as well, which openat2 requires when nothing is created.
  open_how how{};
  how.flags = flags;
  how.resolve = resolve;
  return ::syscall(SYS_openat2, dirfd, path, &how, sizeof how);
}

// The names of a path in normal form, in order.
std::vector<std::string> names_of(std::string_view normal) {
  std::vector<std::string> out;
  while (!normal.empty()) {
    const std::size_t slash = normal.find('/');
    // Empty names are skipped: "a//b/" gives a and b.
    if (slash != 0) out.emplace_back(normal.substr(0, slash));
    if (slash == std::string_view::npos) break;
    normal.remove_prefix(slash + 1);
  }
  return out;
}

// The normal form of a path beneath the root: without its leading '/'.
std::string relative_normal(std::string_view path) {
  std::string out = path_normalize(path);
  if (!out.empty() && out.front() == '/') out.erase(0, 1);
  return out;
}

// Opens one directory below dir, never through a link, making it first
// when asked (and noting it in *made, when given).
Resolve step_into(int dir, const std::string &part, bool create, UniqueFd *out, std::vector<MadeDir> *made) {
  // The second round opens what the first one made, or what another process made in between
  // (EEXIST).
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(dir, part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) {
      out->reset(fd);
      return Resolve::Ok;
    }
    if (errno == ENOENT) {
      if (!create) return Resolve::Missing;
      if (::mkdirat(dir, part.c_str(), 0755) == 0) {
        if (made) {
          try {
            // The parent is duplicated because the walk closes its own descriptor of it as it
            // moves on.
            made->push_back({UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), part});
          } catch (const std::bad_alloc &) {
            // Only the tidying of a failed file is lost.
          }
        }
      } else if (errno != EEXIST) {
        return Resolve::Error;
      }
      continue;
    }
    // With O_DIRECTORY and O_NOFOLLOW together a link may fail as ENOTDIR too, so only a look at
    // the entry tells a link from a file. errno is set again since that look may have changed it.
    if (errno == ENOTDIR || errno == ELOOP) {
      struct stat st;
      if (::fstatat(dir, part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) return Resolve::Link;
      errno = ENOTDIR;
      return Resolve::NotDir;
    }
    return Resolve::Error;
  }
  return Resolve::Error;
}

// Walks the names from dir one at a time, the way taken where the kernel
// resolves no path beneath a descriptor, and to make what is missing.
Resolve walk(int dir, const std::vector<std::string> &parts, bool create, UniqueFd *out, std::vector<MadeDir> *made) {
  int at = dir;
  for (const std::string &part : parts) {
    // at borrows the descriptor held by *out, so the next directory must be open before it
    // replaces that one.
    UniqueFd next;
    Resolve r = step_into(at, part, create, &next, made);
    if (r != Resolve::Ok) return r;
    *out = std::move(next);
    at = out->get();
  }
  // No names means dir itself: it is opened anew, so that the caller owns a descriptor separate
  // from dir.
  if (out->get() < 0) {
    out->reset(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (out->get() < 0) return Resolve::Error;
  }
  return Resolve::Ok;
}

}  // namespace

bool resolve_split(std::string_view received, std::string *dir, std::string *name) {
  if (!path_is_safe(received)) return false;
  // The final name as sent: "dir/" or "a/." names no file.
  const std::size_t slash = received.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? received : received.substr(slash + 1);
  if (last.empty() || last == "." || last == "..") return false;
  name->assign(last);
  *dir = relative_normal(slash == std::string_view::npos ? std::string_view() : received.substr(0, slash));
  return true;
}

std::string resolve_key(std::string_view received) { return relative_normal(received); }

bool resolve_destination(std::string_view destination, std::vector<std::string> *parts) {
  parts->clear();
  // Names act as a stack: a, .., b leaves b, while a, .., .. finds it empty at the second ".." and
  // is refused.
  for (std::string &part : names_of(relative_normal(destination))) {
    if (part != "..") {
      parts->push_back(std::move(part));
    } else if (parts->empty()) {
      return false;
    } else {
      parts->pop_back();
    }
  }
  return true;
}

UniqueFd resolve_server_root(const std::string &path) {
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

UniqueFd resolve_root(int base, const std::vector<std::string> &parts, const std::string &destination, bool create) {
  // parts count only with a base, destination only without one.
  if (base >= 0) {
    UniqueFd out;
    if (walk(base, parts, create, &out, nullptr) != Resolve::Ok) return UniqueFd();
    return out;
  }
  const std::string path = destination.empty() ? std::string(".") : destination;
  int fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  // Only a missing path is made; any other error, such as a file in the way, is returned as it
  // stands.
  if (fd < 0 && errno == ENOENT && create) {
    if (!mkdir_r(path.c_str())) return UniqueFd();
    fd = ::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  }
  return UniqueFd(fd);
}

Resolve resolve_dir(int root, std::string_view rel, bool create, bool *no_openat2, UniqueFd *out,
                    std::vector<MadeDir> *made) {
  if (!*no_openat2) {
    // An empty path would fail with ENOENT, so the root is asked for as ".".
    const std::string rel_s(rel.empty() ? std::string_view(".") : rel);
    for (unsigned attempt = 0; attempt < RESOLVE_RETRIES; ++attempt) {
      long fd = sys_openat2(root, rel_s.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC,
                            RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
      if (fd >= 0) {
        out->reset(static_cast<int>(fd));
        return Resolve::Ok;
      }
      // A rename somewhere during the lookup: the kernel asks for another try.
      if (errno == EAGAIN) continue;
      break;
    }
    // What falls through to the walk is a missing openat2, ENOENT with create set, ENOTDIR, and
    // EAGAIN on the last try. The flag belongs to the caller, so later calls given the same one
    // skip the system call.
    if (errno == ENOSYS) {
      *no_openat2 = true;
    } else if (errno == ELOOP || errno == EXDEV) {
      return Resolve::Link;
    } else if (errno != ENOENT && errno != ENOTDIR && errno != EAGAIN) {
      return Resolve::Error;
    } else if (errno == ENOENT && !create) {
      return Resolve::Missing;
    }
  }
  // Missing parents are made, and every other case told apart, one
  // component at a time.
  return walk(root, names_of(rel), create, out, made);
}

UniqueFd resolve_child(int dir, const std::string &name) {
  return UniqueFd(::openat(dir, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

UniqueFd resolve_parent(int dir, dev_t dev, ino_t ino) {
  UniqueFd up(::openat(dir, "..", O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (up.get() < 0) return up;
  struct stat st;
  if (::fstat(up.get(), &st) != 0) return UniqueFd();
  // Both are compared because an inode number is unique only within its filesystem.
  if (st.st_dev != dev || st.st_ino != ino) {
    errno = ESTALE;
    return UniqueFd();
  }
  return up;
}

bool resolve_list(int dir, std::vector<std::string> *names) {
  names->clear();
  // An O_PATH descriptor cannot be read, so the directory is opened again for listing. Once
  // fdopendir succeeds, the stream owns list_fd and closedir closes it.
  int list_fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (list_fd < 0) return false;
  DIR *d = ::fdopendir(list_fd);
  if (!d) {
    const int err = errno;
    ::close(list_fd);
    errno = err;
    return false;
  }
  bool ok = true;
  try {
    for (;;) {
      // readdir returns null at the end and on failure alike; only an errno cleared beforehand
      // tells them apart.
      errno = 0;
      dirent *e = ::readdir(d);
      if (!e) {
        ok = errno == 0;
        break;
      }
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) names->emplace_back(e->d_name);
    }
  } catch (const std::bad_alloc &) {
    errno = ENOMEM;
    ok = false;
  }
  // closedir may overwrite the errno the caller is promised. On failure names may hold part of the
  // listing.
  const int err = errno;
  ::closedir(d);
  errno = err;
  return ok;
}

std::string resolve_shown(std::string_view name) noexcept {
  try {
    return escape_name(name);
  } catch (const std::bad_alloc &) {
    return std::string();
  }
}

}  // namespace tarnwell
