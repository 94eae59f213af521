#pragma once

// For tests: an unlinked temporary file for a logger output to write to, read back whole.

#include <stdlib.h>
#include <unistd.h>

#include <string>

namespace vorrel::log {

class FileSink {
 public:
  FileSink() {
    char path[] = "/tmp/vorrel-log-test-XXXXXX";
    fd_ = ::mkstemp(path);
    ::unlink(path);
  }
  ~FileSink() { ::close(fd_); }
  FileSink(const FileSink&) = delete;
  FileSink& operator=(const FileSink&) = delete;

  int fd() const { return fd_; }

  // Everything written since the last call; the file is emptied.
  std::string Take() {
    std::string out;
    char buf[4096];
    ssize_t n;
    off_t pos = 0;
    while ((n = ::pread(fd_, buf, sizeof buf, pos)) > 0) {
      out.append(buf, static_cast<size_t>(n));
      pos += n;
    }
    (void)::ftruncate(fd_, 0);
    ::lseek(fd_, 0, SEEK_SET);
    return out;
  }

 private:
  int fd_ = -1;
};

}  // namespace vorrel::log
