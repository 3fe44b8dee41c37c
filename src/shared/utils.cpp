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

std::string path_normalize(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  const bool absolute = !path.empty() && path.front() == '/';
  if (absolute) out.push_back('/');
  while (!path.empty()) {
    const std::size_t slash = path.find('/');
    const std::string_view part = path.substr(0, slash);
    if (!part.empty() && part != ".") {
      if (!out.empty() && out.back() != '/') out.push_back('/');
      out.append(part);
    }
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return out;
}

std::string path_under_root(std::string_view root, std::string_view received) {
  if (!received.empty() && received.front() == '/') received.remove_prefix(1);
  // With no root to join to, a second '/' would make the result absolute.
  if (root.empty())
    while (!received.empty() && received.front() == '/') received.remove_prefix(1);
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
        // The report is about what mkdir met, not about the second look.
        const int err = errno;
        bool raced = err == EEXIST && ::stat(prefix.c_str(), &st) == 0;
        if (!raced) {
          errno = err == EEXIST ? ENOTDIR : err;
          std::perror("Could not create directory");
          return false;
        }
      }
    }
    start = end + 1;
  }
  return true;
}

// Neither '*' nor '?' matches '/', so each '/' of the string pairs with a
// '/' of the pattern and what lies before it is settled once they meet.
// Within such a piece only the last star ever needs to take more, which
// keeps the cost to pattern length times string length, whatever the
// number of stars.
bool glob_match(const char *pattern, const char *str) {
  if (!pattern || !str) return false;
  const char *p = pattern;
  const char *s = str;
  const char *after_star = nullptr;  // the pattern just after the last star
  const char *star_end = nullptr;    // where that star's run ends for now
  for (;;) {
    if (*p == '*') {
      after_star = ++p;
      star_end = s;
      continue;
    }
    bool same;
    if (*s == '\0') {
      if (*p == '\0') return true;
      same = false;
    } else if (*p == '\0') {
      same = false;
    } else {
      same = *p == '?' ? *s != '/' : *p == *s;
    }
    if (same) {
      if (*s == '/') after_star = nullptr;
      ++p;
      ++s;
      continue;
    }
    // Let the last star take one more character, if it may.
    if (!after_star || *star_end == '\0' || *star_end == '/') return false;
    p = after_star;
    s = ++star_end;
  }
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
