// Path and pattern helpers shared by both programs.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <string>
#include <string_view>

namespace tarnwell {

// Owns a descriptor and closes it on every way out of a scope.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
  UniqueFd &operator=(UniqueFd &&other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd &) = delete;
  UniqueFd &operator=(const UniqueFd &) = delete;
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

// Writes all n bytes to a file descriptor, retrying after a signal. False
// with errno set (EIO for a write that moved nothing) otherwise.
bool write_fd_all(int fd, const void *p, std::size_t n);

// Joins two pieces with one '/': one trailing '/' of a and one leading '/'
// of b are dropped. An empty a gives b; an empty b gives a.
std::string path_cat(std::string_view a, std::string_view b);

// The one normal form of a path: names joined by single '/', without "."
// components and without a trailing '/'; an absolute path keeps one leading
// '/'. ".." components are kept as they are. "" for a relative path that
// names nothing more than its start ("", ".", "./"), "/" for the root.
std::string path_normalize(std::string_view path);

// Where a path received from a peer lands under root: the path less one
// leading '/', joined to root. With an empty root the result is relative to
// the working directory, never absolute. Every receiver-side mapping uses this.
std::string path_under_root(std::string_view root, std::string_view received);

// False for a received path that must not be used: a ".." component (after
// dropping one leading '/') or an embedded NUL byte.
bool path_is_safe(std::string_view received);

// Creates path and its missing parents with mode 0755; perror on failure.
bool mkdir_r(const char *path);

// Whole-string match; '*' and '?' never match '/'. Costs at most the pattern's
// length times the string's, however many stars the pattern has.
bool glob_match(const char *pattern, const char *str);

}  // namespace tarnwell
