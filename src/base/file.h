#pragma once

// Reading a file that the operator or a peer named (a configuration file, a PEM file, a file
// a peer fetches): regular files only, bounded in size.

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/fd.h"
#include "base/result.h"

namespace vorrel {

// A regular file open for reading in pieces, at most a given number of bytes. A pipe or a
// device under a file's name must neither stall the reader nor flood its memory, so the open
// never waits for a FIFO's writer, anything but a regular file is refused before the first
// read, and reading stops at the bound. Errors name the path: "open PATH: no such file or
// directory", "read PATH: is a directory", "read PATH: not a regular file" (a FIFO, a device,
// ...), "read PATH: larger than N MiB" (or "N bytes" for a bound that is not whole MiB).
// A value owned by one thread at a time; moves but does not copy.
class RegularFile {
 public:
  // Opens `path` (following symbolic links, as any open does). A file already larger than
  // `max_bytes` fails here, before anything is read.
  static Result<RegularFile> Open(const std::string& path, uint64_t max_bytes);

  const std::string& path() const { return path_; }
  // The file as it was when opened.
  const struct stat& stat() const { return st_; }
  // The open descriptor, for readers by offset (pread) that share one open file among
  // threads; Read's bound does not apply to them.
  int fd() const { return fd_.get(); }

  // Reads at most `size` bytes into `buf`; 0 at the end of the file. Fails once more than the
  // bound has been read (a file that grew since it was opened).
  Result<size_t> Read(char* buf, size_t size);

 private:
  RegularFile(std::string path, UniqueFd fd, const struct stat& st, uint64_t max_bytes)
      : path_(std::move(path)), fd_(std::move(fd)), st_(st), max_bytes_(max_bytes) {}

  std::string path_;
  UniqueFd fd_;
  struct stat st_;
  uint64_t max_bytes_;
  uint64_t read_ = 0;
};

// The whole contents of the regular file at `path`, at most `max_mib` MiB, read through
// RegularFile and failing as it does.
Result<std::string> ReadRegularFile(const std::string& path, size_t max_mib);

// Everything left to read on the open descriptor `fd` (standard input, a pipe), at most
// `max_mib` MiB, with the same texts as above naming `name` in place of the path.
Result<std::string> ReadStream(int fd, const std::string& name, size_t max_mib);

}  // namespace vorrel
