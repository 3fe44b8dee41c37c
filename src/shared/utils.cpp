#include "utils.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace tarnwell {

std::string path_cat(std::string_view a, std::string_view b) {
  if (a.empty()) return std::string(b);
  if (b.empty()) return std::string(a);
  if (a.back() == '/') a.remove_suffix(1);
  if (b.front() == '/') b.remove_prefix(1);
  std::string r;
  r.reserve(a.size() + 1 + b.size());
  r.append(a).push_back('/');
  r.append(b);
  return r;
}

std::string path_under_root(std::string_view root, std::string_view received) {
  if (!received.empty() && received.front() == '/') received.remove_prefix(1);
  return path_cat(root, received);
}

bool path_is_safe(std::string_view received) {
  if (received.find('\0') != std::string_view::npos) return false;
  if (!received.empty() && received.front() == '/') received.remove_prefix(1);
  std::size_t start = 0;
  while (start <= received.size()) {
    std::size_t end = received.find('/', start);
    if (end == std::string_view::npos) end = received.size();
    if (received.substr(start, end - start) == "..") return false;
    start = end + 1;
  }
  return true;
}

bool mkdir_r(const char *path) {
  std::string_view p(path);
  std::string prefix = (!p.empty() && p.front() == '/') ? "/" : "";
  std::size_t start = 0;
  while (start < p.size()) {
    std::size_t end = p.find('/', start);
    if (end == std::string_view::npos) end = p.size();
    if (end > start) {
      prefix.append(p.substr(start, end - start)).push_back('/');
      struct stat st;
      if (::stat(prefix.c_str(), &st) != 0 && ::mkdir(prefix.c_str(), 0755) != 0) {
        // Another writer may have made it meanwhile; a file in the way is still an error.
        bool raced = errno == EEXIST && ::stat(prefix.c_str(), &st) == 0;
        if (!raced) {
          if (errno == EEXIST) errno = ENOTDIR;
          std::perror("Could not create directory");
          return false;
        }
      }
    }
    start = end + 1;
  }
  return true;
}

namespace {
bool glob_at(const char *p, const char *s) {
  for (;;) {
    if (*p == '\0') return *s == '\0';
    if (*p == '*') {
      ++p;
      // Try every split of the star's run; it never spans a '/'.
      for (const char *t = s;; ++t) {
        if (glob_at(p, t)) return true;
        if (*t == '\0' || *t == '/') return false;
      }
    }
    if (*s == '\0') return false;
    if (*p == '?') {
      if (*s == '/') return false;
    } else if (*p != *s) {
      return false;
    }
    ++p;
    ++s;
  }
}
}  // namespace

bool glob_match(const char *pattern, const char *str) {
  if (!pattern || !str) return false;
  return glob_at(pattern, str);
}

bool write_fd_all(int fd, const void *data, std::size_t n) {
  const auto *p = static_cast<const unsigned char *>(data);
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      if (w == 0) errno = EIO;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace tarnwell
