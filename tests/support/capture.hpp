// Captures what the process writes to a descriptor (standard error by
// default) while the object lives.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

namespace tarnwell::test {

class CaptureFd {
 public:
  explicit CaptureFd(int fd = STDERR_FILENO) : fd_(fd) {
    std::fflush(nullptr);
    saved_ = ::dup(fd_);
    file_ = std::tmpfile();
    if (file_) ::dup2(::fileno(file_), fd_);
  }
  ~CaptureFd() { finish(); }
  CaptureFd(const CaptureFd &) = delete;
  CaptureFd &operator=(const CaptureFd &) = delete;

  // Restores the descriptor and returns everything written meanwhile.
  std::string finish() {
    if (saved_ < 0) return text_;
    std::fflush(nullptr);
    ::dup2(saved_, fd_);
    ::close(saved_);
    saved_ = -1;
    if (file_) {
      std::rewind(file_);
      char buf[4096];
      std::size_t n;
      while ((n = std::fread(buf, 1, sizeof buf, file_)) > 0) text_.append(buf, n);
      std::fclose(file_);
      file_ = nullptr;
    }
    return text_;
  }

 private:
  int fd_;
  int saved_ = -1;
  std::FILE *file_ = nullptr;
  std::string text_;
};

}  // namespace tarnwell::test
