#pragma once

// Reading a file for a peer: a regular file only, bounded in size, in pieces small enough for
// one record each, with the SHA-256 of exactly the bytes handed out. Built on base/file.h's
// RegularFile, so a FIFO, a device or a folder fails at once and never stalls the caller.
//
// Errors name the path: "open PATH: path is not absolute" (and the other path checks of
// CheckPath), then RegularFile's "open PATH: ...", "read PATH: not a regular file", "read
// PATH: larger than N MiB".
//
// Thread-safety: a FileGet belongs to one thread.

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/file.h"
#include "base/result.h"
#include "tls/sha256.h"

namespace vorrel::files {

// The bound when the peer gives none.
inline constexpr uint64_t kDefaultMaxGetSize = uint64_t{64} << 20;
// The most content bytes in one piece.
inline constexpr size_t kGetChunkSize = 32 * 1024;

// The file as it was when opened.
struct FileFacts {
  uint64_t size = 0;
  // Permission, set-id and sticky bits.
  uint32_t mode = 0;
  uint32_t uid = 0;
  uint32_t gid = 0;
  // Empty where the ID has no name on this host.
  std::string owner;
  std::string group;
  int64_t mtime_ns = 0;
};

class FileGet {
 public:
  // Opens `path`, a file of at most `max_size` bytes (kDefaultMaxGetSize for 0).
  static Result<std::unique_ptr<FileGet>> Open(const std::string& path, uint64_t max_size);
  FileGet(const FileGet&) = delete;
  FileGet& operator=(const FileGet&) = delete;

  const FileFacts& facts() const { return facts_; }

  // The next piece of content, at most kGetChunkSize bytes, valid until the next call; empty
  // at the end of the file.
  Result<std::string_view> Next();

  // The digest of every byte Next has returned; call it once, after Next gave the end.
  Result<std::string> Sha256();

 private:
  FileGet(RegularFile file, FileFacts facts, tls::Sha256 digest)
      : file_(std::move(file)), facts_(std::move(facts)), digest_(std::move(digest)) {}

  RegularFile file_;
  const FileFacts facts_;
  tls::Sha256 digest_;
  std::string buf_;
};

}  // namespace vorrel::files
